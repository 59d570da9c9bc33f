/*
 * Holds a channel's pins, meter reading and availability, and reports changes of the last two to
 * the clients. A change marks the item and then the element, and a later Update writes the marked
 * items to the stream. Band changes and the enabled switch both end in RecomputeAvailability.
 */
#include "server/model/features/InputOutputBase.h"

#include "common/Logging.h"

RoutingPin::RoutingPin(XmlElement* parent, int32_t index) : XmlElement(parent), m_index(index) {}

void RoutingPin::SetMeter(float level)
{
    if (level < kMeterFloor)
        level = kMeterFloor;
    // Silence after silence is not reported: -130 dB is raised to -128 first, so it equals a meter
    // already at the floor.
    if (level == kMeterFloor && m_meter.Value() == kMeterFloor)
        return;
    // The previous reading has not been reported yet: this one is dropped.
    if (m_meter.IsDirty())
        return;
    m_meter.Assign(level);
    m_meter.SetDirty();
    MarkChanged();
}

InputOutputBase::InputOutputBase(XmlElement* parent, int32_t index) : RoutingPin(parent, index) {}

bool InputOutputBase::IsAvailable() const
{
    if (!m_pinPresent || !m_enabled)
        return false;
    if (InterfaceType() == InterfaceTypeDante)
        return m_danteAvailable && m_danteAvailable();
    return true;
}

void InputOutputBase::RecomputeAvailability()
{
    // The second test catches a mark set earlier, so that the element is queued even when the
    // value did not change this time.
    if (m_available.SetAndMark(IsAvailable()) || m_available.IsDirty())
    {
        if (!IsDirty())
            MarkChanged();
    }
}

void InputOutputBase::UpdateAvailability(uint32_t band)
{
    // The pin starts out as absent, so the first band that has one makes an enabled channel
    // available without a special case.
    const bool present = Pin(band) != 0;
    if (present == m_pinPresent)
        return;
    m_pinPresent = present;
    RecomputeAvailability();
}

void InputOutputBase::SetEnabled(bool enabled)
{
    m_enabled = enabled;
    RecomputeAvailability();
}

bool RoutingPin::ReadPinAttribute(XmlAttribute* attribute, bool& hasPin)
{
    // Attributes apply in document order: pin 5, pin-m 7, pin-h 9 gives 5, 7, 9, but a "pin"
    // placed last would set all three bands again.
    if (attributeNameIs(attribute, "pin"))
    {
        const uint32_t pin = attributeAsUint(attribute);
        for (uint32_t band = 0; band < 3; ++band)
            SetPin(band, pin);
        hasPin = true;
    }
    else if (attributeNameIs(attribute, "pin-m"))
    {
        const uint32_t pin = attributeAsUint(attribute);
        SetPin(1, pin);
        SetPin(2, pin);
    }
    else if (attributeNameIs(attribute, "pin-h"))
        SetPin(2, attributeAsUint(attribute));
    else
        return false;
    return true;
}

void InputOutputBase::ReadDeviceXml(XmlNode* node)
{
    bool hasPin = false;
    forEachAttribute(node, [&](XmlAttribute* attribute) {
        if (attributeNameIs(attribute, "name"))
            m_name = attributeValue(attribute);
        else if (attributeNameIs(attribute, "stereo-name"))
            m_stereoName = attributeValue(attribute);
        else
            ReadPinAttribute(attribute, hasPin);
    });
    // "pin-m" or "pin-h" alone is not enough, as the low band would have no number.
    if (!hasPin)
        LogAndThrow(BeginError() << "Missing pin='xx' attribute");
}

void InputOutputBase::RegisterItems(ItemList& items)
{
    m_available.RegisterItem(items);
    Meter().RegisterItem(items);
}

void InputOutputBase::WriteAttributes(std::ostream& stream) const
{
    writeXmlAttribute(stream, "name", m_name);
    writeXmlAttribute(stream, "stereo-name", m_stereoName);
}

bool InputOutputBase::WriteChildren(std::ostream& stream) const
{
    m_available.WriteDescription(stream);
    Meter().WriteDescription(stream);
    return true;
}

void InputOutputBase::WriteValues(std::ostream& stream)
{
    if (m_available.Value())
        m_available.WriteValue(stream);
    Meter().WriteValue(stream);
}

void InputOutputBase::WriteToHardware(HardwareDevice&)
{
    // Nothing here has a device field; the pass only drops the marks.
    m_available.ClearDirty();
    Meter().ClearDirty();
    ClearDirty();
}

void InputOutputBase::Update(std::ostream& stream, HardwareDevice&)
{
    if (m_available.TestAndClearDirty())
        m_available.WriteValue(stream);
    if (Meter().TestAndClearDirty())
        Meter().WriteValue(stream);
}
