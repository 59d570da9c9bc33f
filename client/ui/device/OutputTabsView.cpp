/*
 * Keeps two scroll bars in agreement: the visible m_scrollBar and the viewport's hidden one, which
 * does the scrolling. A move of the visible bar is passed to the hidden one with notification;
 * changes to the hidden bar, the visible area or the column are copied back without it, so the two
 * do not answer each other endlessly.
 */
#include "client/ui/device/OutputTabsView.h"

#include "client/ui/foundation/UiConstants.h"

#include <algorithm>

void OutputTabsView::OutputTabsViewport::visibleAreaChanged(const juce::Rectangle<int>&)
{
    auto& bar = getVerticalScrollBar();
    m_owner.scrollBarMoved(&bar, bar.getCurrentRangeStart());
}

OutputTabsView::OutputTabsView() : m_column(StackContainer::Vertical)
{
    setFocusContainerType(juce::Component::FocusContainerType::focusContainer);
    setTitle("Outputs");

    m_heading.setText(UiConstants::kTextOutputs, juce::dontSendNotification);
    m_heading.setFont(juce::Font(13.0f).withTypefaceStyle(UiConstants::kTypefaceStyleLight));
    // Added hidden, like the viewport below; addTab() shows both, so a column without tabs has no
    // heading.
    addChildComponent(m_heading);

    m_scrollBar.setAutoHide(true);
    addAndMakeVisible(m_scrollBar);
    m_scrollBar.addListener(this);

    // Both built-in bars are hidden, but vertical scrolling stays allowed without one.
    m_viewport.setScrollBarsShown(false, false, true, false);
    m_viewport.setViewedComponent(&m_column, false);
    m_viewport.getVerticalScrollBar().addListener(this);
    addChildComponent(m_viewport);
    m_column.addComponentListener(this);
}

OutputTabsView::~OutputTabsView()
{
    m_column.removeComponentListener(this);
    m_viewport.getVerticalScrollBar().removeListener(this);
    m_scrollBar.removeListener(this);
    // m_column is destroyed before m_viewport, so it is detached first; false means the viewport
    // never owned it.
    m_viewport.setViewedComponent(nullptr, false);
}

void OutputTabsView::addTab(juce::Component& tab)
{
    m_heading.setVisible(true);
    m_viewport.setVisible(true);
    m_column.addAndMakeVisible(tab);
    resized();
}

void OutputTabsView::resized()
{
    using namespace UiConstants::OutputTabs;
    using UiConstants::Area;
    const int width = getWidth();
    const int columnHeight = getHeight() - kColumnsY;
    m_heading.setBounds(kHeadingX, kHeadingY, width, kHeadingHeight);
    m_scrollBar.setBounds(
        UiConstants::boundsOf(Area{kScrollBarX, kColumnsY, kScrollBarWidth, columnHeight}, kScrollBarInset));
    m_viewport.setBounds(
        UiConstants::boundsOf(Area{kViewportX, kColumnsY, kViewportWidth, columnHeight}, kViewportInset));
    // The present position is passed back in because a viewport keeps its scroll offset there.
    m_column.setBounds(m_column.getX(), m_column.getY(), m_viewport.getWidth(), 0);
    synchroniseScrollBar();
}

void OutputTabsView::synchroniseScrollBar()
{
    auto& inner = m_viewport.getVerticalScrollBar();
    if (m_scrollBar.getRangeLimit() != inner.getRangeLimit())
    {
        // Limits go before the current range, which the bar clips to them.
        m_scrollBar.setRangeLimits(inner.getRangeLimit(), juce::dontSendNotification);
        m_scrollBar.resized(); // updates the thumb
    }
    m_scrollBar.setCurrentRange(inner.getCurrentRange(), juce::dontSendNotification);
}

void OutputTabsView::scrollBarMoved(juce::ScrollBar* bar, double newRangeStart)
{
    auto& inner = m_viewport.getVerticalScrollBar();
    if (bar == &m_scrollBar)
    {
        m_viewport.cancelScrollTo(); // the user's own scrolling
        const double length = std::max(0.0, inner.getCurrentRangeSize());
        // The notification is what makes the viewport move its content.
        inner.setCurrentRange(newRangeStart, length, juce::sendNotificationSync);
    }
    else if (bar == &inner)
    {
        synchroniseScrollBar();
    }
}

void OutputTabsView::componentMovedOrResized(juce::Component& component, bool, bool)
{
    if (&component == &m_column)
        synchroniseScrollBar();
}

void OutputTabsView::scrollTo(int y)
{
    m_viewport.scrollTo(y);
}
