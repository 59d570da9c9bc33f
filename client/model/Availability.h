#pragma once

#include "client/model/Control.h"

#include <memory>

// Whether the channel exists at the current sample rate ("available").
class Availability
{
public:
    virtual ~Availability() = default;
    const std::shared_ptr<BoolProperty>& getAvailable() const { return m_available; }

protected:
    std::shared_ptr<BoolProperty> m_available;
};
