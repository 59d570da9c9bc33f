/*
 * Creates a device's inputs from its description and carries the user's changes to them back to
 * the device. createInput picks the class by element name, lets createAnalogueInput read the
 * analogue controls, then fills in what the inputs have in common. An input finds its place among
 * the others, and its stereo partner, through the device's input list, so those answers depend on
 * the list as it stands when asked.
 */
#include "client/model/Inputs.h"

#include "client/model/Device.h"
#include "common/Logging.h"

#include "common/ControlItemNames.h"

#include <tinyxml2.h>

#include <atomic>
#include <cstring>

std::string inputTypeName(InputType type)
{
    switch (type)
    {
    case InputAnalogue:
        return "Analogue";
    case InputSpdif:
        return "S/PDIF";
    case InputAdat:
        return "ADAT";
    case InputAdat2:
        return "ADAT 2";
    case InputPlayback:
        return "Software Playback";
    }
    // Reached only by a value outside the five cases above; the switch has no default, so
    // compilers can warn when an enumerator is added.
    ThrowError("Unknown input type");
}

Input::Input(const tinyxml2::XMLElement& element, const std::shared_ptr<Device>& device, std::size_t number)
    : Control(element)
    , m_device(device)
    , m_number(number)
{
}

unsigned Input::getTypeIndex() const
{
    // Counted, not taken from the first input of the type: a device may list
    // its inputs in any order (an analogue input after the playback ones).
    const auto device = lockDevice();
    if (!device)
        return 0;
    const auto type = getType();
    unsigned index = 0;
    // With an analogue, a playback and another analogue input numbered 0, 1 and 2, input 2 finds
    // one earlier analogue input and answers 1.
    for (const auto& input : device->getInputs())
        if (input && input->getNumber() < m_number && input->getType() == type)
            ++index;
    return index;
}

std::shared_ptr<Input> Input::getStereoPartner() const
{
    const auto device = lockDevice();
    if (!device)
        return nullptr;
    // Pairs start at even numbers: 0 with 1, 2 with 3. An odd number is at least 1, so the
    // subtraction cannot wrap. In a list of five inputs, number 4 looks for 5, which is past the
    // end, and gets null.
    const std::size_t partner = (m_number % 2 == 0) ? m_number + 1 : m_number - 1;
    const auto& inputs = device->getInputs();
    return partner < inputs.size() ? inputs[partner] : nullptr;
}

std::string Input::getNicknameValue() const
{
    return m_nickname ? m_nickname->getValue() : std::string();
}

void Input::setNickname(const std::string& text)
{
    if (const auto device = lockDevice(); device && m_nickname)
        device->setString(m_nickname, text);
}

void AnalogueInput::setMode(const std::string& mode)
{
    const auto device = lockDevice();
    // Unlike the meter source in Settings, the mode is not checked against the list of modes.
    if (device && m_mode && mode != m_mode->getAskedValue())
        device->setString(m_mode, mode);
}

void AnalogueInput::setFlag(const std::shared_ptr<BoolProperty>& property, bool value)
{
    const auto device = lockDevice();
    // The property may be null when the description has no such switch, so it is tested before its
    // value is read.
    if (device && property && property->getAskedValue() != value)
        device->setBool(property, value);
}

void AnalogueInput::setGain(int value)
{
    const auto device = lockDevice();
    if (device && m_gain && m_gain->getAskedValue() != value)
        device->setInt(m_gain, value);
}

void ZephraInput::setZephra(bool value)
{
    // No comparison with the asked value here, so a repeated value is passed on again.
    if (const auto device = lockDevice(); device && m_zephra)
        device->setBool(m_zephra, value);
}

AdatInput::AdatInput(const tinyxml2::XMLElement& element, const std::shared_ptr<Device>& device, std::size_t number)
    : Input(element, device, number)
    , m_port(intAttribute(element, "port").value_or(0))
{
}

namespace {

// Set while one createInput call is running, for the whole process and not per device.
std::atomic<bool> g_creatingInput{false};

} // namespace

