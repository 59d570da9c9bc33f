#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The settings toggle, drawn as a gear.
class CogButton : public juce::ToggleButton
{
public:
    CogButton();
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;
    // The gear with its centre hole, for the given bounds.
    static juce::Path gearPath(juce::Rectangle<float> bounds);
};
