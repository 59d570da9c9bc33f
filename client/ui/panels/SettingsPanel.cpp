#include "client/ui/panels/SettingsPanel.h"

#include <algorithm>

void SettingsPanel::paint(juce::Graphics& g)
{
    // Half a pixel in, one pixel smaller: the 1-pixel outline lands on whole pixels.
    const juce::Rectangle<float> box(0.5f, 0.5f, std::max(0.0f, static_cast<float>(getWidth()) - 1.0f),
                                     std::max(0.0f, static_cast<float>(getHeight()) - 1.0f));
    g.setColour(juce::Colour(0xff333333));
    g.fillRoundedRectangle(box, 2.0f);
    g.setColour(juce::Colour(0xff676767));
    g.drawRoundedRectangle(box, 2.0f, 1.0f);
}
