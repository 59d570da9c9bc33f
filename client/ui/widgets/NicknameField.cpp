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

juce::TextEditor* NicknameField::createEditorComponent()
{
    auto* editor = juce::Label::createEditorComponent();
    editor->setInputRestrictions(m_maximumLength);
    return editor;
}
