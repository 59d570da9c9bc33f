#include "client/ui/widgets/TipView.h"

TipView::TipView()
{
    m_label.setFont(juce::Font(11.0f));
    m_label.setMinimumHorizontalScale(1.0f);
    m_label.setAccessible(false);
    addAndMakeVisible(m_label);
    juce::Desktop::getInstance().addGlobalMouseListener(this);
}

TipView::~TipView()
{
    juce::Desktop::getInstance().removeGlobalMouseListener(this);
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
