#pragma once

// The "OUTPUTS" column: a heading, the tabs stacked in a viewport scrolled
// by the mouse wheel, and a scroll bar of its own that mirrors the
// viewport's hidden one.

#include "client/ui/layout/StackContainer.h"
#include "client/ui/layout/WheelScrollViewport.h"

#include <juce_gui_basics/juce_gui_basics.h>

class OutputTabsView : public juce::Component, public juce::ScrollBar::Listener, public juce::ComponentListener
{
public:
    class OutputTabsViewport : public WheelScrollViewport
    {
    public:
        explicit OutputTabsViewport(OutputTabsView& owner) : m_owner(owner) {}
        void visibleAreaChanged(const juce::Rectangle<int>& area) override;

    private:
        OutputTabsView& m_owner;
    };

    OutputTabsView();
    ~OutputTabsView() override;

    // Puts a tab at the end of the column.
    void addTab(juce::Component& tab);
    // Scrolls the column to `y`, now or, while its tabs are not laid out that
    // far yet (a device window built before the device's values came), as
    // soon as they are; the user's own scrolling or click ends the wait.
    void scrollTo(int y);

    juce::Label& getHeading() { return m_heading; }
    juce::ScrollBar& getScrollBar() { return m_scrollBar; }
    juce::Viewport& getViewport() { return m_viewport; }
    StackContainer& getColumn() { return m_column; }

    void resized() override;
    void scrollBarMoved(juce::ScrollBar* bar, double newRangeStart) override;
    void componentMovedOrResized(juce::Component& component, bool moved, bool resized) override;

private:
    void synchroniseScrollBar();

    juce::Label m_heading;
    juce::ScrollBar m_scrollBar{true};
    OutputTabsViewport m_viewport{*this};
    StackContainer m_column;
};
