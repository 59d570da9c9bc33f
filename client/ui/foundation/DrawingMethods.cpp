/*
 * Turns a meter's level into a whole number of lit pixels.
 */
#include "client/ui/foundation/DrawingMethods.h"

#include <algorithm>

int meterLitLength(int length, int clipSize, int gap, float proportion)
{
    const int remaining = length - std::clamp(clipSize, 0, length);
    const int usable = remaining - std::clamp(gap, 0, remaining);
    const float p = std::clamp(proportion, 0.0f, 1.0f);
    // Length 100, clip box 8, gap 2: 90 pixels are usable, and proportion 0.5 lights 45.
    return juce::roundToInt(static_cast<float>(usable) -
                            std::min(static_cast<float>(usable), (1.0f - p) * static_cast<float>(usable)));
}
