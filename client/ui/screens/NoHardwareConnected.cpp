/*
 * Shows a status text in the middle, the version at the bottom right and a help button at the
 * bottom left. setState() sets the text, the link and the button's visibility at once, while
 * entering a parent starts a timer that fades the button in later.
 */
#include "client/ui/screens/NoHardwareConnected.h"

#include "client/base/ProductInfo.h"
#include "client/ui/foundation/UiConstants.h"

NoHardwareConnected::NoHardwareConnected()
{
    m_status.setJustificationType(juce::Justification::centred);
    m_status.setFont(juce::Font(36.0f));
    m_status.setText(UiConstants::kTextNoHardwareDetected, juce::dontSendNotification);
    m_version.setJustificationType(juce::Justification::bottomRight);
    m_version.setFont(juce::Font(13.0f));
    m_version.setText(ProductInfo::kVersion, juce::dontSendNotification);
    m_help.setTitle("Help");
    addAndMakeVisible(m_status);
    addAndMakeVisible(m_version);
    addAndMakeVisible(m_help);
}

NoHardwareConnected::~NoHardwareConnected()
{
    stopTimer();
    // The false leaves the button as the fade had it, without a jump to the end state.
    juce::Desktop::getInstance().getAnimator().cancelAnimation(&m_help, false);
}

void NoHardwareConnected::setState(int state)
{
    switch (state)
    {
    case Initialising:
        m_status.setText(UiConstants::kTextInitialising, juce::dontSendNotification);
        // With an empty link a click on the button does nothing.
        m_help.setLink({});
        juce::Desktop::getInstance().getAnimator().cancelAnimation(&m_help, false);
        m_help.setVisible(false);
        break;
    case Detected:
    case Connected:
        m_status.setText(state == Detected ? UiConstants::kTextNoHardwareDetected
                                           : UiConstants::kTextNoHardwareConnected,
                         juce::dontSendNotification);
        m_help.setLink(UiConstants::kNoHardwareHelpUrl);
        // Ended before the alpha is set, or a fade still running would write its own alpha over
        // it.
        juce::Desktop::getInstance().getAnimator().cancelAnimation(&m_help, false);
        m_help.setAlpha(1.0f);
        m_help.setVisible(true);
        break;
    default:
        break;
    }
}

void NoHardwareConnected::resized()
{
    m_status.setBounds(getLocalBounds());
    m_version.setBounds(getLocalBounds());
    m_help.setBounds(10, getHeight() - 40, 30, 30);
}

void NoHardwareConnected::parentHierarchyChanged()
{
    // This also runs when a component further up changes parent; the delay then starts anew.
    if (getParentComponent() != nullptr)
    {
        startTimer(kHelpFadeDelayMilliseconds);
    }
    else
    {
        stopTimer();
        m_help.setVisible(false);
    }
}

void NoHardwareConnected::timerCallback()
{
    // A juce::Timer repeats until stopped, so this makes it fire once per start.
    stopTimer();
    // fadeIn() leaves a button that is already visible and opaque alone; otherwise it starts from
    // alpha 0.
    juce::Desktop::getInstance().getAnimator().fadeIn(&m_help, kHelpFadeMilliseconds);
}
