/*
 * Builds the quick-start section from its XML element, with its one control registered at the
 * device, and turns that control off through the device.
 */
#include "client/model/QuickStart.h"

#include "client/model/Device.h"

#include "common/ControlItemNames.h"

#include <tinyxml2.h>

std::shared_ptr<QuickStart> QuickStart::create(const tinyxml2::XMLElement* element,
                                               const std::shared_ptr<Device>& device)
{
    if (!element || !device)
        return nullptr;
    auto quickStart = std::make_shared<QuickStart>();
    quickStart->m_device = device;
    quickStart->m_url = textAttribute(*element, "url");
    quickStart->m_msdMode = device->addControl<BoolProperty>(element->FirstChildElement(cXmlName_MsdMode));
    return quickStart;
}

void QuickStart::disableMsdMode()
{
    // Does nothing once the device is gone or without the control; otherwise it asks for false
    // whatever the current value.
    if (const auto device = m_device.lock(); device && m_msdMode)
        device->setBool(m_msdMode, false);
}
