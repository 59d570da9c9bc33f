#pragma once

// An editable label that shows an outline while the mouse is over it. The
// views decide whether it is editable and how long a nickname may be.

#include <juce_gui_basics/juce_gui_basics.h>

class NicknameField : public juce::Label
{
public:
    NicknameField();

    void mouseEnter(const juce::MouseEvent& event) override;
    void mouseExit(const juce::MouseEvent& event) override;
    void paint(juce::Graphics& g) override;

    bool isHovered() const { return m_hovered; }

    // The most characters the editor accepts (0: no limit); typed or pasted
    // text beyond it is dropped.
    void setMaximumLength(int characters) { m_maximumLength = characters; }

protected:
    juce::TextEditor* createEditorComponent() override;

private:
    bool m_hovered = false;
    int m_maximumLength = 0;
};
