#pragma once

// The device's mixer: mixer inputs (channels fed by device inputs), mixes
// (one set of gain, pan, mute and solo per mixer input), the commands that
// add and remove mixer inputs, and the derived "free mix" flag.

#include "client/model/Control.h"

#include <memory>
#include <string>
#include <vector>

class Device;
class Input;
class Mixer;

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

// A mix's settings as Copy Mix keeps them.
struct MixSettings
{
    struct Entry
    {
        int sourceId = -1;
        bool stereo = false;
        float gain = -128.0f;
        int pan = 0;
        bool mute = false;
        bool solo = false;
        bool operator==(const Entry&) const = default;
    };
    bool talkback = false;
    std::vector<Entry> entries;
};

class Mix : public Control, public Availability, public Meterable
{
public:
    Mix(const tinyxml2::XMLElement& element, std::size_t number, const std::weak_ptr<Mixer>& mixer);
    static std::shared_ptr<Mix> create(const tinyxml2::XMLElement* element, std::size_t number,
                                       const std::shared_ptr<Device>& device, const std::weak_ptr<Mixer>& mixer);

    std::vector<std::shared_ptr<MixInput>> getInputs() const { return m_inputs; }
    Mix* getStereoPartner() const;
    MixSettings copySettings() const;

    const std::string& getName() const { return m_name; }
    const std::string& getStereoName() const { return m_stereoName; }
    std::size_t getNumber() const { return m_number; }
    const std::shared_ptr<BoolProperty>& getTalkback() const { return m_talkback; }

private:
    std::weak_ptr<Mixer> m_mixer;
    std::vector<std::shared_ptr<MixInput>> m_inputs;
    std::string m_name;
    std::string m_stereoName;
    std::size_t m_number = 0;
    std::shared_ptr<BoolProperty> m_talkback;
};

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
