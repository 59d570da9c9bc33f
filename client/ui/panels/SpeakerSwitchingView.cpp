/*
 * Shows a two-way switch and translates between its option texts and a bool. setSwitchState sets
 * it silently, so a value from the model is not reported back as a user's choice. A user's change
 * arrives in radioButtonChanged, which compares the text with kEnable.
 */
#include "client/ui/panels/SpeakerSwitchingView.h"

#include "client/ui/foundation/UiConstants.h"

#include <algorithm>

namespace {

constexpr int kOptionWidth = 58;
const char* const kEnable = UiConstants::kTextEnable;
const char* const kDisable = UiConstants::kTextDisable;

} // namespace

SpeakerSwitchingView::SpeakerSwitchingView() : m_switch(kOptionWidth)
{
    m_title.setText("Speaker Switching", juce::dontSendNotification);
    m_title.setFont(juce::Font(18.0f));
    m_title.setBorderSize(juce::BorderSize<int>(0));
    addAndMakeVisible(m_title);
    m_switch.setOptions({kEnable, kDisable}, {0xffd8d8d8, 0xffd8d8d8});
    m_switch.setSelected(kDisable, juce::dontSendNotification);
    m_switch.addListener(this);
    addAndMakeVisible(m_switch);
    setSize(getWidth(), 108);
}

SpeakerSwitchingView::~SpeakerSwitchingView()
{
    m_switch.removeListener(this);
}

void SpeakerSwitchingView::setSwitchState(bool on)
{
    m_switch.setSelected(on ? kEnable : kDisable, juce::dontSendNotification);
}

// The clamps keep sizes from going negative in a panel as small as 0 x 0. At height 108, h is 64:
// the title takes 22, the gap 10, and the switch gets its full 32 at y = 54.
void SpeakerSwitchingView::resized()
{
    const int w = std::max(0, getWidth() - 48);
    const int h = std::max(0, getHeight() - 44);
    const int titleHeight = std::min(22, h);
    m_title.setBounds(24, 22, w, titleHeight);
    const int rest = h - titleHeight;
    const int gap = std::min(10, rest);
    m_switch.setBounds(24, 22 + titleHeight + gap, 2 * kOptionWidth, std::min(32, rest - gap));
}

void SpeakerSwitchingView::radioButtonChanged(const juce::String& selected)
{
    call(&SpeakerSwitchingViewListener::speakerSwitchingChanged, selected == kEnable);
}
