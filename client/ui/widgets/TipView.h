#pragma once

// A status strip that shows the tooltip of whatever component the mouse is
// over in its window. It listens to the mouse events of every component of
// the window it is in, not of the whole desktop: JUCE follows the mouse for
// a desktop-wide listener by asking the display for the pointer 50 times a
// second, for as long as the listener lives, which kept an idle window busy.

#include <juce_gui_basics/juce_gui_basics.h>

class TipView : public juce::Component
{
public:
    TipView();
    ~TipView() override;

    void mouseEnter(const juce::MouseEvent& event) override;
    void mouseExit(const juce::MouseEvent& event) override;
    void resized() override;
    void parentHierarchyChanged() override;

    juce::String getText() const { return m_label.getText(); }

private:
    void watch(juce::Component* window);

    juce::Label m_label;
    juce::Component::SafePointer<juce::Component> m_window; // whose mouse events it hears
};
