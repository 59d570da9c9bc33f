#pragma once

// A status strip that shows the tooltip of whatever component the mouse is
// over. It listens to the mouse on the whole desktop for its whole life.

#include <juce_gui_basics/juce_gui_basics.h>

class TipView : public juce::Component
{
public:
    TipView();
    ~TipView() override;

    void mouseEnter(const juce::MouseEvent& event) override;
    void mouseExit(const juce::MouseEvent& event) override;
    void resized() override;

    juce::String getText() const { return m_label.getText(); }

private:
    juce::Label m_label;
};
