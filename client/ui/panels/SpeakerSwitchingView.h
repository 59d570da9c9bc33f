#pragma once

// The "Speaker Switching" panel: a two-option switch ("Enable", "Disable")
// that reports the user's choice; the device's echo sets it back.

#include "client/base/Listenable.h"
#include "client/ui/panels/SettingsPanel.h"
#include "client/ui/widgets/RadioButton.h"

class SpeakerSwitchingViewListener
{
public:
    virtual ~SpeakerSwitchingViewListener() = default;
    virtual void speakerSwitchingChanged(bool on) = 0;
};

class SpeakerSwitchingView : public SettingsPanel,
                             public Listenable<SpeakerSwitchingViewListener>,
                             public juce::SettableTooltipClient,
                             public RadioButtonListener
{
public:
    SpeakerSwitchingView();
    ~SpeakerSwitchingView() override;

    void setSwitchState(bool on);
    RadioButton& getSwitch() { return m_switch; }

    void resized() override;
    void radioButtonChanged(const juce::String& selected) override;

private:
    juce::Label m_title;
    RadioButton m_switch;
};
