#include "client/ui/widgets/NicknameField.h"

NicknameField::NicknameField() : juce::Label({}, {}) {}

void NicknameField::mouseEnter(const juce::MouseEvent& event)
{
    juce::Label::mouseEnter(event);
    m_hovered = true;
    repaint();
}

void NicknameField::mouseExit(const juce::MouseEvent& event)
{
    juce::Label::mouseExit(event);
    m_hovered = false;
    repaint();
}

void NicknameField::paint(juce::Graphics& g)
{
    if (m_hovered)
    {
        g.setColour(juce::Colour(0xff979797));
        g.drawRoundedRectangle(4.0f, 4.0f, static_cast<float>(getWidth() - 8), static_cast<float>(getHeight() - 8),
                               2.0f, 1.0f);
    }
    getLookAndFeel().drawLabel(g, *this);
}

namespace {

class Utf8LengthLimit : public juce::TextEditor::InputFilter
{
public:
    explicit Utf8LengthLimit(int bytes) : m_bytes(bytes) {}

    juce::String filterNewText(juce::TextEditor& editor, const juce::String& input) override
    {
        if (m_bytes <= 0)
            return input;
        // What stays of the text: all but the selection the input replaces.
        const auto text = editor.getText();
        const auto selected = editor.getHighlightedRegion();
        const auto kept = text.substring(0, selected.getStart()) + text.substring(selected.getEnd());
        auto room = m_bytes - static_cast<int>(kept.getNumBytesAsUTF8());
        juce::String taken;
        for (auto c = input.getCharPointer(); !c.isEmpty() && room > 0; ++c)
        {
            const auto bytes = static_cast<int>(juce::CharPointer_UTF8::getBytesRequiredFor(*c));
            if (bytes > room)
                break;
            taken += *c;
            room -= bytes;
        }
        return taken;
    }

private:
    int m_bytes;
};

} // namespace

void NicknameField::limitEditor(juce::TextEditor& editor, int bytes)
{
    editor.setInputFilter(new Utf8LengthLimit(bytes), true);
}

juce::TextEditor* NicknameField::createEditorComponent()
{
    auto* editor = juce::Label::createEditorComponent();
    limitEditor(*editor, m_maximumLength);
    return editor;
}
