#pragma once

// The dark rounded box that every panel of the settings page is drawn in.

#include <juce_gui_basics/juce_gui_basics.h>

class SettingsPanel : public juce::Component
{
public:
    void paint(juce::Graphics& g) override;
};
