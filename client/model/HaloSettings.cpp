/*
 * Reads the halo section of a device's description and passes the user's colour, pattern and
 * preview choices on to the device as strings or flags. The colours on offer are a plain list read
 * once at creation; the rest are properties made through the device. Text crosses between JUCE
 * strings and the UTF-8 standard strings of the model in both directions.
 */
#include "client/model/HaloSettings.h"

#include "client/model/Device.h"

#include "common/ControlItemNames.h"

#include <tinyxml2.h>

#include <algorithm>

std::shared_ptr<HaloSettings> HaloSettings::create(const tinyxml2::XMLElement* element,
                                                   const std::shared_ptr<Device>& device)
{
    if (!element || !device)
        return nullptr;
    auto halo = std::make_shared<HaloSettings>();
    halo->m_device = device;
    halo->m_goodMeterColour = device->addControl<StringProperty>(element->FirstChildElement(cXmlName_GoodMeterColour));
    halo->m_preClipMeterColour =
        device->addControl<StringProperty>(element->FirstChildElement(cXmlName_PreClipMeterColour));
    halo->m_clippingMeterColour =
        device->addControl<StringProperty>(element->FirstChildElement(cXmlName_ClippingMeterColour));
    halo->m_availableColours = readValueList(element->FirstChildElement("available-colours"));
    halo->m_halos = device->addControl<StringProperty>(element->FirstChildElement(cXmlName_Halos));
    halo->m_enablePreviewMode =
        device->addControl<BoolProperty>(element->FirstChildElement(cXmlName_EnablePreviewMode));
    return halo;
}

bool HaloSettings::isSupported() const
{
    // The halo pattern and the preview mode are not asked for here; their setters test their own
    // property besides this. One available colour is not enough, as it leaves no choice.
    return m_goodMeterColour && m_preClipMeterColour && m_clippingMeterColour && m_availableColours.size() >= 2;
}

juce::StringArray HaloSettings::getAvailableColours() const
{
    juce::StringArray colours;
    // Decoded explicitly as UTF-8, because JUCE's plain constructor from a char pointer expects
    // ASCII only.
    for (const auto& colour : m_availableColours)
        colours.add(juce::String::fromUTF8(colour.c_str()));
    return colours;
}

void HaloSettings::setColour(const juce::String& role, const juce::String& colour)
{
    const auto device = m_device.lock();
    if (!device)
        return;
    // Stays null for an unknown role as well as for a colour the device did not describe, so the
    // single test below covers both.
    std::shared_ptr<StringProperty> property;
    if (role == "Good")
        property = m_goodMeterColour;
    else if (role == "Pre-clip")
        property = m_preClipMeterColour;
    else if (role == "Clip")
        property = m_clippingMeterColour;
    if (property)
        device->setString(property, colour.toStdString());
}

void HaloSettings::setHalos(const juce::String& halos)
{
    if (const auto device = m_device.lock(); device && m_halos && isSupported())
        device->setString(m_halos, halos.toStdString());
}

void HaloSettings::setEnablePreviewMode(bool value)
{
    if (const auto device = m_device.lock(); device && m_enablePreviewMode && isSupported())
        device->setBool(m_enablePreviewMode, value);
}
