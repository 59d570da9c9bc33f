#pragma once

// The "Talkback" panel: the talkback source chosen from a menu of the
// talkback-capable inputs, its level on a fader from -25 to 0 dB, and a
// meter of the source input.

#include "client/base/Listenable.h"
#include "client/ui/panels/SettingsPanel.h"
#include "client/ui/widgets/Meter.h"
#include "client/ui/widgets/PopupMenuButton.h"
#include "client/ui/widgets/SmartFader.h"

class TalkbackSettingsViewListener
{
public:
    virtual ~TalkbackSettingsViewListener() = default;
    virtual void talkbackSourceChosen(int inputId) = 0;
    virtual void talkbackLevelChanged(int db) = 0;
};

class TalkbackSettingsView : public SettingsPanel,
                             public Listenable<TalkbackSettingsViewListener>,
                             public PopupMenuButtonListener,
                             public juce::Slider::Listener
{
public:
    TalkbackSettingsView();
    ~TalkbackSettingsView() override;

    void setSourceText(const juce::String& text);
    void setSourceMenu(const juce::PopupMenu& menu);
    void setLevelFromModel(float db);
    void setMeterLevel(float db);

    PopupMenuButton& getSourceChooser() { return m_chooser; }
    SmartFader& getLevelFader() { return m_fader; }
    Meter& getMeter() { return m_meter; }

    void resized() override;
    void popupMenuItemChosen(int itemId) override;
    void sliderValueChanged(juce::Slider* slider) override;

private:
    juce::Label m_title;
    juce::Label m_sourceLabel;
    PopupMenuButton m_chooser;
    juce::Label m_levelLabel;
    SmartFader m_fader;
    Meter m_meter;
};
