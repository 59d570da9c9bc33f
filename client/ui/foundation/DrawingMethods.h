#pragma once

// What the GUI's own widgets ask of the look and feel, in JUCE's
// LookAndFeelMethods way: a widget casts its look and feel to its methods
// and draws with them where they are implemented. They are declared here,
// below the widgets, so that the look and feel implements them without
// knowing the widgets.

#include <juce_gui_basics/juce_gui_basics.h>

// Implemented by the look and feel that draws meters (Meter).
class MeterLookAndFeelMethods
{
public:
    virtual ~MeterLookAndFeelMethods() = default;
    // `level` is the lit proportion 0..1 of the length left after the clip
    // box and the gap; the clip box sits at the loud end. The lit part is
    // meterLitLength pixels long: a meter whose lit length and clip flag
    // are unchanged is not painted again.
    virtual void drawMeter(juce::Graphics& g, bool vertical, juce::Rectangle<int> bounds, float level, bool clipped,
                           int clipSize, int gap) = 0;
};

// Implemented by the look and feel that draws divider lines
// (DividerComponent); one without it draws no divider.
struct DividerLookAndFeelMethods
{
    virtual ~DividerLookAndFeelMethods() = default;
    virtual void drawDivider(juce::Graphics& g, juce::Rectangle<int> bounds, bool horizontal) = 0;
};

// The lit pixels of a meter `length` long with a clip box and a gap at the
// loud end, at the proportion 0..1 of the rest.
int meterLitLength(int length, int clipSize, int gap, float proportion);
