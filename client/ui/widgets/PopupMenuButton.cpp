/*
 * Shows a centred text over a flat image button and opens a popup menu when that button is
 * clicked. The button's picture is redrawn at each new size, and the menu's result comes back
 * asynchronously and goes to the listeners.
 */
#include "client/ui/widgets/PopupMenuButton.h"

#include "client/ui/foundation/WindowFocus.h"

PopupMenuButton::PopupMenuButton()
{
    m_label.setJustificationType(juce::Justification::centred);
    m_label.setFont(juce::Font(13.0f));
    m_label.setColour(juce::Label::textColourId, juce::Colour(0xff000000));
    // Clicks go through the text to the button beneath it.
    m_label.setInterceptsMouseClicks(false, false);
    m_button.addListener(this);
    addAndMakeVisible(m_button);
    // Added after the button so that the text lies on top of it.
    addAndMakeVisible(m_label);
}

PopupMenuButton::~PopupMenuButton()
{
    m_button.removeListener(this);
}

void PopupMenuButton::setText(const juce::String& text)
{
    m_label.setText(text, juce::dontSendNotification);
}

void PopupMenuButton::setMenu(const juce::PopupMenu& menu)
{
    m_menu = menu;
}

void PopupMenuButton::resized()
{
    // A JUCE image needs a positive width and height, so an empty widget keeps its earlier
    // picture.
    if (getWidth() > 0 && getHeight() > 0)
    {
        juce::Image image(juce::Image::ARGB, getWidth(), getHeight(), true);
        {
            juce::Graphics g(image);
            g.setColour(juce::Colour(0xff979797));
            g.fillRoundedRectangle(image.getBounds().toFloat(), 2.0f);
        }
        // The transparent overlay leaves the normal picture as drawn; the half-opaque white ones
        // lighten it under the mouse and while pressed.
        m_button.setImages(false, true, false, image, 1.0f, juce::Colour(0x00ffffff), image, 1.0f,
                           juce::Colour(0x80ffffff), image, 1.0f, juce::Colour(0x80ffffff));
    }
    m_button.setBounds(getLocalBounds());
    m_label.setBounds(getLocalBounds());
}

void PopupMenuButton::buttonClicked(juce::Button*)
{
    // The menu outlives this call, and the widget may be deleted before an item is chosen. The
    // callback then finds null and tells no one.
    juce::Component::SafePointer<PopupMenuButton> self(this);
    m_menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(this).withStandardItemHeight(18),
                         [self](int result) {
                             returnKeyboardFocusLater(self);
                             if (self)
                                 self->call(&PopupMenuButtonListener::popupMenuItemChosen, result);
                         });
}
