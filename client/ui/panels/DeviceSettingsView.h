#pragma once

// The device settings panel: model name, firmware version, nickname, sample
// rate, clock source and lock state, and where the device has them the
// S/PDIF mode, the front-panel meter source and the 48V retention. It
// reports the user's choices and shows what the model tells it.

#include "client/base/Listenable.h"
#include "client/ui/layout/DividerComponent.h"
#include "client/ui/panels/SettingsPanel.h"
#include "client/ui/widgets/RadioButton.h"

#include <string>
#include <vector>

class DeviceSettingsListener
{
public:
    virtual ~DeviceSettingsListener() = default;
    virtual void deviceNicknameChanged(const std::string& text) = 0;
    virtual void sampleRateChosen(const std::string& text) = 0;
    virtual void clockSourceChosen(const std::string& text) = 0;
    virtual void meterSourceChosen(const std::string& text) = 0;
    virtual void spdifModeChosen(const std::string& text) = 0;
    virtual void retain48VChanged(bool enable) = 0;
};

class DeviceSettingsView : public SettingsPanel,
                           public Listenable<DeviceSettingsListener>,
                           public juce::Label::Listener,
                           public juce::ComboBox::Listener,
                           public RadioButtonListener
{
public:
    // The rows the device has. The clocking rows (sample rate, clock source,
    // sync status) and the firmware line are left out for a device whose
    // description has no such section.
    struct Rows
    {
        bool meterSource = false;
        bool spdifMode = false;
        bool phantomPersistence = false;
        bool clocking = true;
        bool firmware = true;
    };

    DeviceSettingsView(bool hasMeterSource, bool hasSpdifMode, bool hasPhantomPersistence);
    explicit DeviceSettingsView(const Rows& rows);
    ~DeviceSettingsView() override;

    void setModelName(const std::string& text);
    void setNickname(const std::string& text);
    void setFirmwareVersion(const std::string& text);
    void setSampleRates(const std::vector<std::string>& rates);
    void setClockSources(const std::vector<std::string>& sources);
    void setSampleRate(const std::string& text);
    void setClockSource(const std::string& text);
    void setMeterSources(const std::vector<std::string>& sources);
    void setSpdifModes(const std::vector<std::string>& modes);
    void setMeterSource(const std::string& text);
    void setSpdifMode(const std::string& text);
    void setSpdifCaption(const std::string& text);
    void setSpdifTooltip(bool hasAdatOutput);
    void setLocked(bool locked);
    void setRetain48V(bool enable);

    void resized() override;
    void editorShown(juce::Label* label, juce::TextEditor& editor) override;
    void labelTextChanged(juce::Label* label) override;
    void comboBoxChanged(juce::ComboBox* box) override;
    void radioButtonChanged(const juce::String& selected) override;

    // For tests and the layout: the rows' components.
    juce::Label& getModelNameLabel() { return m_modelName; }
    juce::Label& getNicknameLabel() { return m_nickname; }
    juce::Label& getLockStateLabel() { return m_lockState; }
    juce::Label& getFirmwareLabel() { return m_firmware; }
    juce::Label& getSpdifCaption() { return m_spdifCaption; }
    juce::ComboBox& getSampleRateBox() { return m_sampleRate; }
    juce::ComboBox& getClockSourceBox() { return m_clockSource; }
    juce::ComboBox& getMeterSourceBox() { return m_meterSource; }
    juce::ComboBox& getSpdifModeBox() { return m_spdifMode; }
    RadioButton& getRetain48VButton() { return m_retain48V; }

private:
    // A combo box whose menu, as every menu does, hands the window back as
    // it closes (the keyboard focus, and a repaint of what it covered).
    class ChoiceBox : public juce::ComboBox
    {
    public:
        void showPopup() override;
    };

    juce::Label m_modelName, m_nickname, m_sampleRateCaption, m_clockSourceCaption, m_syncStatusCaption, m_lockState,
        m_firmware, m_spdifCaption, m_meterSourceCaption, m_retain48VCaption;
    ChoiceBox m_sampleRate, m_clockSource, m_meterSource, m_spdifMode;
    RadioButton m_retain48V;
    DividerComponent m_divider1{true}, m_divider2{true}, m_divider3{true}, m_divider4{true};
    Rows m_rows;
};
