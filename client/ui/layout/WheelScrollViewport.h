#pragma once

// A viewport that keeps hold of a wheel gesture that scrolls it. Turning the
// wheel over a row of channel strips scrolls the row; the faders that the
// scrolling brings under the still pointer must not take the rest of that
// gesture and change their gain. A gesture goes on while the wheel keeps
// turning at the same pointer position, with no pause longer than
// kGestureGapMilliseconds; moving the pointer or pausing starts a new one.

#include <juce_gui_basics/juce_gui_basics.h>

class WheelScrollViewport : public juce::Viewport
{
public:
    static constexpr int kGestureGapMilliseconds = 500;

    using juce::Viewport::Viewport;

    void mouseWheelMove(const juce::MouseEvent& event, const juce::MouseWheelDetails& wheel) override;

    // Whether this wheel event goes on with a gesture that scrolled the
    // viewport.
    bool continuesScrolling(const juce::MouseEvent& event) const;

    // For a component that takes the wheel itself (a fader): hands the event
    // to the enclosing viewport when it goes on with a gesture that scrolled
    // it, and says so; false when the component is to take the event.
    static bool passOnWhileScrolling(juce::Component& component, const juce::MouseEvent& event,
                                     const juce::MouseWheelDetails& wheel);

private:
    bool m_scrolling = false;
    juce::Point<int> m_position;
    juce::Time m_last;
};
