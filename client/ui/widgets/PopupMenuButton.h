#pragma once

// A flat button with a text that opens a popup menu below itself and
// reports the chosen item's id (0 when the menu was dismissed).

#include "client/base/Listenable.h"

#include <juce_gui_basics/juce_gui_basics.h>

class PopupMenuButtonListener
{
public:
    virtual ~PopupMenuButtonListener() = default;
    virtual void popupMenuItemChosen(int itemId) = 0;
};

class PopupMenuButton : public juce::Component,
                        public Listenable<PopupMenuButtonListener>,
                        public juce::Button::Listener
{
public:
    PopupMenuButton();
    ~PopupMenuButton() override;

    void setText(const juce::String& text);
    juce::String getText() const { return m_label.getText(); }
    void setMenu(const juce::PopupMenu& menu);
    const juce::PopupMenu& getMenu() const { return m_menu; }

    void resized() override;
    void buttonClicked(juce::Button* button) override;

private:
    juce::Label m_label;
    juce::ImageButton m_button;
    juce::PopupMenu m_menu;
};
