#pragma once

// A thin separator line, drawn by the look-and-feel.

#include "client/ui/foundation/DrawingMethods.h"

#include <juce_gui_basics/juce_gui_basics.h>

class DividerComponent : public juce::Component
{
public:
    // Implemented by the application's look-and-feel; one without it draws
    // no divider.
    using LookAndFeelMethods = DividerLookAndFeelMethods;

    explicit DividerComponent(bool horizontal);

    bool isHorizontal() const { return m_horizontal; }
    void paint(juce::Graphics& g) override;

private:
    bool m_horizontal;
};
