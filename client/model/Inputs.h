#pragma once

// The device's input channels: analogue (with the preamp controls, and with
// the Zephra voicing switch on some), S/PDIF, ADAT and the computer's
// playback channels. Made once by Device::create in element order.

#include "client/model/Availability.h"
#include "client/model/Control.h"

#include <memory>
#include <string>
#include <vector>

class Device;

enum InputType : int
{
    InputAnalogue = 0,
    InputSpdif = 1,
    InputAdat = 2,
    InputAdat2 = 3, // the second ADAT port
    InputPlayback = 4
};

// "Analogue", "S/PDIF", "ADAT", "ADAT 2", "Software Playback"; any other
// value logs and throws "Unknown input type".
std::string inputTypeName(InputType type);

class Input : public Control, public Availability
{
public:
    Input(const tinyxml2::XMLElement& element, const std::shared_ptr<Device>& device, std::size_t number);
    Input(const Input&) = default;

    virtual InputType getType() const = 0;
    // The position among the device's inputs of this type, from 0.
    unsigned getTypeIndex() const;
    // The neighbour in the stereo pair by position in the whole input list.
    std::shared_ptr<Input> getStereoPartner() const;
    std::string getNicknameValue() const;
    void setNickname(const std::string& text);

    const std::string& getName() const { return m_name; }
    const std::string& getStereoName() const { return m_stereoName; }
    std::size_t getNumber() const { return m_number; }
    bool supportsTalkback() const { return m_supportsTalkback; }
    bool isHidden() const { return m_hidden; }
    const std::shared_ptr<FloatProperty>& getMeter() const { return m_meter; }
    const std::shared_ptr<StringProperty>& getNickname() const { return m_nickname; }

protected:
    friend std::shared_ptr<Input> createInput(const tinyxml2::XMLElement*, const std::shared_ptr<Device>&, std::size_t);
    friend std::shared_ptr<Input> createAnalogueInput(const tinyxml2::XMLElement*, const std::shared_ptr<Device>&,
                                                      std::size_t);
    std::shared_ptr<Device> lockDevice() const { return m_device.lock(); }

    std::weak_ptr<Device> m_device;
    std::shared_ptr<FloatProperty> m_meter;
    std::string m_name;
    std::string m_stereoName;
    std::shared_ptr<StringProperty> m_nickname;
    std::size_t m_number = 0;
    bool m_supportsTalkback = false;
    bool m_hidden = false;
};

class AnalogueInput : public Input
{
public:
    using Input::Input;
    InputType getType() const override { return InputAnalogue; }

    void setMode(const std::string& mode);
    void setPhantom(bool value) { setFlag(m_phantom, value); }
    void setPhase(bool value) { setFlag(m_phase, value); }
    void setHpf(bool value) { setFlag(m_hpf, value); }
    void setStereoLink(bool value) { setFlag(m_stereoLink, value); }
    void setPad(bool value) { setFlag(m_pad, value); }
    void setLineInputRef(bool value) { setFlag(m_lineInputRef, value); }
    void setGain(int value);

    const std::shared_ptr<StringProperty>& getMode() const { return m_mode; }
    const std::vector<std::string>& getModes() const { return m_modes; }
    const std::shared_ptr<BoolProperty>& getPhantom() const { return m_phantom; }
    const std::shared_ptr<BoolProperty>& getPhase() const { return m_phase; }
    const std::shared_ptr<BoolProperty>& getHpf() const { return m_hpf; }
    const std::shared_ptr<BoolProperty>& getStereoLink() const { return m_stereoLink; }
    const std::shared_ptr<BoolProperty>& getPad() const { return m_pad; }
    const std::shared_ptr<BoolProperty>& getLineInputRef() const { return m_lineInputRef; }
    const std::shared_ptr<IntProperty>& getGain() const { return m_gain; }

protected:
    friend std::shared_ptr<Input> createAnalogueInput(const tinyxml2::XMLElement*, const std::shared_ptr<Device>&,
                                                      std::size_t);
    void setFlag(const std::shared_ptr<BoolProperty>& property, bool value);

    std::shared_ptr<StringProperty> m_mode;
    std::vector<std::string> m_modes;
    std::shared_ptr<BoolProperty> m_phantom, m_phase, m_hpf, m_stereoLink, m_pad, m_lineInputRef;
    std::shared_ptr<IntProperty> m_gain;
};

class ZephraInput : public AnalogueInput
{
public:
    explicit ZephraInput(const AnalogueInput& input) : AnalogueInput(input) {}
    void setZephra(bool value);
    const std::shared_ptr<BoolProperty>& getZephra() const { return m_zephra; }

private:
    friend std::shared_ptr<Input> createAnalogueInput(const tinyxml2::XMLElement*, const std::shared_ptr<Device>&,
                                                      std::size_t);
    std::shared_ptr<BoolProperty> m_zephra;
};

class SpdifInput : public Input
{
public:
    using Input::Input;
    InputType getType() const override { return InputSpdif; }
};

class PlaybackInput : public Input
{
public:
    using Input::Input;
    InputType getType() const override { return InputPlayback; }
};

class AdatInput : public Input
{
public:
    AdatInput(const tinyxml2::XMLElement& element, const std::shared_ptr<Device>& device, std::size_t number);
    InputType getType() const override { return m_port == 2 ? InputAdat2 : InputAdat; }
    int getPort() const { return m_port; }

private:
    int m_port = 0;
};

// One input from its element ("analogue", "spdif-rca", "spdif-opt", "adat",
// "playback"); empty for any other name, and for a call made while another
// runs. Registers the input's properties with the device.
std::shared_ptr<Input> createInput(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device,
                                   std::size_t number);
std::shared_ptr<Input> createAnalogueInput(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device,
                                           std::size_t number);
