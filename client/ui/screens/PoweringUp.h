#pragma once

// The full-window screen shown while a device restores its state after
// powering up: "Restoring" and a row of dots that grows and brightens.

#include "client/ui/foundation/MainViews.h"

#include <juce_gui_basics/juce_gui_basics.h>

class PoweringUp : public juce::Component, public PoweringUpScreen
{
public:
    PoweringUp();

    // Step + 1 dots; the text goes from half to full opacity as step goes
    // from 0 to total. A total below 1 changes nothing.
    void setProgress(int step, int total) override;

    void resized() override;

    juce::String getText() const { return m_label.getText(); }
    juce::Colour getTextColour() const { return m_label.findColour(juce::Label::textColourId); }

private:
    juce::Label m_label;
};
