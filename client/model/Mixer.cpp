#include "client/model/Mixer.h"

#include "client/model/Device.h"

#include "common/ControlItemNames.h"

#include <tinyxml2.h>

#include <cmath>
#include <set>

namespace {

} // namespace

MixerInput::MixerInput(const tinyxml2::XMLElement& element, const std::shared_ptr<Device>& device)
    : Control(element)
    , m_device(device)
{
}

std::shared_ptr<MixerInput> MixerInput::create(const tinyxml2::XMLElement* element,
                                               const std::shared_ptr<Device>& device)
{
    if (!element || !device)
        return nullptr;
    auto input = std::make_shared<MixerInput>(*element, device);
    input->m_source = device->addControl<IntProperty>(element->FirstChildElement(cXmlName_Source));
    input->m_stereo = device->addControl<BoolProperty>(element->FirstChildElement(cXmlName_Stereo));
    input->m_available = device->addControl<BoolProperty>(element->FirstChildElement(cXmlName_Available));
    return input;
}

Input* MixerInput::getSourceInput() const
{
    const auto device = m_device.lock();
    if (!device || !m_source)
        return nullptr;
    return dynamic_cast<Input*>(device->findControl(m_source->getValue()).get());
}

std::shared_ptr<MixInput> MixInput::create(const tinyxml2::XMLElement& element, const std::shared_ptr<Device>& device)
{
    auto input = std::make_shared<MixInput>();
    input->m_device = device;
    input->m_gain = device->addControl<FloatProperty>(element.FirstChildElement(cXmlName_Gain), -128.0f);
    input->m_pan = device->addControl<FloatProperty>(element.FirstChildElement(cXmlName_Pan), 0.0f);
    input->m_solo = device->addControl<BoolProperty>(element.FirstChildElement(cXmlName_Solo));
    input->m_mute = device->addControl<BoolProperty>(element.FirstChildElement(cXmlName_Mute));
    return input;
}

void MixInput::setGain(float db)
{
    if (const auto device = m_device.lock(); device && m_gain)
        device->setFloat(m_gain, db);
}

void MixInput::setPan(float pan)
{
    if (const auto device = m_device.lock(); device && m_pan)
        device->setFloat(m_pan, pan);
}

void MixInput::setMute(bool value)
{
    if (const auto device = m_device.lock(); device && m_mute)
        device->setBool(m_mute, value);
}

void MixInput::setSolo(bool value)
{
    if (const auto device = m_device.lock(); device && m_solo)
        device->setBool(m_solo, value);
}

Mix::Mix(const tinyxml2::XMLElement& element, std::size_t number, const std::weak_ptr<Mixer>& mixer)
    : Control(element)
    , m_mixer(mixer)
    , m_number(number)
{
}

std::shared_ptr<Mix> Mix::create(const tinyxml2::XMLElement* element, std::size_t number,
                                 const std::shared_ptr<Device>& device, const std::weak_ptr<Mixer>& mixer)
{
    if (!element || !device)
        return nullptr;
    auto mix = std::make_shared<Mix>(*element, number, mixer);
    for (auto* input = element->FirstChildElement("input"); input; input = input->NextSiblingElement("input"))
        mix->m_inputs.push_back(MixInput::create(*input, device));
    mix->m_name = textAttribute(*element, "name");
    mix->m_stereoName = textAttribute(*element, "stereo-name");
    mix->m_available = device->addControl<BoolProperty>(element->FirstChildElement(cXmlName_Available));
    mix->m_meter = device->addControl<FloatProperty>(element->FirstChildElement(cXmlName_Meter), -128.0f);
    // Every meter report is announced, a steady level too, as for inputs
    // and outputs: the meters that show it fall back between reports.
    if (mix->m_meter)
        mix->m_meter->setNotifyAlways(true);
    mix->m_talkback = device->addControl<BoolProperty>(element->FirstChildElement(cXmlName_Talkback));
    return mix;
}

Mix* Mix::getStereoPartner() const
{
    const auto mixer = m_mixer.lock();
    if (!mixer)
        return nullptr;
    const std::size_t partner = (m_number % 2 == 0) ? m_number + 1 : m_number - 1;
    return mixer->getMix(partner);
}

