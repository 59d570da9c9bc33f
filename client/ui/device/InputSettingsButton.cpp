/*
 * Paints a toggle button in the input cell's shared colours, choosing fill and text colour from
 * the toggle state; hovering and pressing do not alter the look.
 */
#include "client/ui/device/InputSettingsButton.h"

#include "client/ui/device/InputCellStyle.h"

using InputCellStyle::kLight;
using InputCellStyle::kOffFill;
using InputCellStyle::kOrange;

InputSettingsButton::InputSettingsButton(const juce::String& text) : juce::ToggleButton(text), m_keys(*this)
{
    setClickingTogglesState(true);
}

void InputSettingsButton::paintButton(juce::Graphics& g, bool, bool)
{
    const auto bounds = getLocalBounds().toFloat();
    // The light fill shows as a one-pixel border once the inset fill covers the rest.
    g.setColour(kLight);
    g.fillRoundedRectangle(bounds, 2.0f);
    const bool on = getToggleState();
    g.setColour(on ? kOrange : kOffFill);
    g.fillRoundedRectangle(bounds.reduced(1.0f), 2.0f);
    g.setColour(on ? juce::Colours::black : kLight);
    g.setFont(juce::Font(11.0f));
    g.drawFittedText(getButtonText(), getLocalBounds(), juce::Justification::centred, 1);
    // Drawn last, so the roughly 30% black veil dims the text and border too.
    if (!isEnabled())
    {
        g.setColour(juce::Colours::black.withAlpha(static_cast<juce::uint8>(0x4c)));
        g.fillRoundedRectangle(bounds, 2.0f);
    }
}
