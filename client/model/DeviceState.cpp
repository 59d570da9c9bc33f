/*
 * Finds the power mode in a device's state section, registers it with the device, and judges from
 * it and the model name whether the device has enough power.
 */
#include "client/model/DeviceState.h"

#include "client/model/Device.h"

#include "common/ControlItemNames.h"

#include <tinyxml2.h>

#include <string_view>

std::shared_ptr<State> State::create(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device)
{
    if (!element || !device)
        return nullptr;
    auto state = std::make_shared<State>();
    state->m_device = device;
    for (auto* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
    {
        if (std::string_view(child->Name()) == cXmlName_PowerMode)
        {
            // The -1 matches what getPowerMode answers when there is no property at all.
            state->m_powerMode = std::make_shared<IntProperty>(*child, -1);
            device->registerControl(state->m_powerMode);
        }
    }
    return state;
}

int State::getPowerMode() const
{
    return m_powerMode ? m_powerMode->getValue() : -1;
}

bool State::isBusPowered() const
{
    const auto device = m_device.lock();
    return device && (device->getModel() == "Quindel QA USB" || device->getModel() == "Quindel+ QA");
}

bool State::hasSufficientPower() const
{
    if (!isBusPowered())
        return true;
    // A missing power mode reads as -1, so a bus-powered model without one counts as short of
    // power.
    const int mode = getPowerMode();
    return mode == 1 || mode == 2;
}
