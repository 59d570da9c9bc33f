#pragma once

// The device's clocking (sample rate, clock source, lock) and firmware
// (version, update state and progress, update and factory-reset commands).

#include "client/model/Control.h"

#include <memory>
#include <string>
#include <vector>

class Device;

class Clocking
{
public:
    static std::shared_ptr<Clocking> create(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device);

    // Sent only when the text is one of the allowed values (even when current).
    void setSampleRate(const std::string& rate);
    void setClockSource(const std::string& source);
    std::string getSampleRateValue() const;
    std::string getClockSourceValue() const;

    const std::shared_ptr<BoolProperty>& getLocked() const { return m_locked; }
    const std::shared_ptr<StringProperty>& getClockSource() const { return m_clockSource; }
    const std::shared_ptr<StringProperty>& getSampleRate() const { return m_sampleRate; }
    const std::vector<std::string>& getClockSources() const { return m_clockSources; }
    const std::vector<std::string>& getSampleRates() const { return m_sampleRates; }

private:
    std::weak_ptr<Device> m_device;
    std::shared_ptr<BoolProperty> m_locked;
    std::shared_ptr<StringProperty> m_clockSource;
    std::vector<std::string> m_clockSources;
    std::shared_ptr<StringProperty> m_sampleRate;
    std::vector<std::string> m_sampleRates;
};

class Firmware
{
public:
    static std::shared_ptr<Firmware> create(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device);

    void updateFirmware();
    void restoreFactory();

    const std::shared_ptr<StringProperty>& getVersion() const { return m_version; }
    const std::shared_ptr<BoolProperty>& getNeedsUpdate() const { return m_needsUpdate; }
    const std::shared_ptr<IntProperty>& getFirmwareProgress() const { return m_firmwareProgress; }
    const std::shared_ptr<BoolProperty>& getUpdateFirmware() const { return m_updateFirmware; }
    const std::shared_ptr<BoolProperty>& getRestoreFactory() const { return m_restoreFactory; }

private:
    std::weak_ptr<Device> m_device;
    std::shared_ptr<StringProperty> m_version;
    std::shared_ptr<BoolProperty> m_needsUpdate;
    std::shared_ptr<IntProperty> m_firmwareProgress;
    std::shared_ptr<BoolProperty> m_updateFirmware;
    std::shared_ptr<BoolProperty> m_restoreFactory;
};
