/*
 * Mirrors read-only conditions of the device (power mode, temperature readings, fan speed) into
 * items that clients see. The power mode is decoded from the main image, while the other three
 * fields live in a second image filled by a separate device call. State describes and checks the
 * fields first; after that Poll refreshes the bytes of each field, decodes them into the item and
 * writes its line. Reads of the second image are limited by a time interval, and a failed one is
 * logged and leaves the stored bytes as they were.
 */
#include "server/model/features/State.h"

#include <algorithm>

#include "common/Logging.h"

namespace {

// Codes above 2 have no name and give null, so callers must test the result before streaming it.
const char* powerModeName(uint32_t mode)
{
    switch (mode)
    {
    case 0:
        return "Ins";
    case 1:
        return "DC";
    case 2:
        return "USB";
    default:
        return nullptr;
    }
}

} // namespace

// ---- Temperature image ----

void TemperatureAppSpace::MarkChanged()
{
    // Only the step from unmarked to marked reaches the owner; further stores while the mark
    // stands send no second notice.
    if (IsDirty())
        return;
    SetDirty();
    m_owner.MarkChanged();
}

bool TemperatureAppSpace::RefreshAll(DeviceAppSpace& device)
{
    try
    {
        // The device fills a scratch copy, not the image itself: if the read throws halfway,
        // StoreBytes is never reached and the image keeps its old content.
        std::vector<uint8_t> scratch(Image());
        device.GetTemperatureAppSpaceData(0, scratch.data(), static_cast<uint32_t>(scratch.size()));
        StoreBytes(0, scratch.data(), scratch.size());
        return true;
    }
    catch (const std::exception& error)
    {
        LogError("Error reading temperature AppSpace data: ", error.what());
        return false;
    }
}

bool TemperatureAppSpace::RefreshRegion(DeviceAppSpace& device, uint32_t offset, uint32_t length)
{
    // This test must come first, because Size() - 1 on an empty image would wrap around to a huge
    // value.
    if (Size() == 0)
        return false;
    // The range stored ends inside the image.
    const size_t start = std::min<size_t>(offset, Size() - 1);
    // With an 8-byte image, offset 6 and length 4 give start 6 and count 2: the request is cut at
    // the end of the image.
    const size_t count = std::min<size_t>(length, Size() - start);
    if (count == 0)
        return false;
    try
    {
        std::vector<uint8_t> scratch(count, 0);
        device.GetTemperatureAppSpaceData(offset, scratch.data(), static_cast<uint32_t>(count));
        StoreBytes(start, scratch.data(), count);
        return true;
    }
    catch (const std::exception& error)
    {
        LogError("Error refreshing temperature AppSpace data: ", error.what());
        return false;
    }
}

// ---- State ----

State::State(XmlElement* parent, PalAppSpace& appSpace)
    : XmlElement(parent)
    , m_appSpace(appSpace)
    , m_lastTemperaturePoll(std::chrono::steady_clock::now())
    , m_temperatureSpace(*this)
{
}

void State::ReadDeviceXml(XmlNode* node)
{
    // The temperature image takes its own settings from the same node, before the fields that
    // point into it are read.
    m_temperatureSpace.ReadDeviceXml(node);
    forEachChild(node, [this](XmlNode* child) {
        if (nodeNameIs(child, cXmlName_PowerMode))
            m_powerModeField = readAppSpaceField(child);
        else if (nodeNameIs(child, cXmlName_TemperatureSupported))
            m_temperatureSupportedField = readAppSpaceField(child);
        else if (nodeNameIs(child, cXmlName_TemperatureValue))
            m_temperatureValueField = readAppSpaceField(child);
        else if (nodeNameIs(child, cXmlName_FanHighSpeed))
            m_fanHighSpeedField = readAppSpaceField(child);
    });
}

void State::CheckFields(size_t mainImageSize) const
{
    if (m_powerModeField)
        checkFieldInImage(*m_powerModeField, mainImageSize, cXmlName_PowerMode);
    // The table holds pointers to the optionals, so a field the device description left out is
    // seen as empty in the loop and skipped.
    const std::pair<const std::optional<AppSpaceField>*, const char*> temperatureFields[] = {
        {&m_temperatureSupportedField, cXmlName_TemperatureSupported},
        {&m_temperatureValueField, cXmlName_TemperatureValue},
        {&m_fanHighSpeedField, cXmlName_FanHighSpeed},
    };
    for (const auto& [field, name] : temperatureFields)
        if (*field)
            checkFieldInImage(**field, m_temperatureSpace.Size(), name);
}

