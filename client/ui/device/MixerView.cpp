/*
 * Stacks two borrowed bank views at fixed heights under an overlay that covers the whole page.
 * Both setters go through place(), which swaps the child and lays the page out again.
 */
#include "client/ui/device/MixerView.h"

MixerView::MixerView()
{
    setTitle("Mixer");
    setFocusContainerType(juce::Component::FocusContainerType::focusContainer);
    // Banks are added after the overlay and would otherwise end up above it.
    m_overlay.setAlwaysOnTop(true);
    addAndMakeVisible(m_overlay);
}

void MixerView::place(juce::Component*& slot, juce::Component* bank)
{
    if (slot)
        removeChildComponent(slot);
    slot = bank;
    if (slot)
        addAndMakeVisible(slot);
    resized();
}

void MixerView::setTopBank(juce::Component* bank)
{
    place(m_top, bank);
}

void MixerView::setBottomBank(juce::Component* bank)
{
    place(m_bottom, bank);
}

void MixerView::resized()
{
    const int width = getWidth();
    if (m_top)
        m_top->setBounds(5, 0, width - 5, kBankHeight);
    if (m_bottom)
        m_bottom->setBounds(5, kBankHeight, width - 5, kBankHeight);
    m_overlay.setBounds(0, 0, width, getHeight());
}
