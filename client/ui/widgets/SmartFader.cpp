/*
 * Holds back model values while the user drags and until a one-shot timer has run after the
 * release, then shows the latest one. It also parses typed values strictly and lets an enclosing
 * scroll view claim wheel events first.
 */
#include "client/ui/widgets/SmartFader.h"

#include "client/ui/layout/WheelScrollViewport.h"

#include "client/ui/foundation/UiConstants.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

SmartFader::SmartFader(juce::Slider::SliderStyle style, bool panFader)
    : juce::Slider(style, juce::Slider::NoTextBox)
    , m_pendingValue(getValue())
{
    getProperties().set(UiConstants::kPropertyPanFader, panFader);
}

SmartFader::~SmartFader()
{
    stopTimer();
}

// A length of zero counts as 1 pixel, since JUCE needs a positive drag distance.
void SmartFader::resized()
{
    juce::Slider::resized();
    // A drag over the fader's whole length covers the whole range.
    setMouseDragSensitivity(std::max(1, isHorizontal() ? getWidth() : getHeight()));
}

void SmartFader::startedDragging()
{
    m_dragging = true;
    // A new drag within the settle time cancels the timer, so values stay held across both drags.
    stopTimer();
}

void SmartFader::stoppedDragging()
{
    stopTimer();
    // m_dragging stays true until this timer fires.
    startTimer(kSettleMilliseconds);
}

void SmartFader::setValueFromModel(double value)
{
    if (!m_dragging)
    {
        setValue(value, juce::dontSendNotification);
        return;
    }
    // Each held value replaces the one before, so intermediate echoes are dropped.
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

double SmartFader::getValueFromText(const juce::String& text)
{
    auto number = text.trim();
    const auto suffix = getTextValueSuffix().trim();
    // With the suffix " dB", both "-6 dB" and "-6db" become "-6".
    if (suffix.isNotEmpty() && number.endsWithIgnoreCase(suffix))
        number = number.dropLastCharacters(suffix.length()).trim();
    // The whole text must be one number.
    const auto utf8 = number.toStdString();
    char* end = nullptr;
    const double value = utf8.empty() || std::isspace(static_cast<unsigned char>(utf8[0]))
                             ? std::nan("")
                             : std::strtod(utf8.c_str(), &end);
    // Empty text leaves end null, and "12x" stops at the x; both keep the current value. "inf" is
    // read whole but fails the finite check below.
    if (end == nullptr || *end != '\0')
        return getValue();
    return std::isfinite(value) ? value : getValue();
}

void SmartFader::mouseWheelMove(const juce::MouseEvent& event, const juce::MouseWheelDetails& wheel)
{
    if (!WheelScrollViewport::passOnWhileScrolling(*this, event, wheel))
        juce::Slider::mouseWheelMove(event, wheel);
}
