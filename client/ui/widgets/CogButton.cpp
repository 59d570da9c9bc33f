/*
 * Draws a toggle button as a gear with eight teeth, in two looks. When off, it is a light gear
 * inside a thin frame; when on, a dark outline of the gear on a light plate. Both looks take their
 * shape from gearPath(), and a click flips the state that chooses between them.
 */
#include "client/ui/widgets/CogButton.h"

#include <algorithm>
#include <cmath>

namespace {

// The top bar's light grey and its background.
const juce::Colour kLight(0xffd8d8d8);
const juce::Colour kBar(0xff2e2e2e);

} // namespace

CogButton::CogButton()
{
    setClickingTogglesState(true);
}

juce::Path CogButton::gearPath(juce::Rectangle<float> bounds)
{
    const float r = std::min(bounds.getWidth(), bounds.getHeight()) / 2.0f;
    const auto centre = bounds.getCentre();
    // 22.5 degrees, half of one tooth's share of the circle.
    const float step = juce::MathConstants<float>::pi / 8.0f;
    auto point = [&](float angle, float radius) {
        // Angle 0 points straight up; angles grow clockwise.
        return juce::Point<float>(centre.x + radius * std::sin(angle), centre.y - radius * std::cos(angle));
    };
    juce::Path path;
    for (int tooth = 0; tooth < 8; ++tooth)
    {
        // Tooth 1, for example, starts at 45 degrees, drops to the inner radius at 67.5 and ends
        // its gap at 90, where tooth 2 starts.
        const float start = static_cast<float>(tooth) * 2.0f * step;
        const auto outerStart = point(start, 0.6f * r);
        if (tooth == 0)
            path.startNewSubPath(outerStart);
        else
            path.lineTo(outerStart);
        path.lineTo(point(start + step, 0.6f * r));
        path.lineTo(point(start + step, 0.4f * r));
        path.lineTo(point(start + 2.0f * step, 0.4f * r));
    }
    path.closeSubPath();
    path.addEllipse(centre.x - 0.2f * r, centre.y - 0.2f * r, 0.4f * r, 0.4f * r);
    return path;
}

void CogButton::paintButton(juce::Graphics& g, bool, bool)
{
    const auto bounds = getLocalBounds().toFloat();
    const auto gear = gearPath(bounds);
    if (getToggleState())
    {
        g.setColour(kLight);
        g.fillRoundedRectangle(bounds, 2.0f);
        g.setColour(kBar);
        g.strokePath(gear, juce::PathStrokeType(1.25f));
        return;
    }
    g.setColour(kLight);
    g.fillPath(gear);
    g.drawRoundedRectangle(bounds.reduced(0.5f), 2.0f, 1.0f);
    const float r = std::min(bounds.getWidth(), bounds.getHeight()) / 2.0f;
    const auto centre = bounds.getCentre();
    // Gear and hole run the same way round, so the path's non-zero winding fills the hole too; it
    // is painted over here.
    g.setColour(kBar);
    g.fillEllipse(centre.x - 0.2f * r, centre.y - 0.2f * r, 0.4f * r, 0.4f * r);
}
