/*
 * Exposes a device's firmware information as shared properties and its two commands as plain
 * calls. A property stays null when the description has no element for it.
 */
#pragma once

// The device's firmware: version, update state and progress, and the update
// and factory-reset commands.

#include "client/model/Control.h"

#include <memory>

class Device;

class Firmware
{
public:
    // Null when the element or the device is null; missing children still give an object.
    static std::shared_ptr<Firmware> create(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device);

    // Does nothing when the description carried no such command.
    void updateFirmware();
    void restoreFactory();

    const std::shared_ptr<StringProperty>& getVersion() const { return m_version; }
    const std::shared_ptr<BoolProperty>& getNeedsUpdate() const { return m_needsUpdate; }
    const std::shared_ptr<IntProperty>& getFirmwareProgress() const { return m_firmwareProgress; }
    const std::shared_ptr<BoolProperty>& getUpdateFirmware() const { return m_updateFirmware; }
    const std::shared_ptr<BoolProperty>& getRestoreFactory() const { return m_restoreFactory; }

private:
    // Weak, since the device owns its Firmware.
    std::weak_ptr<Device> m_device;
    std::shared_ptr<StringProperty> m_version;
    std::shared_ptr<BoolProperty> m_needsUpdate;
    std::shared_ptr<IntProperty> m_firmwareProgress;
    std::shared_ptr<BoolProperty> m_updateFirmware;
    std::shared_ptr<BoolProperty> m_restoreFactory;
};
