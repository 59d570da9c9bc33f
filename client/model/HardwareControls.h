/*
 * Represents one control group as properties shared with the device plus a few values fixed at
 * creation. Changes go through the setters of the four switches; the gain has a getter but no
 * setter of its own here. The property getters can return null, since a group need not describe
 * each switch.
 */
#pragma once

// One front-panel control group of the monitoring section: its gain knob,
// dim, mute and alternative-speaker switches, and the outputs it drives.

#include "client/model/Control.h"

#include <cstddef>
#include <memory>

class Device;

class HardwareControls
{
public:
    // Takes the element by reference and needs a live device; the index is stored as given.
    static std::shared_ptr<HardwareControls> create(const tinyxml2::XMLElement& element,
                                                    const std::shared_ptr<Device>& device, std::size_t index);

    void setDim(bool value);
    void setMute(bool value);
    void setAltEnable(bool value);
    void setAlt(bool value);

    const std::shared_ptr<FloatProperty>& getGain() const { return m_gain; }
    const std::shared_ptr<BoolProperty>& getDim() const { return m_dim; }
    const std::shared_ptr<BoolProperty>& getMute() const { return m_mute; }
    const std::shared_ptr<BoolProperty>& getAltEnable() const { return m_altEnable; }
    const std::shared_ptr<BoolProperty>& getAlt() const { return m_alt; }
    std::size_t getIndex() const { return m_index; }
    bool isExclusive() const { return m_exclusive; }
    float getMinGain() const { return m_minGain; }
    float getMaxGain() const { return m_maxGain; }

private:
    // The common path of the four setters above.
    void setFlag(const std::shared_ptr<BoolProperty>& property, bool value);

    std::weak_ptr<Device> m_device;
    std::shared_ptr<FloatProperty> m_gain;
    std::shared_ptr<BoolProperty> m_dim;
    std::shared_ptr<BoolProperty> m_mute;
    std::shared_ptr<BoolProperty> m_altEnable;
    std::shared_ptr<BoolProperty> m_alt;
    std::size_t m_index = 0;
    bool m_exclusive = false;
    // Without attributes in the description the range is -128 to 0, the same defaults that create
    // uses.
    float m_minGain = -128.0f;
    float m_maxGain = 0.0f;
};
