#pragma once

// The look of the gain-halo colour panel: buttons are painted as swatches in
// the colour their "colourName" property names.

#include "client/ui/foundation/QuindelLookAndFeel.h"

#include <string>
#include <unordered_map>

class HaloSettingsLookAndFeel : public QuindelLookAndFeel
{
public:
    HaloSettingsLookAndFeel();

    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    // The colour of a colour name the device offers, in any case; the
    // fallback for a name the table does not know.
    juce::Colour colourFor(const juce::String& name) const;

private:
    std::unordered_map<std::string, juce::uint32> m_colours;
};
