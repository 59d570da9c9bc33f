/*
 * Arranges input cells in two columns inside a vertically scrolling area, with an optional
 * line-level panel underneath. Adding a cell or changing the panel runs resized(), which sizes the
 * content and then places everything in it. Keyboard focus moving to a child scrolls that child
 * into view. Cells and panel are held as raw pointers, so their owners must keep them alive while
 * a layout can run.
 */
#include "client/ui/device/InputSettingsView.h"

#include "client/ui/device/InputView.h"

#include <algorithm>

InputSettingsView::InputSettingsView()
{
    m_noInputsLabel.setText("No inputs with software controls", juce::dontSendNotification);
    m_noInputsLabel.setFont(juce::Font(18.0f));
    m_noInputsLabel.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(m_noInputsLabel);
    m_viewport.setScrollBarsShown(true, false);
    m_viewport.setViewedComponent(&m_content, false);
    addAndMakeVisible(m_viewport);
}

InputSettingsView::~InputSettingsView()
{
    m_viewport.setViewedComponent(nullptr, false);
}

void InputSettingsView::addInputView(juce::Component& view)
{
    // One cell is enough to hide the message for good.
    m_noInputsLabel.setVisible(false);
    m_inputViews.push_back(&view);
    m_content.addAndMakeVisible(view);
    resized();
}

void InputSettingsView::setLineLevelPanel(juce::Component* panel)
{
    // The old panel is detached but not deleted; null just removes it.
    if (m_lineLevelPanel)
        m_content.removeChildComponent(m_lineLevelPanel);
    m_lineLevelPanel = panel;
    if (m_lineLevelPanel)
        m_content.addAndMakeVisible(m_lineLevelPanel);
    resized();
}

int InputSettingsView::getContentHeight() const
{
    // Rounds up, so five cells take three rows.
    const int rows = (static_cast<int>(m_inputViews.size()) + 1) / 2;
    return rows * kRowHeight + (m_lineLevelPanel ? kLinePanelHeight : 0);
}

void InputSettingsView::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xff1c1c1c));
}

void InputSettingsView::resized()
{
    m_noInputsLabel.setBounds(getLocalBounds());
    m_viewport.setBounds(getLocalBounds());
    // The scroll bar takes its room from the width only when it is needed.
    const int height = getContentHeight();
    const int scrollBar = height > getHeight() ? m_viewport.getScrollBarThickness() : 0;
    // Sized before layOutContent(), which takes the column width from it. The content is at least
    // as tall as the page.
    m_content.setSize(std::max(getWidth() - scrollBar, 0), std::max(height, getHeight()));
    layOutContent();
}

void InputSettingsView::layOutContent()
{
    const int column = m_content.getWidth() / 2;
    const int n = static_cast<int>(m_inputViews.size());
    for (int i = 0; i < n; ++i)
    {
        auto* view = m_inputViews[static_cast<std::size_t>(i)];
        // Cells fill left to right, then down: index 3 lands in the right column of the second
        // row.
        view->setBounds(column * (i % 2), (i / 2) * kRowHeight, column, kRowHeight);
        if (auto* input = dynamic_cast<InputView*>(view))
        {
            // Repeated for all cells on every layout, since adding one changes the count for the
            // others.
            input->setPagePosition(static_cast<unsigned>(i));
            input->setInputCount(static_cast<unsigned>(n));
            input->setLineRefShown(m_lineLevelPanel != nullptr);
        }
    }
    // Below the last row of cells, also when that row holds only one.
    if (m_lineLevelPanel)
        m_lineLevelPanel->setBounds(0, (n + 1) / 2 * kRowHeight, 2 * column, kLinePanelHeight);
}

void InputSettingsView::scrollToShow(const juce::Component& component)
{
    // Focus may lie outside the scrolled content, where there is nothing to scroll.
    if (!m_content.isParentOf(&component))
        return;
    const auto area = m_content.getLocalArea(&component, component.getLocalBounds());
    const int visible = m_viewport.getViewHeight();
    int y = m_viewport.getViewPositionY();
    // With 300 visible from 0, a component spanning 350 to 450 moves the view to 150.
    if (area.getBottom() > y + visible)
        y = area.getBottom() - visible;
    // Tested second so that the top wins when the component is taller than the view: spanning 100
    // to 500, it first gives 200, then 100.
    if (area.getY() < y)
        y = area.getY();
    m_viewport.setViewPosition(m_viewport.getViewPositionX(), y);
}

void InputSettingsView::focusOfChildComponentChanged(FocusChangeType)
{
    // Focus can also have been lost altogether, which leaves the position as it is.
    if (auto* focused = juce::Component::getCurrentlyFocusedComponent())
        scrollToShow(*focused);
}
