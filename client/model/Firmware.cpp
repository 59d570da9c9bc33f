/*
 * Builds the firmware properties from the child elements of a device's firmware section, registers
 * each with the device, and starts the two firmware commands by setting their flags. The element
 * names decide which property a child becomes, so the children may come in any order and unknown
 * ones are skipped.
 */
#include "client/model/Firmware.h"

#include "client/model/Device.h"

#include "common/ControlItemNames.h"

#include <tinyxml2.h>

std::shared_ptr<Firmware> Firmware::create(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device)
{
    if (!element || !device)
        return nullptr;
    auto firmware = std::make_shared<Firmware>();
    firmware->m_device = device;
    for (auto* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
    {
        const std::string name = child->Name();
        if (name == cXmlName_Version)
        {
            firmware->m_version = createStringProperty(child);
            // Registering makes the property known to the device as well; this object and the
            // device then share it.
            device->registerControl(firmware->m_version);
        }
        else if (name == cXmlName_NeedsUpdate)
        {
            firmware->m_needsUpdate = createPodProperty<bool>(child);
            device->registerControl(firmware->m_needsUpdate);
        }
        else if (name == cXmlName_FirmwareProgress)
        {
            firmware->m_firmwareProgress = createPodProperty<int>(child);
            device->registerControl(firmware->m_firmwareProgress);
        }
        else if (name == cXmlName_UpdateFirmware)
        {
            firmware->m_updateFirmware = createPodProperty<bool>(child);
            device->registerControl(firmware->m_updateFirmware);
        }
        else if (name == cXmlName_RestoreFactory)
        {
            firmware->m_restoreFactory = createPodProperty<bool>(child);
            device->registerControl(firmware->m_restoreFactory);
        }
    }
    return firmware;
}

void Firmware::updateFirmware()
{
    // The command is a flag set to true. It is not compared with the current value first, so a
    // repeated call asks again. Without the flag in the description, or with the device gone,
    // nothing happens.
    if (const auto device = m_device.lock(); device && m_updateFirmware)
        device->setBool(m_updateFirmware, true);
}

void Firmware::restoreFactory()
{
    if (const auto device = m_device.lock(); device && m_restoreFactory)
        device->setBool(m_restoreFactory, true);
}
