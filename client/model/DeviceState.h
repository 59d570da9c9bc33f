#pragma once

// The device's state section: its power mode, and whether a bus-powered
// model has enough power to run.

#include "client/model/Control.h"

#include <memory>

class Device;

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
