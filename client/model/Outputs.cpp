/*
 * Builds an output from its XML element, resolves what feeds it and which front-panel group it
 * belongs to, and sends user changes to the device. Sources and groups are stored as numbers and
 * looked up on every call, so the answers follow the current values. With the device gone, lookups
 * give empty results. Most setters go through sendIfDifferent; the nickname and assign paths make
 * their own checks.
 */
#include "client/model/Outputs.h"

#include "client/model/Device.h"
#include "client/model/HardwareControls.h"
#include "client/model/Monitoring.h"
#include "client/model/SendIfDifferent.h"

#include "common/ControlItemNames.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>

namespace {

// Maps the element's tag to a type by exact, case-sensitive match; an unknown tag becomes
// OutputOther instead of failing.
OutputType outputTypeOf(const char* name)
{
    const std::string_view text(name);
    if (text == "analogue")
        return OutputAnalogue;
    if (text == "spdif-rca")
        return OutputSpdifRca;
    if (text == "adat")
        return OutputAdat;
    if (text == "loopback")
        return OutputLoopback;
    if (text == "spdif-opt")
        return OutputSpdifOptical;
    return OutputOther;
}

} // namespace

std::shared_ptr<Output> Output::create(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device,
                                       std::size_t number)
{
    if (!element || !device)
        return nullptr;
    auto output = std::make_shared<Output>();
    output->m_device = device;
    output->m_number = number;
    output->m_type = outputTypeOf(element->Name());
    output->m_name = textAttribute(*element, "name");
    output->m_stereoName = textAttribute(*element, "stereo-name");
    output->m_meter = device->addControl<FloatProperty>(element->FirstChildElement(cXmlName_Meter), -128.0f);
    // Steady levels must be announced as well, because the meter displays fall back between
    // reports.
    if (output->m_meter)
        output->m_meter->setNotifyAlways(true);
    output->m_monitorGroup = device->addControl<IntProperty>(element->FirstChildElement("monitor-group"));
    // -128 dB is off, where the server starts an output's level and what its
    // full bundle means by leaving the level out.
    output->m_gain = device->addControl<FloatProperty>(element->FirstChildElement(cXmlName_Gain), -128.0f);
    output->m_mute = device->addControl<BoolProperty>(element->FirstChildElement(cXmlName_Mute));
    output->m_dim = device->addControl<BoolProperty>(element->FirstChildElement(cXmlName_Dim));
    output->m_source = device->addControl<IntProperty>(element->FirstChildElement(cXmlName_Source));
    // The mixer derives its free-mix flag from the outputs' sources. The device must already have
    // its mixer when outputs are created, otherwise changes of this source would not reach
    // Mixer::controlChanged.
    if (output->m_source && device->getMixer())
        output->m_source->addListener(device->getMixer().get());
    output->m_stereo = device->addControl<BoolProperty>(element->FirstChildElement(cXmlName_Stereo));
    output->m_available = device->addControl<BoolProperty>(element->FirstChildElement(cXmlName_Available));
    output->m_nickname = createStringProperty(element->FirstChildElement(cXmlName_Nickname));
    device->registerControl(output->m_nickname);
    output->m_hardwareControl = device->addControl<BoolProperty>(element->FirstChildElement(cXmlName_HardwareControl));
    output->m_lineOutputRef = device->addControl<BoolProperty>(element->FirstChildElement(cXmlName_LineOutputRef));
    // 0 means no headphone, which getHeadphone turns into an empty optional.
    output->m_headphone = intAttribute(*element, "headphone").value_or(0);
    // Without the attribute the output belongs to group 0, the first one; a negative number means
    // no group.
    output->m_hardwareControls = intAttribute(*element, "hardware-controls").value_or(0);
    output->m_independent = boolAttribute(*element, "independent").value_or(false);
    output->m_assignMix = device->addControl<BoolProperty>(element->FirstChildElement(cXmlName_AssignMix));
    output->m_assignTalkbackMix =
        device->addControl<BoolProperty>(element->FirstChildElement(cXmlName_AssignTalkbackMix));
    return output;
}

