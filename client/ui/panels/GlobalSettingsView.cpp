/*
 * Keeps a stack of panels scrolling inside a viewport and a separate slim bar in step with it. The
 * viewport's hidden bar holds the real position. Dragging the slim bar moves the hidden one, which
 * moves the stack; wheel scrolling and size changes travel the other way through
 * synchroniseScrollBars. That copy is made without notification, which keeps the two bars from
 * triggering each other endlessly.
 */
#include "client/ui/panels/GlobalSettingsView.h"

#include "client/base/ProductInfo.h"
#include "client/ui/foundation/UiConstants.h"

#include <algorithm>

// Passing the hidden bar selects the branch of scrollBarMoved that only copies its state to the
// slim bar.
void GlobalSettingsView::SettingsViewport::visibleAreaChanged(const juce::Rectangle<int>&)
{
    m_owner->scrollBarMoved(&getVerticalScrollBar(), getVerticalScrollBar().getCurrentRangeStart());
}

GlobalSettingsView::AppVersionSettingsPanel::AppVersionSettingsPanel()
{
    m_label.setText(juce::String(ProductInfo::kName) + " " + ProductInfo::kVersion, juce::dontSendNotification);
    m_label.setFont(juce::Font(13.0f));
    m_label.setBorderSize(juce::BorderSize<int>(0));
    addAndMakeVisible(m_label);
    setSize(getWidth(), 16 + 22 + 22);
}

void GlobalSettingsView::AppVersionSettingsPanel::resized()
{
    using namespace UiConstants::GlobalSettings;
    m_label.setBounds(UiConstants::boundsOf(kVersionRow, kVersionRowInset));
}

GlobalSettingsView::GlobalSettingsView() : m_stack(StackContainer::Vertical), m_viewport(*this)
{
    m_viewport.setVisible(true);
    addChildComponent(m_viewport);
    // The stack is a member, so false stops the viewport from deleting it.
    m_viewport.setViewedComponent(&m_stack, false);
    // No bar in the viewport, but the wheel still scrolls it vertically.
    m_viewport.setScrollBarsShown(false, false, true, false);
    m_viewport.getVerticalScrollBar().addListener(this);

    m_scrollBar.setAutoHide(true);
    addAndMakeVisible(m_scrollBar);
    m_scrollBar.addListener(this);

    m_stack.setSpacing(10);
    m_stack.addComponentListener(this);
    m_versionPanel.setVisible(true);
    m_stack.addAndMakeVisible(m_versionPanel);
}

GlobalSettingsView::~GlobalSettingsView()
{
    m_stack.removeComponentListener(this);
    m_scrollBar.removeListener(this);
    m_viewport.getVerticalScrollBar().removeListener(this);
    m_viewport.setViewedComponent(nullptr, false);
}

void GlobalSettingsView::addPanel(juce::Component* panel)
{
    if (!panel)
        return;
    panel->setVisible(true);
    // A JUCE parent does not own its children, so the caller must keep the panel alive while it is
    // on the page.
    m_stack.addAndMakeVisible(panel);
}

void GlobalSettingsView::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xff1c1c1c));
}

void GlobalSettingsView::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // The slim bar covers x 3 to 12 and the viewport starts at 15. A 400 x 300 page gives a bar
    // 285 high and a viewport 385 wide; the clamps keep tiny pages from producing negative sizes.
    m_scrollBar.setBounds(3, 0, 9, std::max(0, h - 15));
    m_viewport.setBounds(15, 0, w <= 15 ? 0 : w - 15, h);
    // The stack keeps its scroll position; it takes the viewport's width and
    // then the height of its panels.
    m_stack.setSize(m_viewport.getWidth(), m_viewport.getHeight());
    synchroniseScrollBars();
}

void GlobalSettingsView::scrollBarMoved(juce::ScrollBar* bar, double newRangeStart)
{
    auto& hidden = m_viewport.getVerticalScrollBar();
    if (bar == &hidden)
    {
        synchroniseScrollBars();
    }
    else if (bar == &m_scrollBar)
    {
        m_viewport.cancelScrollTo(); // the user's own scrolling
        // Only the start moves and the visible length is kept: with 0 to 300 showing, a drag to
        // 120 gives 120 to 420. The synchronous notification scrolls the stack before this call
        // returns.
        const double size = std::max(0.0, hidden.getCurrentRangeSize());
        hidden.setCurrentRange(juce::Range<double>(newRangeStart, newRangeStart + size), juce::sendNotificationSync);
        m_scrollPosition = newRangeStart;
    }
}

void GlobalSettingsView::componentMovedOrResized(juce::Component&, bool, bool)
{
    synchroniseScrollBars();
}

void GlobalSettingsView::synchroniseScrollBars()
{
    const auto& hidden = m_viewport.getVerticalScrollBar();
    // Limits go first because setCurrentRange clips to them. With old limits of 0 to 500, a new
    // range of 600 to 900 would end up at 200 to 500.
    if (m_scrollBar.getRangeLimit() != hidden.getRangeLimit())
        m_scrollBar.setRangeLimits(hidden.getRangeLimit(), juce::dontSendNotification);
    m_scrollBar.setCurrentRange(hidden.getCurrentRange(), juce::dontSendNotification);
}
