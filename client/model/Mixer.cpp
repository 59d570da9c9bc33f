/*
 * Builds the mixer's inputs and mixes from XML, sends the add and remove commands, and works out
 * whether a stereo pair of mixes is still unused. The commands only write to the device; the lists
 * here are filled once, in create. The free-mix flag is recomputed each time controlChanged is
 * called, which Output::create arranges by adding the mixer as listener to the output's source.
 */
#include "client/model/Mixer.h"

#include "client/model/Device.h"

#include "common/ControlItemNames.h"

#include <tinyxml2.h>

#include <set>

std::shared_ptr<Mixer> Mixer::create(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device)
{
    if (!element || !device)
        return nullptr;
    auto mixer = std::make_shared<Mixer>();
    mixer->m_device = device;
    // Made here and not registered, because the flag is derived locally. It stays false until
    // controlChanged first finds a free pair.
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
        // Every answer to an add or a remove carries the free inputs, also
        // one to a refused add that changed nothing: its listeners hear each.
        if (mixer->m_freeInputs)
            mixer->m_freeInputs->setNotifyAlways(true);
        // Commands: written, never read back, so not registered.
        mixer->m_addInput = createPodProperty<int>(inputs->FirstChildElement(cXmlName_AddInput), -1);
        mixer->m_addStereoInput = createPodProperty<int>(inputs->FirstChildElement(cXmlName_AddStereoInput), -1);
        mixer->m_removeInput = createPodProperty<int>(inputs->FirstChildElement(cXmlName_RemoveInput), -1);
    }
    if (const auto* mixes = element->FirstChildElement("mixes"))
    {
        std::size_t count = 0;
        // The count runs in step with m_mixes, so a mix's number is also its index there;
        // Mix::getStereoPartner depends on that.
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

// Returns the first mixer input whose source value equals the control's id, or null. The pointer
// is borrowed from m_inputs.
MixerInput* Mixer::findInputForSource(const Control* source) const
{
    if (!source)
        return nullptr;
    for (const auto& input : m_inputs)
    {
        const int value = input->getSource() ? input->getSource()->getValue() : -1;
        // The property is tested again because -1 stands in for a missing one and must not match a
        // control whose id is -1.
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
    // A set, so several outputs playing the same mix count once.
    std::set<int> used;
    for (const auto& output : device->getOutputs())
    {
        const int source = output->getSource() ? output->getSource()->getValue() : 0;
        // The cast gives null both for an empty lookup and for a control of another kind, so
        // outputs fed directly by an input are passed over.
        const auto* mix = dynamic_cast<const Mix*>(device->findControl(source).get());
        // A stereo pair is counted by its even mix alone: an output fed by mix 3 adds nothing, one
        // fed by mix 2 does.
        if (mix && mix->getNumber() % 2 == 0)
            used.insert(source);
    }
    // Ten mixes make five pairs: four distinct even mixes in use leave one free, five leave none.
    const bool free = used.size() < m_mixes.size() / 2;
    if (free == m_freeMix->getValue())
        return;
    // The value is written before the notification so that listeners read the new state.
    m_freeMix->setValue(free);
    m_freeMix->notifyListeners();
}
