/*
 * Reads the four settings of one mix input from its element, puts them on the device and forwards
 * user changes to it. Each setter does nothing when the device is gone or the setting's property
 * is empty. No setter compares with the current value, so an equal one is handed on too.
 */
#include "client/model/MixInput.h"

#include "client/model/Device.h"

#include "common/ControlItemNames.h"

#include <tinyxml2.h>

std::shared_ptr<MixInput> MixInput::create(const tinyxml2::XMLElement& element, const std::shared_ptr<Device>& device)
{
    auto input = std::make_shared<MixInput>();
    input->m_device = device;
    // Starts at -128 dB, the same level Mix::copySettings records for an input without a gain.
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
