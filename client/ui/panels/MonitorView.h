#pragma once

// The "Monitor Controls" panel: one toggle button per monitor preset of the
// device. A click only reports the preset; the buttons follow the device's
// preset value as the server echoes it.

#include "client/base/Listenable.h"
#include "client/ui/panels/SettingsPanel.h"

#include <memory>
#include <string>
#include <vector>

class MonitorViewListener
{
public:
    virtual ~MonitorViewListener() = default;
    virtual void monitorOutputsChosen(const std::string& preset) = 0;
};

// The tooltip of a preset's button.
juce::String monitorPresetTooltip(const std::string& preset);

class MonitorView : public SettingsPanel,
                    public Listenable<MonitorViewListener>,
                    public juce::Button::Listener,
                    public juce::SettableTooltipClient
{
public:
    MonitorView();
    ~MonitorView() override;

    void setPresets(const std::vector<std::string>& presets);
    void setSelectedPreset(const std::string& preset);
    const std::string& getSelectedPreset() const { return m_selectedPreset; }
    const std::vector<std::shared_ptr<juce::ToggleButton>>& getPresetButtons() const { return m_presetButtons; }

    void resized() override;
    void buttonClicked(juce::Button* button) override;

private:
    juce::Label m_title;
    std::vector<std::shared_ptr<juce::ToggleButton>> m_presetButtons;
    std::string m_selectedPreset;
};
