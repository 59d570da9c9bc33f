#pragma once

// A viewport that keeps hold of a wheel gesture that scrolls it. Turning the
// wheel over a row of channel strips scrolls the row; the faders that the
// scrolling brings under the still pointer must not take the rest of that
// gesture and change their gain. A gesture goes on while the wheel keeps
// turning at the same pointer position, with no pause longer than
// kGestureGapMilliseconds; moving the pointer or pausing starts a new one.
//
// It also scrolls vertically to a place that its content does not reach yet
// (a window rebuilt before the device's values have laid it out), as soon
// as the content grows that far.

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

class WheelScrollViewport : public juce::Viewport
{
public:
    static constexpr int kGestureGapMilliseconds = 500;

    WheelScrollViewport();
    explicit WheelScrollViewport(const juce::String& name);
    ~WheelScrollViewport() override;

    void mouseWheelMove(const juce::MouseEvent& event, const juce::MouseWheelDetails& wheel) override;

    // Whether this wheel event goes on with a gesture that scrolled the
    // viewport.
    bool continuesScrolling(const juce::MouseEvent& event) const;

    // For a component that takes the wheel itself (a fader): hands the event
    // to the enclosing viewport when it goes on with a gesture that scrolled
    // it, and says so; false when the component is to take the event.
    static bool passOnWhileScrolling(juce::Component& component, const juce::MouseEvent& event,
                                     const juce::MouseWheelDetails& wheel);

    // Scrolls to `y` from the top, now or, while the viewed component is not
    // that tall yet, as soon as it is; the user's own wheel turn or click in
    // the viewport ends the wait.
    void scrollTo(int y);
    bool isWaitingToScroll() const { return m_wantedY.has_value(); }
    // Gives up the place wanted (the user scrolled by other means).
    void cancelScrollTo() { stopWaiting(); }

private:
    // Hears the viewed component grow, and the user's hand, while a place
    // is wanted.
    class Waiter : public juce::ComponentListener, public juce::MouseListener
    {
    public:
        explicit Waiter(WheelScrollViewport& owner) : m_owner(owner) {}
        void componentMovedOrResized(juce::Component&, bool, bool) override { m_owner.applyWantedScroll(); }
        void componentBeingDeleted(juce::Component&) override { m_owner.stopWaiting(); }
        void mouseDown(const juce::MouseEvent&) override { m_owner.stopWaiting(); }
        void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override { m_owner.stopWaiting(); }

    private:
        WheelScrollViewport& m_owner;
    };

    void applyWantedScroll();
    void stopWaiting();

    bool m_scrolling = false;
    juce::Point<int> m_position;
    juce::Time m_last;
    std::optional<int> m_wantedY;
    juce::Component* m_watched = nullptr; // the viewed component the waiter listens to
    Waiter m_waiter{*this};
};
