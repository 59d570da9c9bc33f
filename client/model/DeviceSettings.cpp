/*
 * Reads the settings section of a device's description into properties and value lists, and turns
 * the user's choices into changes made through the device. Creation builds the properties with the
 * device's addControl, and the setters later pass those same objects back to it. An item the
 * description leaves out is tolerated: each setter tests its property first and does nothing
 * without it, or once the device is gone.
 */
#include "client/model/DeviceSettings.h"

#include "client/model/Device.h"

#include "common/ControlItemNames.h"

#include <tinyxml2.h>

#include <algorithm>

namespace {

const tinyxml2::XMLElement* child(const tinyxml2::XMLElement* element, const char* name)
{
    // Accepts a null parent, so the three talkback lookups below need no check of their own when
    // the talkback section is missing.
    return element ? element->FirstChildElement(name) : nullptr;
}

bool isListed(const std::vector<std::string>& values, const std::string& text)
{
    return std::find(values.begin(), values.end(), text) != values.end();
}

} // namespace

std::shared_ptr<Settings> Settings::create(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device)
{
    if (!element || !device)
        return nullptr;
    auto settings = std::make_shared<Settings>();
    // Held weakly, because the device itself owns its Settings; a shared pointer back would keep
    // both alive for ever.
    settings->m_device = device;
    const auto* meterSource = element->FirstChildElement(cXmlName_MeterSource);
    settings->m_meterSource = device->addControl<StringProperty>(meterSource);
    settings->m_meterSources = readValueList(meterSource);
    if (const auto* spdif = element->FirstChildElement("spdif-mode"))
    {
        // The modes and the current value sit in a nested element, while the display name is an
        // attribute of the outer one. Without the nested element the name stays empty too.
        if (const auto* mode = spdif->FirstChildElement(cXmlName_Mode))
        {
            settings->m_spdifMode = device->addControl<StringProperty>(mode);
            settings->m_spdifModes = readValueList(mode);
            settings->m_spdifName = textAttribute(*spdif, "name");
        }
    }
    const auto* talkback = element->FirstChildElement(cXmlName_Talkback);
    settings->m_talkbackInputSource = device->addControl<StringProperty>(child(talkback, "talkback-input-source"));
    settings->m_sourceAttenuation = device->addControl<IntProperty>(child(talkback, "source-attenuation"));
    settings->m_talkbackAvailable = device->addControl<BoolProperty>(child(talkback, "talkback-available"));
    settings->m_phantomPersistence =
        device->addControl<BoolProperty>(element->FirstChildElement(cXmlName_PhantomPersistence));
    return settings;
}

void Settings::setMeterSource(const std::string& source)
{
    const auto device = m_device.lock();
    // A choice equal to the asked value, or missing from the list read at creation, is dropped
    // without notice.
    if (device && m_meterSource && source != m_meterSource->getAskedValue() && isListed(m_meterSources, source))
        device->setString(m_meterSource, source);
}

void Settings::setSpdifMode(const std::string& mode)
{
    const auto device = m_device.lock();
    if (device && m_spdifMode && mode != m_spdifMode->getAskedValue() && isListed(m_spdifModes, mode))
        device->setString(m_spdifMode, mode);
}

std::string Settings::getSpdifModeValue() const
{
    return m_spdifMode ? m_spdifMode->getValue() : std::string();
}

bool Settings::hasMeterSource() const
{
    // With fewer than two sources there is nothing to choose between, so the property alone is not
    // enough.
    return m_meterSource && m_meterSources.size() >= 2;
}

void Settings::setPhantomPersistence(bool value)
{
    if (const auto device = m_device.lock(); device && m_phantomPersistence)
        device->setBool(m_phantomPersistence, value);
}

bool Settings::hasTalkback() const
{
    // Talkback counts as present only when source, attenuation and availability were all
    // described.
    return m_talkbackInputSource && m_sourceAttenuation && m_talkbackAvailable;
}

std::vector<std::shared_ptr<Input>> Settings::getTalkbackInputs() const
{
    const auto device = m_device.lock();
    return device ? device->getTalkbackInputs() : std::vector<std::shared_ptr<Input>>{};
}

void Settings::setTalkbackInputSource(int inputId)
{
    const auto device = m_device.lock();
    if (!device || !m_talkbackInputSource)
        return;
    // The property holds a name, not an id, so the id is looked up among the device's talkback
    // inputs and the name of the match is sent. An unknown id sends nothing.
    for (const auto& input : device->getTalkbackInputs())
    {
        if (input->getId() == inputId)
            device->setString(m_talkbackInputSource, input->getName());
    }
}

void Settings::setSourceAttenuation(int value)
{
    if (const auto device = m_device.lock(); device && m_sourceAttenuation)
        device->setInt(m_sourceAttenuation, value);
}
