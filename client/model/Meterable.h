#pragma once

#include "client/model/Control.h"

#include <memory>

// A level meter ("meter", dB, -128 when silent).
class Meterable
{
public:
    virtual ~Meterable() = default;
    const std::shared_ptr<FloatProperty>& getMeter() const { return m_meter; }

protected:
    std::shared_ptr<FloatProperty> m_meter;
};
