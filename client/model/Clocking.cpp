/*
 * Builds a device's clocking from its XML element and sends changes of sample rate and clock
 * source through the device. create registers the controls with the device and reads the allowed
 * values once; the setters check a text against those lists before passing it on.
 */
#include "client/model/Clocking.h"

#include "client/model/Device.h"

#include "common/ControlItemNames.h"

#include <tinyxml2.h>

#include <algorithm>

namespace {

bool isListed(const std::vector<std::string>& values, const std::string& text)
{
    return std::find(values.begin(), values.end(), text) != values.end();
}

} // namespace

std::shared_ptr<Clocking> Clocking::create(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device)
{
    if (!element || !device)
        return nullptr;
    auto clocking = std::make_shared<Clocking>();
    clocking->m_device = device;
    // The one element gives both the property and, through its children, the allowed values.
    // Without it the property is null and the list empty, so setSampleRate sends nothing.
    const auto* sampleRate = element->FirstChildElement(cXmlName_SampleRate);
    clocking->m_sampleRate = createStringProperty(sampleRate);
    device->registerControl(clocking->m_sampleRate);
    clocking->m_sampleRates = readValueList(sampleRate);
    clocking->m_locked = createPodProperty<bool>(element->FirstChildElement(cXmlName_Locked));
    device->registerControl(clocking->m_locked);
    const auto* clockSource = element->FirstChildElement(cXmlName_ClockSource);
    clocking->m_clockSource = createStringProperty(clockSource);
    device->registerControl(clocking->m_clockSource);
    clocking->m_clockSources = readValueList(clockSource);
    return clocking;
}

void Clocking::setSampleRate(const std::string& rate)
{
    const auto device = m_device.lock();
    // The device is held weakly and may be gone by now; then the call does nothing.
    if (device && m_sampleRate && isListed(m_sampleRates, rate))
        device->setString(m_sampleRate, rate);
}

void Clocking::setClockSource(const std::string& source)
{
    const auto device = m_device.lock();
    if (device && m_clockSource && isListed(m_clockSources, source))
        device->setString(m_clockSource, source);
}

std::string Clocking::getSampleRateValue() const
{
    // An absent control reads as an empty text.
    return m_sampleRate ? m_sampleRate->getValue() : std::string();
}

std::string Clocking::getClockSourceValue() const
{
    return m_clockSource ? m_clockSource->getValue() : std::string();
}
