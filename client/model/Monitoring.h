/*
 * Holds the groups and properties that create fills and hands them out by reference or borrowed
 * pointer. The device is referenced weakly, so this object does not keep it alive.
 */
#pragma once

// The device's monitoring section: the monitor preset, the talkback switch
// and the front-panel control groups.

#include "client/model/Control.h"
#include "client/model/HardwareControls.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class Device;

class Monitoring
{
public:
    static std::shared_ptr<Monitoring> create(const tinyxml2::XMLElement* element,
                                              const std::shared_ptr<Device>& device);

    // Empty text when the device has no preset property.
    std::string getPresetValue() const;
    void setPreset(const std::string& preset);
    void setTalkback(bool value);
    // Null for an index past the last group; the group stays owned by this object.
    HardwareControls* getHardwareControls(std::size_t index) const;

    const std::shared_ptr<StringProperty>& getPreset() const { return m_preset; }
    const std::vector<std::string>& getPresetValues() const { return m_presetValues; }
    const std::shared_ptr<BoolProperty>& getTalkback() const { return m_talkback; }
    const std::vector<std::shared_ptr<HardwareControls>>& getGroups() const { return m_groups; }

private:
    std::weak_ptr<Device> m_device;
    std::shared_ptr<StringProperty> m_preset;
    std::shared_ptr<BoolProperty> m_talkback;
    // The values setPreset accepts, read once from the preset element.
    std::vector<std::string> m_presetValues;
    // In element order; an output's hardware-controls number is an index into this list.
    std::vector<std::shared_ptr<HardwareControls>> m_groups;
};
