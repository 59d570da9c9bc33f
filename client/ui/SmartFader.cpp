/*
 * A slider that holds back model values while the user drags it and for kSettleMilliseconds
 * afterwards. Only the latest held value is kept, and the timer applies it once the fader has
 * settled.
 */
#include "client/ui/SmartFader.h"

SmartFader::SmartFader(juce::Slider::SliderStyle style, bool panFader)
    : juce::Slider(style, juce::Slider::NoTextBox)
    , m_pendingValue(getValue())
{
    getProperties().set("isPanFader", panFader);
}

SmartFader::~SmartFader()
{
    stopTimer();
}

void SmartFader::resized()
{
    juce::Slider::resized();
    // A drag over the fader's whole length covers the whole range.
    setMouseDragSensitivity(std::max(1, isHorizontal() ? getWidth() : getHeight()));
}

void SmartFader::startedDragging()
{
    m_dragging = true;
    // A drag begun within the settle time must cancel the timer, which would otherwise clear
    // m_dragging in mid-drag.
    stopTimer();
}

void SmartFader::stoppedDragging()
{
    stopTimer();
    startTimer(kSettleMilliseconds);
}

void SmartFader::setValueFromModel(double value)
{
    if (!m_dragging)
    {
        // Without a notification, a model value is not reported to the listeners as a user's
        // change.
        setValue(value, juce::dontSendNotification);
        return;
    }
    m_pendingValue = value;
    m_pending = true;
}

void SmartFader::timerCallback()
{
    m_dragging = false;
    stopTimer();
    if (m_pending && m_pendingValue != getValue())
        setValue(m_pendingValue, juce::dontSendNotification);
    m_pending = false;
}
