/*
 * Builds one control group from its element in the device's description and routes its switch
 * changes to the device. Switches and gain become properties made through the device, while the
 * exclusive mark and the gain range are plain values read once from attributes. The four switch
 * setters share one path.
 */
#include "client/model/HardwareControls.h"

#include "client/model/Device.h"
#include "client/model/SendIfDifferent.h"

#include "common/ControlItemNames.h"

#include <tinyxml2.h>

#include <cstdio>

namespace {

float floatAttribute(const tinyxml2::XMLElement& element, const char* name, float fallback)
{
    float value = fallback;
    const char* text = element.Attribute(name);
    // Takes the number at the start of the text, so "-12.5 dB" gives -12.5, while a missing
    // attribute or text without a leading number gives the fallback.
    if (!text || std::sscanf(text, "%f", &value) != 1)
        return fallback;
    return value;
}

} // namespace

std::shared_ptr<HardwareControls> HardwareControls::create(const tinyxml2::XMLElement& element,
                                                           const std::shared_ptr<Device>& device, std::size_t index)
{
    // The device must not be null here; it is used at once without a test.
    auto group = std::make_shared<HardwareControls>();
    group->m_device = device;
    group->m_index = index;
    group->m_dim = device->addControl<BoolProperty>(element.FirstChildElement(cXmlName_Dim));
    group->m_mute = device->addControl<BoolProperty>(element.FirstChildElement(cXmlName_Mute));
    group->m_gain = device->addControl<FloatProperty>(element.FirstChildElement(cXmlName_Gain), -128.0f);
    group->m_altEnable = device->addControl<BoolProperty>(element.FirstChildElement(cXmlName_AltEnable));
    group->m_alt = device->addControl<BoolProperty>(element.FirstChildElement(cXmlName_Alt));
    group->m_exclusive = boolAttribute(element, "exclusive").value_or(false);
    group->m_minGain = floatAttribute(element, "min-gain", -128.0f);
    group->m_maxGain = floatAttribute(element, "max-gain", 0.0f);
    return group;
}

void HardwareControls::setFlag(const std::shared_ptr<BoolProperty>& property, bool value)
{
    // Neither the device nor the property is checked in this class; both go to the helper as they
    // are.
    sendIfDifferent(m_device, property, value);
}

void HardwareControls::setDim(bool value)
{
    setFlag(m_dim, value);
}

void HardwareControls::setMute(bool value)
{
    setFlag(m_mute, value);
}

void HardwareControls::setAltEnable(bool value)
{
    setFlag(m_altEnable, value);
}

void HardwareControls::setAlt(bool value)
{
    setFlag(m_alt, value);
}
