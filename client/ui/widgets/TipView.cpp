/*
 * Follows the top-level window it sits in and shows the tooltip of the component the mouse enters
 * there. Each change in the parent chain moves the mouse listener to the new window.
 */
#include "client/ui/widgets/TipView.h"

TipView::TipView()
{
    m_label.setFont(juce::Font(11.0f));
    m_label.setMinimumHorizontalScale(1.0f);
    m_label.setAccessible(false);
    addAndMakeVisible(m_label);
}

TipView::~TipView()
{
    watch(nullptr);
}

void TipView::parentHierarchyChanged()
{
    auto* window = getTopLevelComponent();
    // Without a parent the strip is its own top-level component, and then it watches nothing.
    watch(window != this ? window : nullptr);
}

void TipView::watch(juce::Component* window)
{
    if (window == m_window.getComponent())
        return;
    // The safe pointer turns null when the window is deleted, so no dead window is touched.
    if (m_window != nullptr)
        m_window->removeMouseListener(this);
    m_window = window;
    // The true includes all nested children.
    if (window != nullptr)
        window->addMouseListener(this, true);
}

void TipView::mouseEnter(const juce::MouseEvent& event)
{
    if (auto* client = dynamic_cast<juce::TooltipClient*>(event.originalComponent))
        m_label.setText(client->getTooltip(), juce::dontSendNotification);
}

void TipView::mouseExit(const juce::MouseEvent&)
{
    m_label.setText({}, juce::dontSendNotification);
}

void TipView::resized()
{
    m_label.setBounds(getLocalBounds());
}
