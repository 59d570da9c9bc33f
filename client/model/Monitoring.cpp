/*
 * Loads the front-panel groups, the talkback switch and the monitor preset from XML, and sends
 * user changes of the last two to the device. Sections absent from the element leave their members
 * empty, which the accessors and setPreset check for.
 */
#include "client/model/Monitoring.h"

#include "client/model/Device.h"
#include "client/model/SendIfDifferent.h"

#include "common/ControlItemNames.h"

#include <tinyxml2.h>

#include <algorithm>

std::shared_ptr<Monitoring> Monitoring::create(const tinyxml2::XMLElement* element,
                                               const std::shared_ptr<Device>& device)
{
    if (!element || !device)
        return nullptr;
    auto monitoring = std::make_shared<Monitoring>();
    monitoring->m_device = device;
    if (const auto* controls = element->FirstChildElement("hardware-controls"))
    {
        for (auto* group = controls->FirstChildElement(); group; group = group->NextSiblingElement())
        {
            // The wrapper and the groups inside it share one element name. The current size serves
            // as the group's number, so the first gets 0, the index getHardwareControls takes.
            if (std::string_view(group->Name()) == "hardware-controls")
                monitoring->m_groups.push_back(HardwareControls::create(*group, device, monitoring->m_groups.size()));
        }
        monitoring->m_talkback = device->addControl<BoolProperty>(controls->FirstChildElement(cXmlName_Talkback));
    }
    if (const auto* preset = element->FirstChildElement("preset"))
    {
        monitoring->m_preset = createStringProperty(preset);
        device->registerControl(monitoring->m_preset);
        monitoring->m_presetValues = readValueList(preset);
    }
    return monitoring;
}

std::string Monitoring::getPresetValue() const
{
    return m_preset ? m_preset->getValue() : std::string();
}

void Monitoring::setPreset(const std::string& preset)
{
    const auto device = m_device.lock();
    // Compares with the asked value, not with the one getPresetValue returns, so a repeated
    // request for the same preset is dropped.
    if (!device || !m_preset || preset == m_preset->getAskedValue())
        return;
    // Only a preset listed in the element is sent; any other text is ignored without an error.
    if (std::find(m_presetValues.begin(), m_presetValues.end(), preset) != m_presetValues.end())
        device->setString(m_preset, preset);
}

void Monitoring::setTalkback(bool value)
{
    sendIfDifferent(m_device, m_talkback, value);
}

HardwareControls* Monitoring::getHardwareControls(std::size_t index) const
{
    return index < m_groups.size() ? m_groups[index].get() : nullptr;
}
