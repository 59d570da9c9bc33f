#pragma once

// The full-window screen shown while a bus-powered device lacks power: one
// picture, centred (or from the top-left corner when the window is smaller).

#include "client/ui/foundation/MainViews.h"

#include <juce_gui_basics/juce_gui_basics.h>

class InsufficientPower : public juce::Component, public InsufficientPowerScreen
{
public:
    static constexpr const char* kPictureName = "Insufficient_Power_QA_USB_png";

    InsufficientPower();
    ~InsufficientPower() override;

    void paint(juce::Graphics& g) override;

    const juce::Image& getPicture() const { return m_picture; }

private:
    juce::Image m_picture;
    int m_pictureWidth = 0;
    int m_pictureHeight = 0;
};
