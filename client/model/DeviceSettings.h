/*
 * Holds what a device's description says about its settings and offers setters that pass changes
 * on through the owning device. The value lists and the S/PDIF name are filled once by create,
 * while the properties are shared with the device. A property getter can return a null pointer,
 * since an item may be absent from the description, so callers test it before use.
 */
#pragma once

// The device's settings section (class Settings): meter source, S/PDIF
// mode, talkback input and level, 48V retention.

#include "client/model/Control.h"

#include <memory>
#include <string>
#include <vector>

class Device;
class Input;

class Settings
{
public:
    // Null when the element or the device is null.
    static std::shared_ptr<Settings> create(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device);

    // Sent only when different from the current value and listed.
    void setMeterSource(const std::string& source);
    // Follows the same rule as setMeterSource, against the list of S/PDIF modes.
    void setSpdifMode(const std::string& mode);
    // Empty when the device has no S/PDIF mode.
    std::string getSpdifModeValue() const;
    // True only with at least two sources to choose from.
    bool hasMeterSource() const;
    void setPhantomPersistence(bool value);
    bool hasTalkback() const;
    // Asked from the device on each call; empty once the device is gone.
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
    // Weak because the device owns this object.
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
