/*
 * Declares a bar component and the listener interface through which it reports what the user does.
 * Its owner feeds state in with the setters and hears of choices through MenuViewListener. The
 * getters hand out the child controls themselves, so a caller can change them without passing
 * through the setters.
 */
#pragma once

// The device window's top bar: the clock-sync lamp with "Sync", the settings
// toggle (a gear), the main/alt speaker selector, the talk button, the two
// page tabs in the middle and the logo at the right.

#include "client/base/Listenable.h"
#include "client/ui/foundation/KeyMapper.h"
#include "client/ui/widgets/CogButton.h"
#include "client/ui/widgets/RadioButton.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class Monitoring;

// Receives the user's choices. Page numbers are the ones setSelectedPage() takes: 0 for input
// settings, 1 for output routing.
class MenuViewListener
{
public:
    virtual ~MenuViewListener() = default;
    virtual void pageSelected(int page) = 0;
    virtual void altSpeakersSelected(bool alt) = 0;
    virtual void settingsToggled(bool shown) = 0;
    virtual void talkbackChanged(bool on) = 0;
};

class MenuView : public juce::Component,
                 public Listenable<MenuViewListener>,
                 public RadioButtonListener,
                 public juce::Button::Listener
{
public:
    explicit MenuView(const std::shared_ptr<Monitoring>& monitoring);
    ~MenuView() override;

    void setSelectedPage(int page);
    void setClockLocked(bool locked);
    void setAltSelected(bool alt);
    void setTalkbackOn(bool on);
    void setTalkbackAvailable(bool available);
    // Works on the component passed in and touches no member, so it serves controls outside the
    // bar too.
    void setEnabledLook(juce::Component& component, bool enabled);

    bool isClockLocked() const { return m_clockLocked; }
    // Visibility stands for presence: the constructor shows the button only when the model has
    // talkback.
    bool hasTalkButton() const { return m_talk.isVisible(); }
    bool hasSpeakerSelector() const { return m_speakers.isVisible(); }
    RadioButton& getPageTabs() { return m_pages; }
    RadioButton& getSpeakerSelector() { return m_speakers; }
    CogButton& getSettingsToggle() { return m_settings; }
    juce::TextButton& getTalkButton() { return m_talk; }
    juce::Label& getSyncLabel() { return m_sync; }
    juce::ImageComponent& getLogo() { return m_logo; }

    void resized() override;
    void paint(juce::Graphics& g) override;
    void mouseUp(const juce::MouseEvent& event) override;
    void radioButtonChanged(const juce::String& text) override;
    void buttonClicked(juce::Button* button) override;
    void buttonStateChanged(juce::Button* button) override;

private:
    void updateTalkButton();

    juce::ImageComponent m_logo;
    juce::Label m_sync;
    RadioButton m_pages{164};
    RadioButton m_speakers{58};
    CogButton m_settings;
    // Declared after its button, as m_talkKeys is, so that it is destroyed first: its destructor
    // still removes a key listener from the button.
    PressableKeyMapper m_settingsKeys{m_settings};
    juce::TextButton m_talk;
    PressableKeyMapper m_talkKeys{m_talk};
    bool m_clockLocked = false;
    // Starts true, so the talk button is usable until setTalkbackAvailable(false) is called.
    bool m_talkbackAvailable = true;
    bool m_talkReported = false; // the talk button's state last reported or shown
};
