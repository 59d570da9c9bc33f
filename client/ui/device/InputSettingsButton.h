#pragma once

// One of the switches of an input cell (+48V, phase, HPF, Zephra, link, pad):
// a rounded toggle that lights when on.

#include "client/ui/foundation/KeyMapper.h"

#include <juce_gui_basics/juce_gui_basics.h>

class InputSettingsButton : public juce::ToggleButton
{
public:
    explicit InputSettingsButton(const juce::String& text);

protected:
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;
    void resized() override { repaint(); }
    void buttonStateChanged() override { repaint(); }

private:
    PressableKeyMapper m_keys;
};
