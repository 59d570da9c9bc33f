#pragma once

// The device's mixer: mixer inputs (channels fed by device inputs), mixes
// (one set of gain, pan, mute and solo per mixer input), the commands that
// add and remove mixer inputs, and the derived "free mix" flag.

#include "client/model/Availability.h"
#include "client/model/Control.h"
#include "client/model/Mix.h"
#include "client/model/MixerInput.h"

#include <memory>
#include <string>
#include <vector>

class Device;

class Mixer : public Control::Listener, public Availability, public std::enable_shared_from_this<Mixer>
{
public:
    static std::shared_ptr<Mixer> create(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device);

    std::vector<std::shared_ptr<MixerInput>> getInputs() const { return m_inputs; }
    // The owning device; empty once it is gone.
    std::shared_ptr<Device> getDevice() const { return m_device.lock(); }
    const std::vector<std::shared_ptr<Mix>>& getMixes() const { return m_mixes; }
    Mix* getMix(std::size_t index) const;
    int getFreeInputsValue() const;
    MixerInput* findInputForSource(const Control* source) const;

    void addInput(int sourceId);
    void addStereoInput(int sourceId);
    void removeInput(int sourceId);

    const std::shared_ptr<IntProperty>& getFreeInputs() const { return m_freeInputs; }
    const std::shared_ptr<BoolProperty>& getFreeMix() const { return m_freeMix; }

    // An output's source changed: recomputes the free-mix flag.
    void controlChanged(Control* control) override;

private:
    void sendInt(const std::shared_ptr<IntProperty>& property, int value);

    std::weak_ptr<Device> m_device;
    std::vector<std::shared_ptr<MixerInput>> m_inputs;
    std::vector<std::shared_ptr<Mix>> m_mixes;
    std::shared_ptr<IntProperty> m_addInput;
    std::shared_ptr<IntProperty> m_addStereoInput;
    std::shared_ptr<IntProperty> m_removeInput;
    std::shared_ptr<IntProperty> m_freeInputs;
    std::shared_ptr<BoolProperty> m_freeMix;
};
