/*
 * Makes one mixer channel from its element and resolves its source number to a device input. The
 * properties are put on the device here, but the channel itself is registered by Mixer::create.
 */
#include "client/model/MixerInput.h"

#include "client/model/Device.h"

#include "common/ControlItemNames.h"

#include <tinyxml2.h>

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
    // Null when the id belongs to nothing or to a control that is not an Input. The raw pointer
    // owns nothing, so it must not be kept beyond the input's lifetime.
    return dynamic_cast<Input*>(device->findControl(m_source->getValue()).get());
}