MixSettings Mix::copySettings() const
{
    MixSettings settings;
    settings.talkback = m_talkback && m_talkback->getValue();
    const auto mixer = m_mixer.lock();
    if (!mixer)
        return settings;
    const auto mixerInputs = mixer->getInputs();
    for (std::size_t i = 0; i < mixerInputs.size() && i < m_inputs.size(); ++i)
    {
        MixSettings::Entry entry;
        const auto& source = mixerInputs[i]->getSource();
        const auto& stereo = mixerInputs[i]->getStereo();
        const auto& input = *m_inputs[i];
        entry.sourceId = source ? source->getValue() : -1;
        entry.stereo = stereo && stereo->getValue();
        entry.gain = input.getGain() ? input.getGain()->getValue() : -128.0f;
        entry.pan = input.getPan() ? static_cast<int>(std::lround(input.getPan()->getValue())) : 0;
        entry.mute = input.getMute() && input.getMute()->getValue();
        entry.solo = input.getSolo() && input.getSolo()->getValue();
        settings.entries.push_back(entry);
    }
    return settings;
}

std::shared_ptr<Mixer> Mixer::create(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device)
{
    if (!element || !device)
        return nullptr;
    auto mixer = std::make_shared<Mixer>();
    mixer->m_device = device;
    mixer->m_freeMix = std::make_shared<BoolProperty>(-1, false);
    if (const auto* inputs = element->FirstChildElement("inputs"))
    {
        for (auto* input = inputs->FirstChildElement("input"); input; input = input->NextSiblingElement("input"))
        {
            if (auto mixerInput = MixerInput::create(input, device))
            {
                mixer->m_inputs.push_back(mixerInput);
                device->registerControl(mixerInput);
            }
        }
        mixer->m_freeInputs = device->addControl<IntProperty>(inputs->FirstChildElement(cXmlName_FreeInputs));
        // Commands: written, never read back, so not registered.
        mixer->m_addInput = createPodProperty<int>(inputs->FirstChildElement(cXmlName_AddInput), -1);
        mixer->m_addStereoInput = createPodProperty<int>(inputs->FirstChildElement(cXmlName_AddStereoInput), -1);
        mixer->m_removeInput = createPodProperty<int>(inputs->FirstChildElement(cXmlName_RemoveInput), -1);
    }
    if (const auto* mixes = element->FirstChildElement("mixes"))
    {
        std::size_t count = 0;
        for (auto* mix = mixes->FirstChildElement("mix"); mix; mix = mix->NextSiblingElement("mix"), ++count)
        {
            if (auto made = Mix::create(mix, count, device, mixer))
            {
                mixer->m_mixes.push_back(made);
                device->registerControl(made);
            }
        }
    }
    mixer->m_available = device->addControl<BoolProperty>(element->FirstChildElement(cXmlName_Available), true);
    return mixer;
}

Mix* Mixer::getMix(std::size_t index) const
{
    return index < m_mixes.size() ? m_mixes[index].get() : nullptr;
}

int Mixer::getFreeInputsValue() const
{
    return m_freeInputs ? m_freeInputs->getValue() : 0;
}

MixerInput* Mixer::findInputForSource(const Control* source) const
{
    if (!source)
        return nullptr;
    for (const auto& input : m_inputs)
    {
        const int value = input->getSource() ? input->getSource()->getValue() : -1;
        if (input->getSource() && value == source->getId())
            return input.get();
    }
    return nullptr;
}

void Mixer::sendInt(const std::shared_ptr<IntProperty>& property, int value)
{
    if (const auto device = m_device.lock(); device && property)
        device->setInt(property, value);
}

void Mixer::addInput(int sourceId)
{
    sendInt(m_addInput, sourceId);
}

void Mixer::addStereoInput(int sourceId)
{
    sendInt(m_addStereoInput, sourceId);
}

void Mixer::removeInput(int sourceId)
{
    sendInt(m_removeInput, sourceId);
}

void Mixer::controlChanged(Control*)
{
    const auto device = m_device.lock();
    if (!device)
        return;
    std::set<int> used;
    for (const auto& output : device->getOutputs())
    {
        const int source = output->getSource() ? output->getSource()->getValue() : 0;
        const auto* mix = dynamic_cast<const Mix*>(device->findControl(source).get());
        if (mix && mix->getNumber() % 2 == 0)
            used.insert(source);
    }
    const bool free = used.size() < m_mixes.size() / 2;
    if (free == m_freeMix->getValue())
        return;
    m_freeMix->setValue(free);
    m_freeMix->notifyListeners();
}
