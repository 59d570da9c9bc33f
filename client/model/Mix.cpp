/*
 * Builds a mix from its XML element and answers two questions about it later: which mix is its
 * stereo neighbour, and what its settings are right now. Creation puts the mix's properties on the
 * device, while both answers go through a weak reference to the mixer. A mix that outlives its
 * mixer therefore returns no partner, and a copy that holds the talkback flag alone.
 */
#include "client/model/Mix.h"

#include "client/model/Device.h"
#include "client/model/Mixer.h"

#include "common/ControlItemNames.h"

#include <tinyxml2.h>

#include <cmath>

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
    // Element order matters here: copySettings matches these inputs to the mixer's by position.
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
    // Mixes pair up as 0 with 1, 2 with 3 and so on: number 4 gives 5, number 5 gives 4. When an
    // even mix is the last one, the index lies past the end and getMix returns null.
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
    // Stops at the shorter list, so a mixer input without a counterpart in this mix gets no entry.
    for (std::size_t i = 0; i < mixerInputs.size() && i < m_inputs.size(); ++i)
    {
        MixSettings::Entry entry;
        const auto& source = mixerInputs[i]->getSource();
        const auto& stereo = mixerInputs[i]->getStereo();
        const auto& input = *m_inputs[i];
        entry.sourceId = source ? source->getValue() : -1;
        entry.stereo = stereo && stereo->getValue();
        entry.gain = input.getGain() ? input.getGain()->getValue() : -128.0f;
        // Pan is kept as a whole number, halves rounded away from zero: 12.5 becomes 13, -12.5
        // becomes -13.
        entry.pan = input.getPan() ? static_cast<int>(std::lround(input.getPan()->getValue())) : 0;
        entry.mute = input.getMute() && input.getMute()->getValue();
        entry.solo = input.getSolo() && input.getSolo()->getValue();
        settings.entries.push_back(entry);
    }
    return settings;
}
