#pragma once

// A thin separator line, drawn by the look-and-feel.

#include <juce_gui_basics/juce_gui_basics.h>

class DividerComponent : public juce::Component
{
public:
    // Implemented by the application's look-and-feel; one without it draws
    // no divider.
    struct LookAndFeelMethods
    {
        virtual ~LookAndFeelMethods() = default;
        virtual void drawDivider(juce::Graphics& g, juce::Rectangle<int> bounds, bool horizontal) = 0;
    };

    explicit DividerComponent(bool horizontal);

    bool isHorizontal() const { return m_horizontal; }
    void paint(juce::Graphics& g) override;

private:
    bool m_horizontal;
};
