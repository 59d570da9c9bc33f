#pragma once

// A slider that does not let the server's echoes fight the user's hand:
// while the user drags it, and for 200 ms after, values from the model are
// held back; the last one is applied when the hand has settled.
//
// Listeners hear only the user's own changes: a model value is shown
// without notification, also when it was held back during a drag, so an
// echo of an intermediate position is never sent back to the server over
// the user's final value.

#include <juce_gui_basics/juce_gui_basics.h>

class SmartFader : public juce::Slider, public juce::Timer
{
public:
    static constexpr int kSettleMilliseconds = 200;

    SmartFader(juce::Slider::SliderStyle style, bool panFader);
    ~SmartFader() override;

    void resized() override;
    // A wheel gesture that scrolls the row or column the fader sits in stays
    // with it, also once the fader comes under the pointer.
    void mouseWheelMove(const juce::MouseEvent& event, const juce::MouseWheelDetails& wheel) override;
    void startedDragging() override;
    void stoppedDragging() override;

    // The model's value: shown at once when the user is not dragging, else
    // held until the drag has settled.
    virtual void setValueFromModel(double value);

    void timerCallback() override;

    // Typed text that is not a number (or not finite) leaves the value as
    // it is instead of reading as 0.
    double getValueFromText(const juce::String& text) override;

    bool isHoldingModelValues() const { return m_dragging; }

private:
    bool m_dragging = false;
    double m_pendingValue;
    bool m_pending = false;
};
