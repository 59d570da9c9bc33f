/*
 * Places a label's text clear of a strip at its right end, draws a hover outline and limits what
 * its editor takes. A change of text, size or strip width leads to placeText, which picks between
 * the label's original border and one widened on the right. Each editor the label opens gets a
 * filter that counts UTF-8 bytes, and the same strip is kept free in it.
 */
#include "client/ui/widgets/NicknameField.h"

#include <optional>

NicknameField::NicknameField() : juce::Label({}, {}), m_border(getBorderSize()) {}

void NicknameField::keepTextClearOfRight(int pixels)
{
    m_clearOfRight = pixels;
    // A wide name may be squeezed further than a label's text is by default.
    setMinimumHorizontalScale(pixels > 0 ? 0.5f : 0.0f);
    placeText();
}

void NicknameField::textWasChanged()
{
    juce::Label::textWasChanged();
    placeText();
}

void NicknameField::resized()
{
    juce::Label::resized();
    placeText();
}

void NicknameField::placeText()
{
    // Starts from the border saved at construction, not the current one, so a widened right side
    // goes back once the text fits again.
    auto border = m_border;
    if (m_clearOfRight > 0)
    {
        const auto width = getLookAndFeel().getLabelFont(*this).getStringWidthFloat(getText());
        // Centred text leaves equal gaps on both sides, so the strip counts twice. A 200 pixel
        // field with a strip of 30 and borders of 5 and 5 has room for 200 - 60 - 10 = 130; a
        // wider text gets the larger right border.
        if (width > static_cast<float>(getWidth() - 2 * m_clearOfRight - m_border.getLeftAndRight()))
            border.setRight(m_clearOfRight);
    }
    if (border != getBorderSize())
        setBorderSize(border);
}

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
        // A limit of zero or less lets the input through unchanged.
        if (m_bytes <= 0)
            return input;
        // What stays of the text: all but the selection the input replaces.
        const auto text = editor.getText();
        const auto selected = editor.getHighlightedRegion();
        const auto kept = text.substring(0, selected.getStart()) + text.substring(selected.getEnd());
        const auto keptBytes = static_cast<int>(kept.getNumBytesAsUTF8());
        // The text ended at a character that did not fit: what is typed after
        // it is not taken either, until the text is made shorter.
        if (m_endedAt && keptBytes >= *m_endedAt)
            return {};
        m_endedAt.reset();
        auto room = m_bytes - keptBytes;
        juce::String taken;
        for (auto c = input.getCharPointer(); !c.isEmpty(); ++c)
        {
            const auto bytes = static_cast<int>(juce::CharPointer_UTF8::getBytesRequiredFor(*c));
            if (bytes > room)
            {
                // Records the byte count at which the text ended. With a limit of 10 and 8 bytes
                // kept, "a" leaves room for 1 and a 3-byte character does not fit, so this becomes
                // 9. A later "b" is refused although one byte is free, until the kept text is
                // below 9 bytes.
                m_endedAt = m_bytes - room;
                break;
            }
            taken += *c;
            room -= bytes;
        }
        return taken;
    }

private:
    int m_bytes;
    std::optional<int> m_endedAt; // the text's bytes when a character did not fit
};

} // namespace

void NicknameField::limitEditor(juce::TextEditor& editor, int bytes)
{
    // The true hands the filter to the editor, which deletes it.
    editor.setInputFilter(new Utf8LengthLimit(bytes), true);
}

juce::TextEditor* NicknameField::createEditorComponent()
{
    auto* editor = juce::Label::createEditorComponent();
    limitEditor(*editor, m_maximumLength);
    if (m_clearOfRight > 0)
    {
        auto border = editor->getBorder();
        border.setRight(m_clearOfRight);
        editor->setBorder(border);
    }
    return editor;
}