void State::RegisterItems(ItemList& items)
{
    // Unlike the description and value writers, registration does not look at the fields, so the
    // order of the four items is the same whatever the device describes.
    m_powerMode.RegisterItem(items);
    m_temperatureSupported.RegisterItem(items);
    m_temperatureValue.RegisterItem(items);
    m_fanHighSpeed.RegisterItem(items);
}

bool State::WriteChildren(std::ostream& stream) const
{
    bool any = false;
    // The comma operator keeps both expressions under the one if, so the result is true only when
    // at least one item was written.
    if (m_powerModeField)
        m_powerMode.WriteDescription(stream), any = true;
    if (m_temperatureSupportedField)
        m_temperatureSupported.WriteDescription(stream), any = true;
    if (m_temperatureValueField)
        m_temperatureValue.WriteDescription(stream), any = true;
    if (m_fanHighSpeedField)
        m_fanHighSpeed.WriteDescription(stream), any = true;
    return any;
}

void State::WriteValues(std::ostream& stream) const
{
    if (m_powerModeField)
        m_powerMode.WriteValue(stream);
    if (m_temperatureSupportedField)
        m_temperatureSupported.WriteValue(stream);
    if (m_temperatureValueField)
        m_temperatureValue.WriteValue(stream);
    if (m_fanHighSpeedField)
        m_fanHighSpeed.WriteValue(stream);
}

// The field must exist, which both callers test. The answer is the item's mark, not whether this
// very read changed it, so it stays true until something clears the mark.
bool State::ReadPowerMode(HardwareDevice& device)
{
    const AppSpaceField& field = *m_powerModeField;
    // The refresh has to come before the decode, since ReadFieldAsUint32 works on the image and
    // does not ask the device.
    m_appSpace.RefreshRegion(device, field.offset, field.ByteCount());
    m_powerMode.SetAndMark(m_appSpace.ReadFieldAsUint32(field));
    return m_powerMode.IsDirty();
}

void State::ReadFromAppSpace(PalAppSpace&, HardwareDevice& device)
{
    if (!m_powerModeField)
        return;
    // A change found here leaves the item marked, so the next Poll writes its line even if the
    // device then reports the same value.
    ReadPowerMode(device);
    if (const char* name = powerModeName(m_powerMode.Value()))
        TRACE(TracePower, "RFH: " << name);
}

void State::Poll(std::ostream& stream, HardwareDevice& device, uint32_t)
{
    // The power-mode mark is not cleared here: once the value has changed,
    // every later poll repeats its line.
    if (m_powerModeField && ReadPowerMode(device))
    {
        if (const char* name = powerModeName(m_powerMode.Value()))
            TRACE(TracePower, "UFH: " << name);
        m_powerMode.WriteValue(stream);
        MarkChanged();
    }
    // This may return without reading anything; the lines after it are written on every poll all
    // the same, with the values last held.
    PollTemperature(device);
    if (m_temperatureSupportedField)
        m_temperatureSupported.WriteValue(stream);
    if (m_temperatureValueField)
        m_temperatureValue.WriteValue(stream);
    if (m_fanHighSpeedField)
        m_fanHighSpeed.WriteValue(stream);
    MarkChanged();
}

void State::PollTemperature(HardwareDevice& device)
{
    // A steady clock is used so that changes of the wall clock neither stall nor hurry the reads.
    // The constructor also sets the last poll time, so the first read comes more than 5 s after
    // construction: started at 100 s, a call at exactly 105 s still returns.
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastTemperaturePoll <= kTemperaturePollInterval)
        return;
    const auto readField = [&](const std::optional<AppSpaceField>& field, auto& item) {
        if (!field)
            return;
        // When the refresh fails, the decode below simply yields the value already in the image.
        m_temperatureSpace.RefreshRegion(device, field->offset, field->ByteCount());
        item.SetAndMark(m_temperatureSpace.ReadFieldAsUint32(*field));
    };
    readField(m_temperatureSupportedField, m_temperatureSupported);
    readField(m_temperatureValueField, m_temperatureValue);
    readField(m_fanHighSpeedField, m_fanHighSpeed);
    MarkChanged();
    // The time is stored after failed reads too, so a device that does not answer is asked again
    // only after another interval, not on each poll.
    m_lastTemperaturePoll = now;
}
