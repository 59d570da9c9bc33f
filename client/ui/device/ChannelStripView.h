#pragma once

// One channel strip of the mixer page: nickname, pan, gain fader between one
// or two meters with their dB scale, peak and gain readouts, Mute, Solo and
// the source's name. The view only reports the user's actions; its
// controller writes them to the model and pushes the echoed values back.

#include "client/base/Listenable.h"
#include "client/ui/layout/GridContainer.h"
#include "client/ui/widgets/Meter.h"
#include "client/ui/widgets/NicknameField.h"
#include "client/ui/widgets/SmartFader.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>

class ChannelStripListener
{
public:
    virtual ~ChannelStripListener() = default;
    virtual void nicknameChanged(const std::string& text) = 0;
    virtual void panChanged(float pan) = 0;
    virtual void gainChanged(float db) = 0;
    virtual void muteClicked(bool on) = 0;
    virtual void soloClicked(bool on) = 0;
    virtual void removeClicked() = 0;
};

class ChannelStripView : public juce::Component,
                         public Listenable<ChannelStripListener>,
                         public juce::Slider::Listener,
                         public juce::Label::Listener,
                         public juce::Button::Listener,
                         public MeterListener
{
public:
    static constexpr int kWidth = 104;
    static constexpr int kNicknameMaxLength = 11;
    static constexpr float kMinimumPeak = -42.0f;

    ChannelStripView();
    ~ChannelStripView() override;

    void setChannelName(const std::string& name);
    void setNickname(const std::string& nickname);
    void setStereo(bool stereo);
    void setGain(float db);
    void setPan(float pan);
    void setMute(bool on);
    void setSolo(bool on);
    void setMeterLevels(float left, float right);
    void clearPeaks();
    void setFirstInBank(bool first);
    void setCollapsed(bool collapsed);
    void setPanVisible(bool visible);
    void updateTooltips();

    // The left meter alone takes a level (mono strips, or a missing partner).
    void raiseLeftLevel(float db) { m_leftMeter.raiseLevel(db); }

    // For tests and the look-and-feel: the parts of the strip.
    bool isStereo() const { return m_stereo; }
    bool isFirstInBank() const { return m_firstInBank; }
    SmartFader& getGainFader() { return m_gainFader; }
    SmartFader& getPanFader() { return m_panFader; }
    juce::Button& getMuteButton() { return *m_muteButton; }
    juce::Button& getSoloButton() { return *m_soloButton; }
    juce::Button& getRemoveButton() { return *m_removeButton; }
    NicknameField& getNicknameField() { return m_nicknameField; }
    juce::Label& getNameLabel() { return m_nameLabel; }
    juce::Label& getGainReadout() { return m_gainReadout; }
    juce::Label& getLeftPeakReadout() { return m_leftPeakReadout; }
    juce::Label& getRightPeakReadout() { return m_rightPeakReadout; }
    GridContainer& getReadoutRow() { return m_readoutRow; }
    Meter& getLeftMeter() { return m_leftMeter; }
    Meter& getRightMeter() { return m_rightMeter; }

    // The gain readout's text for a value: up to six significant digits.
    static juce::String gainText(float db);

    void paint(juce::Graphics& g) override;
    void resized() override;

    void sliderValueChanged(juce::Slider* slider) override;
    void buttonClicked(juce::Button* button) override;
    void labelTextChanged(juce::Label* label) override;
    void editorShown(juce::Label* label, juce::TextEditor& editor) override;
    void meterPeakChanged(Meter* meter, float peak) override;

private:
    void drawScale(juce::Graphics& g);

    GridContainer m_readoutRow;
    juce::Label m_nameLabel;
    juce::Label m_leftPeakReadout;
    juce::Label m_rightPeakReadout;
    juce::Label m_gainReadout;
    NicknameField m_nicknameField;
    SmartFader m_panFader;
    SmartFader m_gainFader;
    std::shared_ptr<juce::ImageButton> m_muteButton;
    std::shared_ptr<juce::ImageButton> m_soloButton;
    std::shared_ptr<juce::ImageButton> m_removeButton;
    Meter m_leftMeter;
    Meter m_rightMeter;
    bool m_stereo = false;
    bool m_firstInBank = false;
};