std::string Output::getNicknameValue() const
{
    return m_nickname ? m_nickname->getValue() : std::string();
}

// True only when the source id currently resolves to a mix; an unknown id and a device input both
// give false.
bool Output::isSourcedFromMix() const
{
    const auto device = m_device.lock();
    if (!device || !m_source)
        return false;
    return dynamic_cast<Mix*>(device->findControl(m_source->getValue()).get()) != nullptr;
}

std::string Output::getSourceName() const
{
    const auto device = m_device.lock();
    if (!device)
        return {};
    // Without a source property the lookup uses id 0, as Mixer::controlChanged does.
    const auto control = device->findControl(m_source ? m_source->getValue() : 0);
    // The stereo flag is this output's own, not the input's: a stereo output shows the input's
    // pair name.
    if (const auto* input = dynamic_cast<const Input*>(control.get()))
        return (m_stereo && m_stereo->getValue()) ? input->getStereoName() : input->getName();
    // Every mix gets the same label whatever its own name; only its talkback flag changes the
    // text.
    if (const auto* mix = dynamic_cast<const Mix*>(control.get()))
        return (mix->getTalkback() && mix->getTalkback()->getValue()) ? "Custom Mix + Talkback" : "Custom Mix";
    return {};
}

Output* Output::getStereoPartner() const
{
    const auto device = m_device.lock();
    if (!device)
        return nullptr;
    // Outputs pair by position like mixes: 6 gives 7 and 7 gives 6.
    const std::size_t partner = (m_number % 2 == 0) ? m_number + 1 : m_number - 1;
    return device->getOutput(partner);
}

HardwareControls* Output::getHardwareControls() const
{
    const auto device = m_device.lock();
    // The sign is tested before the cast below, since -1 would turn into a huge unsigned index.
    if (!device || !device->getMonitoring() || m_hardwareControls < 0)
        return nullptr;
    return device->getMonitoring()->getHardwareControls(static_cast<std::size_t>(m_hardwareControls));
}

bool Output::isHardwareControlled() const
{
    // The flag alone is not enough: it counts only when the group it refers to exists.
    return m_hardwareControl && m_hardwareControl->getValue() && getHardwareControls() != nullptr;
}

std::optional<int> Output::getHeadphone() const
{
    return m_headphone != 0 ? std::optional<int>(m_headphone) : std::nullopt;
}

void Output::setSource(int source)
{
    sendIfDifferent(m_device, m_source, source);
}

void Output::setGain(float db)
{
    sendIfDifferent(m_device, m_gain, db);
}

void Output::setMute(bool value)
{
    sendIfDifferent(m_device, m_mute, value);
}

void Output::setDim(bool value)
{
    sendIfDifferent(m_device, m_dim, value);
}

void Output::setStereo(bool value)
{
    sendIfDifferent(m_device, m_stereo, value);
}

void Output::setLineOutputRef(bool value)
{
    sendIfDifferent(m_device, m_lineOutputRef, value);
}

void Output::setNickname(const std::string& text)
{
    const auto device = m_device.lock();
    // The limit counts bytes, not characters: 11 plain letters pass, while a UTF-8 letter such as
    // "é" uses two. Longer text is dropped whole, not shortened, and an unchanged name is not
    // sent.
    if (device && m_nickname && text.size() <= 11 && text != m_nickname->getAskedValue())
        device->setString(m_nickname, text);
}

// Kind 0 triggers the mix assignment and kind 1 the one with talkback; any other kind does
// nothing.
void Output::assign(int kind)
{
    const auto device = m_device.lock();
    if (!device)
        return;
    // Mixing members with nullptr makes the conditional yield a temporary shared pointer; binding
    // it to a const reference keeps it alive to the end of the function.
    const auto& property = kind == 0 ? m_assignMix : (kind == 1 ? m_assignTalkbackMix : nullptr);
    // Sends true on every call without comparing, so the same assignment can be requested
    // repeatedly.
    if (property)
        device->setBool(property, true);
}
