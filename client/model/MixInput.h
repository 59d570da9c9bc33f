#pragma once

// One mixer input's gain, pan, mute and solo inside one mix; user changes go
// out to the device as set requests.

#include "client/model/Control.h"

#include <memory>

class Device;

// One mixer input's settings inside one mix.
class MixInput
{
public:
    static std::shared_ptr<MixInput> create(const tinyxml2::XMLElement& element, const std::shared_ptr<Device>& device);

    void setGain(float db);
    void setPan(float pan);
    void setMute(bool value);
    void setSolo(bool value);

    const std::shared_ptr<FloatProperty>& getGain() const { return m_gain; }
    const std::shared_ptr<FloatProperty>& getPan() const { return m_pan; }
    const std::shared_ptr<BoolProperty>& getMute() const { return m_mute; }
    const std::shared_ptr<BoolProperty>& getSolo() const { return m_solo; }

private:
    std::weak_ptr<Device> m_device;
    std::shared_ptr<FloatProperty> m_gain;
    std::shared_ptr<FloatProperty> m_pan;
    std::shared_ptr<BoolProperty> m_mute;
    std::shared_ptr<BoolProperty> m_solo;
};