std::shared_ptr<Input> createAnalogueInput(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device,
                                           std::size_t number)
{
    if (!element)
        return nullptr;
    // The device must not be null from here on; createInput has tested it before calling.
    std::shared_ptr<AnalogueInput> input = std::make_shared<AnalogueInput>(*element, device, number);
    for (auto* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
    {
        const std::string name = child->Name();
        if (name == cXmlName_Mode)
        {
            input->m_mode = device->addControl<StringProperty>(child);
            input->m_modes = readValueList(child);
        }
        else if (name == cXmlName_Phantom)
        {
            input->m_phantom = device->addControl<BoolProperty>(child);
        }
        else if (name == cXmlName_Phase)
        {
            input->m_phase = device->addControl<BoolProperty>(child);
        }
        else if (name == cXmlName_Hpf)
        {
            input->m_hpf = device->addControl<BoolProperty>(child);
        }
        else if (name == cXmlName_StereoLink)
        {
            input->m_stereoLink = device->addControl<BoolProperty>(child);
        }
        else if (name == cXmlName_LineInputRef)
        {
            input->m_lineInputRef = device->addControl<BoolProperty>(child);
        }
        else if (name == cXmlName_Pad)
        {
            input->m_pad = device->addControl<BoolProperty>(child);
        }
        else if (name == cXmlName_Gain)
        {
            input->m_gain = device->addControl<IntProperty>(child);
        }
        else if (name == cXmlName_Zephra)
        {
            // The class is known only once this child turns up, so the input read so far is copied
            // into the richer type. The copy shares the properties already made, and children that
            // follow are stored in the new object, so the order of the children does not matter.
            auto zephra = std::make_shared<ZephraInput>(*input);
            zephra->m_zephra = device->addControl<BoolProperty>(child);
            input = zephra;
        }
    }
    return input;
}

std::shared_ptr<Input> createInput(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device,
                                   std::size_t number)
{
    // A call that starts while another is running, nested or on another thread, gets null at once
    // instead of waiting.
    if (g_creatingInput.exchange(true))
        return nullptr;
    // Declared only after the flag was won, so a refused call cannot clear the flag of the running
    // one. From here each way out clears it, an early return or an exception included.
    struct ClearFlag
    {
        ~ClearFlag() { g_creatingInput = false; }
    } clearFlag;

    if (!element || !device)
        return nullptr;
    const std::string name = element->Name();
    std::shared_ptr<Input> input;
    // Both S/PDIF connectors share one class. An element of another name gives null before the
    // common properties are made.
    if (name == "analogue")
        input = createAnalogueInput(element, device, number);
    else if (name == "spdif-rca" || name == "spdif-opt")
        input = std::make_shared<SpdifInput>(*element, device, number);
    else if (name == "adat")
        input = std::make_shared<AdatInput>(*element, device, number);
    else if (name == "playback")
        input = std::make_shared<PlaybackInput>(*element, device, number);
    else
        return nullptr;

    input->m_name = textAttribute(*element, "name");
    input->m_stereoName = textAttribute(*element, "stereo-name");
    input->m_nickname = createStringProperty(element->FirstChildElement(cXmlName_Nickname));
    device->registerControl(input->m_nickname);
    input->m_meter = createPodProperty<float>(element->FirstChildElement(cXmlName_Meter), -128.0f);
    device->registerControl(input->m_meter);
    // The meter may be absent. When present it notifies even if a reading equals the last one, so
    // listeners hear each update and not only changes.
    if (input->m_meter)
        input->m_meter->setNotifyAlways(true);
    input->m_available = createPodProperty<bool>(element->FirstChildElement(cXmlName_Available));
    device->registerControl(input->m_available);
    // Both marks count as false when the attribute is missing.
    input->m_supportsTalkback = boolAttribute(*element, "supports-talkback").value_or(false);
    input->m_hidden = boolAttribute(*element, "hidden").value_or(false);
    return input;
}
