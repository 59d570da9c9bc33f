/*
 * Draws a rotary gain control whose label and arc both take their number from shownValue(), so
 * they agree even where it differs from the slider's own value. A value from the model goes to the
 * slider first, and the label is then rebuilt from it.
 */
#include "client/ui/device/GainKnob.h"

#include "client/ui/device/InputCellStyle.h"

#include <algorithm>
#include <cmath>

using InputCellStyle::kLight;
using InputCellStyle::kOrange;

GainKnob::GainKnob() : SmartFader(juce::Slider::RotaryVerticalDrag, false)
{
    m_valueLabel.setEditable(false, false, false);
    // The label covers the whole knob, so it must let the mouse through for drags to work.
    m_valueLabel.setInterceptsMouseClicks(false, false);
    m_valueLabel.setFont(juce::Font(10.0f));
    m_valueLabel.setJustificationType(juce::Justification::centredBottom);
    addAndMakeVisible(m_valueLabel);
}

int GainKnob::shownValue() const
{
    // The cast drops the fraction before the test: 7.9 becomes 7 and shows as 0, while 8.6 shows
    // as 8.
    const int value = static_cast<int>(getValue());
    return value < 8 ? 0 : value;
}

void GainKnob::updateValueLabel()
{
    m_valueLabel.setText(juce::String(shownValue()) + " dB", juce::dontSendNotification);
}

void GainKnob::setValueFromModel(double value)
{
    SmartFader::setValueFromModel(value);
    updateValueLabel();
}

void GainKnob::resized()
{
    SmartFader::resized();
    m_valueLabel.setBounds(getLocalBounds());
}

void GainKnob::paint(juce::Graphics& g)
{
    const float width = float(getWidth()), height = float(getHeight());
    const float cx = width / 2.0f, cy = height / 2.0f;
    // Angles run clockwise from the top, so the track goes from -135 to +135 degrees and leaves a
    // gap at the bottom.
    const float start = -juce::MathConstants<float>::pi * 0.75f;
    const float sweep = juce::MathConstants<float>::pi * 1.5f;
    juce::Path track;
    track.addCentredArc(cx, cy, width / 2.0f - 1.0f, height / 2.0f - 1.0f, 0.0f, start, start + sweep, true);
    g.setColour(kLight);
    g.strokePath(track, juce::PathStrokeType(2.0f));
    const double range = getMaximum() - getMinimum();
    // With a range of 0 to 63, a value of 8 fills 8/63 of the sweep, about 34 degrees. An empty
    // range draws no value arc.
    const float f = range > 0.0 ? float((shownValue() - getMinimum()) / range) : 0.0f;
    if (f > 0.0f)
    {
        juce::Path value;
        value.addCentredArc(cx, cy, (width - 7.0f) / 2.0f, (height - 7.0f) / 2.0f, 0.0f, start, start + f * sweep,
                            true);
        g.setColour(kOrange);
        g.strokePath(value, juce::PathStrokeType(7.0f));
    }
}
