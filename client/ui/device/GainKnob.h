#pragma once

#include "client/ui/widgets/SmartFader.h"

#include <juce_gui_basics/juce_gui_basics.h>

// The software gain: 0 dB or 8 to 63 dB, shown as a value and an arc.
class GainKnob : public SmartFader
{
public:
    GainKnob();
    void setValueFromModel(double value) override;
    // The value shown: the knob's, but 0 below 8.
    int shownValue() const;
    void updateValueLabel();
    juce::Label& getValueLabel() { return m_valueLabel; }

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    juce::Label m_valueLabel;
};
