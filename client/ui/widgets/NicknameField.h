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

    // The most bytes of UTF-8 the editor accepts (0: no limit); typed or
    // pasted text beyond it is dropped.
    void setMaximumLength(int bytes) { m_maximumLength = bytes; }

    // Keeps the text clear of the `pixels` at the field's right end, where
    // another control lies over it: a text that, centred, would reach them
    // is centred in what is left of the field instead (squeezed, where it
    // must be, to the width of its letters' narrowest form), and the editor
    // keeps clear of them too.
    void keepTextClearOfRight(int pixels);

    // Limits an editor to `bytes` bytes of UTF-8, the measure by which the
    // device keeps a nickname: the text ends before the first character that
    // would not fit whole (nothing typed or pasted after it is taken until
    // the text is made shorter), so the field never shows more than the
    // device will keep.
    static void limitEditor(juce::TextEditor& editor, int bytes);

protected:
    juce::TextEditor* createEditorComponent() override;
    void textWasChanged() override;
    void resized() override;

private:
    // Where the text goes: the whole field, or the part clear of the right end.
    void placeText();

    bool m_hovered = false;
    int m_maximumLength = 0;
    int m_clearOfRight = 0;
    juce::BorderSize<int> m_border;
};
