/*
 * Shows one label whose text and opacity are set anew from each progress report.
 */
#include "client/ui/screens/PoweringUp.h"

#include "client/ui/foundation/UiConstants.h"

PoweringUp::PoweringUp()
{
    m_label.setJustificationType(juce::Justification::centred);
    m_label.setFont(juce::Font(36.0f));
    m_label.setText(UiConstants::kTextRestoring, juce::dontSendNotification);
    addAndMakeVisible(m_label);
}

void PoweringUp::setProgress(int step, int total)
{
    if (total < 1)
        return;
    // Built from the constant, not from the label's present text, so dots do not pile up over
    // calls.
    juce::String text(UiConstants::kTextRestoring);
    text << juce::String::repeatedString(".", std::max(0, step));
    m_label.setText(text, juce::dontSendNotification);
    // Step 3 of 8 gives 127 + 384 / 8 = 175; steps past total stay at 255.
    const int alpha = juce::jlimit(0, 255, 127 + (128 * step) / total);
    m_label.setColour(juce::Label::textColourId, juce::Colours::white.withAlpha(static_cast<juce::uint8>(alpha)));
}

void PoweringUp::resized()
{
    // The label fills the screen, so the text sits in its middle.
    m_label.setBounds(getLocalBounds());
}
