#include "client/ui/layout/WheelScrollViewport.h"

void WheelScrollViewport::mouseWheelMove(const juce::MouseEvent& event, const juce::MouseWheelDetails& wheel)
{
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
    viewport->mouseWheelMove(event.getEventRelativeTo(viewport), wheel);
    return true;
}
