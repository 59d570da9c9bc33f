#include "client/ui/panels/HaloSettingsLookAndFeel.h"

#include "client/ui/panels/HaloColourPicker.h"

namespace {

// A colour the table does not know is still listed and can be chosen; it is
// shown in a neutral grey so the swatch stays visible.
constexpr juce::uint32 kUnknownColour = 0xff808080;

} // namespace

HaloSettingsLookAndFeel::HaloSettingsLookAndFeel()
    : m_colours{{"red", 0xffe03838},  {"amber", 0xffe0ab38}, {"green", 0xff41e038},     {"light blue", 0xff38d2e0},
                {"blue", 0xff3745e1}, {"pink", 0xffe237c5},  {"light pink", 0xffe0a5bb}}
{
}

juce::Colour HaloSettingsLookAndFeel::colourFor(const juce::String& name) const
{
    // Descriptions may write a name capitalised ("Red"); it is the same colour.
    const auto found = m_colours.find(name.toLowerCase().toStdString());
    return juce::Colour(found != m_colours.end() ? found->second : kUnknownColour);
}

void HaloSettingsLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&, bool,
                                                   bool)
{
    const auto name = button.getProperties()[HaloColourButton::kColourNameProperty].toString();
    const juce::Rectangle<float> box(1.0f, 1.0f, juce::jmax(0.0f, static_cast<float>(button.getWidth()) - 2.0f),
                                     juce::jmax(0.0f, static_cast<float>(button.getHeight()) - 2.0f));
    g.setColour(colourFor(name));
    g.fillRect(box);
    g.setColour(juce::Colour(0x80ffffff));
    g.drawRect(box, 1.5f);
}
