/*
 * Remembers where and when the last wheel event came and whether it belonged to a scrolling
 * gesture, so that the next event can be matched against it. Separately, scrollTo() stores a
 * wanted position and keeps listeners attached until it is reached or given up.
 */
#include "client/ui/layout/WheelScrollViewport.h"

WheelScrollViewport::WheelScrollViewport() = default;

WheelScrollViewport::WheelScrollViewport(const juce::String& name) : juce::Viewport(name) {}

WheelScrollViewport::~WheelScrollViewport()
{
    stopWaiting();
}

void WheelScrollViewport::mouseWheelMove(const juce::MouseEvent& event, const juce::MouseWheelDetails& wheel)
{
    // Asked first, because the answer depends on the three fields overwritten below.
    const bool continuing = continuesScrolling(event);
    const auto before = getViewPosition();
    juce::Viewport::mouseWheelMove(event, wheel);
    // At the end of its travel the viewport no longer moves, but the gesture
    // that took it there is still its own.
    m_scrolling = continuing || getViewPosition() != before;
    m_position = event.getScreenPosition();
    m_last = event.eventTime;
}

bool WheelScrollViewport::continuesScrolling(const juce::MouseEvent& event) const
{
    const auto gap = (event.eventTime - m_last).inMilliseconds();
    return m_scrolling && event.getScreenPosition() == m_position && gap >= 0 && gap <= kGestureGapMilliseconds;
}

bool WheelScrollViewport::passOnWhileScrolling(juce::Component& component, const juce::MouseEvent& event,
                                               const juce::MouseWheelDetails& wheel)
{
    auto* viewport = component.findParentComponentOfClass<WheelScrollViewport>();
    if (viewport == nullptr || !viewport->continuesScrolling(event))
        return false;
    // The viewport's own handler also renews the position and time, so the gesture lives on while
    // the pointer is over the child.
    viewport->mouseWheelMove(event.getEventRelativeTo(viewport), wheel);
    return true;
}

void WheelScrollViewport::scrollTo(int y)
{
    stopWaiting();
    m_wantedY = y;
    applyWantedScroll();
    // Already reached, so no listeners are needed.
    if (!m_wantedY)
        return;
    m_watched = getViewedComponent();
    if (m_watched != nullptr)
        m_watched->addComponentListener(&m_waiter);
    addMouseListener(&m_waiter, true);
}

void WheelScrollViewport::applyWantedScroll()
{
    if (!m_wantedY)
        return;
    // The viewport limits the position to its content: scrollTo(1000) in a view 200 high over
    // content 600 high stops at 400, and the wait lasts until the content is 1200 high.
    setViewPosition(getViewPositionX(), *m_wantedY);
    if (getViewPositionY() == *m_wantedY)
        stopWaiting();
}

void WheelScrollViewport::stopWaiting()
{
    if (m_watched != nullptr)
        m_watched->removeComponentListener(&m_waiter);
    m_watched = nullptr;
    if (m_wantedY)
        removeMouseListener(&m_waiter);
    m_wantedY.reset();
}
