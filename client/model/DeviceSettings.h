#pragma once

// The device's settings (meter source, S/PDIF mode, talkback, 48V
// retention), its power state, and its gain-halo colours.

#include "client/model/Control.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <string>
#include <vector>

class Device;
class Input;

class Settings
{
public:
    static std::shared_ptr<Settings> create(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device);

    // Sent only when different from the current value and listed.
    void setMeterSource(const std::string& source);
    void setSpdifMode(const std::string& mode);
    std::string getSpdifModeValue() const;
    bool hasMeterSource() const;
    void setPhantomPersistence(bool value);
    bool hasTalkback() const;
    std::vector<std::shared_ptr<Input>> getTalkbackInputs() const;
    // Sends the name of the talkback input with this id.
    void setTalkbackInputSource(int inputId);
    void setSourceAttenuation(int value);

    const std::shared_ptr<StringProperty>& getMeterSource() const { return m_meterSource; }
    const std::vector<std::string>& getMeterSources() const { return m_meterSources; }
    const std::shared_ptr<StringProperty>& getSpdifMode() const { return m_spdifMode; }
    const std::vector<std::string>& getSpdifModes() const { return m_spdifModes; }
    const std::string& getSpdifName() const { return m_spdifName; }
    const std::shared_ptr<StringProperty>& getTalkbackInputSource() const { return m_talkbackInputSource; }
    const std::shared_ptr<IntProperty>& getSourceAttenuation() const { return m_sourceAttenuation; }
    const std::shared_ptr<BoolProperty>& getTalkbackAvailable() const { return m_talkbackAvailable; }
    const std::shared_ptr<BoolProperty>& getPhantomPersistence() const { return m_phantomPersistence; }

private:
    std::weak_ptr<Device> m_device;
    std::shared_ptr<StringProperty> m_meterSource;
    std::vector<std::string> m_meterSources;
    std::shared_ptr<StringProperty> m_spdifMode;
    std::vector<std::string> m_spdifModes;
    std::string m_spdifName;
    std::shared_ptr<StringProperty> m_talkbackInputSource;
    std::shared_ptr<IntProperty> m_sourceAttenuation;
    std::shared_ptr<BoolProperty> m_talkbackAvailable;
    std::shared_ptr<BoolProperty> m_phantomPersistence;
};

class State
{
public:
    static std::shared_ptr<State> create(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device);

    // -1 when the state carried no power mode.
    int getPowerMode() const;
    const std::shared_ptr<IntProperty>& getPowerModeProperty() const { return m_powerMode; }
    // The two bus-powered models.
    bool isBusPowered() const;
    // False only for a bus-powered model whose power mode is neither 1 nor 2.
    bool hasSufficientPower() const;

private:
    std::weak_ptr<Device> m_device;
    std::shared_ptr<IntProperty> m_powerMode;
};

class HaloSettings
{
public:
    static std::shared_ptr<HaloSettings> create(const tinyxml2::XMLElement* element,
                                                const std::shared_ptr<Device>& device);

    bool isSupported() const;
    juce::StringArray getAvailableColours() const;
    // role "Good", "Pre-clip" or "Clip"; any other role sends nothing.
    void setColour(const juce::String& role, const juce::String& colour);
    void setHalos(const juce::String& halos);
    void setEnablePreviewMode(bool value);
    void disablePreview() { setEnablePreviewMode(false); }

    const std::shared_ptr<StringProperty>& getGoodMeterColour() const { return m_goodMeterColour; }
    const std::shared_ptr<StringProperty>& getPreClipMeterColour() const { return m_preClipMeterColour; }
    const std::shared_ptr<StringProperty>& getClippingMeterColour() const { return m_clippingMeterColour; }
    const std::shared_ptr<StringProperty>& getHalos() const { return m_halos; }
    const std::shared_ptr<BoolProperty>& getEnablePreviewMode() const { return m_enablePreviewMode; }

private:
    std::weak_ptr<Device> m_device;
    std::shared_ptr<StringProperty> m_goodMeterColour;
    std::shared_ptr<StringProperty> m_preClipMeterColour;
    std::shared_ptr<StringProperty> m_clippingMeterColour;
    std::shared_ptr<BoolProperty> m_enablePreviewMode;
    std::shared_ptr<StringProperty> m_halos;
    std::vector<std::string> m_availableColours;
};
