#pragma once

// One mixer input: a mixer channel fed by the device input its source names,
// mono or the first of a stereo pair, present at the current sample rate or not.

#include "client/model/Availability.h"
#include "client/model/Control.h"

#include <memory>

class Device;
class Input;

class MixerInput : public Control, public Availability
{
public:
    MixerInput(const tinyxml2::XMLElement& element, const std::shared_ptr<Device>& device);
    static std::shared_ptr<MixerInput> create(const tinyxml2::XMLElement* element,
                                              const std::shared_ptr<Device>& device);

    // The device input registered under the source value, when it is one.
    Input* getSourceInput() const;
    // The owning device; empty once it is gone.
    std::shared_ptr<Device> getDevice() const { return m_device.lock(); }
    const std::shared_ptr<IntProperty>& getSource() const { return m_source; }
    const std::shared_ptr<BoolProperty>& getStereo() const { return m_stereo; }

private:
    std::weak_ptr<Device> m_device;
    std::shared_ptr<IntProperty> m_source;
    std::shared_ptr<BoolProperty> m_stereo;
};
