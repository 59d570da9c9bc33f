/*
 * Models a Dante card whose data lives in two places: its availability flag in the main
 * application-space image, its status flags and MAC address in an image of its own. ReadDeviceXml
 * creates the items the description declares, and CheckFields then verifies that their fields fit
 * the right image. ReadFromAppSpace and RefreshFromHardware load the values, while Update reports
 * availability and sends the card image's pending writes. Availability gates the rest: an absent
 * card reports no status, and the Dante inputs and outputs ask the card for it through a callback.
 */
#include "server/model/features/DanteCard.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "common/Logging.h"
#include "server/model/features/Inputs.h"
#include "server/model/features/Outputs.h"

namespace {

// The names of the card's status items, in their order.
const char* const* statusNames()
{
    // The position of a name is also its index in m_status, so both must keep the same order. The
    // array needs kStatusCount names, because a missing one would be a null pointer.
    static const char* const kNames[DanteCard::kStatusCount] = {cXmlName_PrimaryNetwork, cXmlName_SecondaryNetwork,
                                                                cXmlName_NetworkLocked,  cXmlName_NetworkMaster,
                                                                cXmlName_ExternalClock,  cXmlName_DanteDeviceLock};
    return kNames;
}

// The first six bytes as two-digit lower-case hexadecimal joined by ":".
std::string macText(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char part[4];
    // Bytes that are not there print as 00, so {10, 255} becomes "0a:ff:00:00:00:00". The buffer
    // holds two digits and the terminator.
    for (size_t i = 0; i < 6; ++i)
    {
        std::snprintf(part, sizeof part, "%02x", i < bytes.size() ? bytes[i] : 0u);
        if (i != 0)
            text += ':';
        text += part;
    }
    return text;
}

} // namespace

// ---- Dante image ----

void DanteAppSpace::MarkChanged()
{
    // The owner is told about the first change only; later ones join the same pass until
    // DanteCard::Update clears the mark.
    if (IsDirty())
        return;
    SetDirty();
    m_owner.MarkChanged();
}

bool DanteAppSpace::RefreshAll(DeviceAppSpace& device)
{
    TRACE(TraceDante, "Refreshing entire AppSpace");
    // With no image there is nothing to read, which counts as success and makes no device call.
    if (Size() == 0)
        return true;
    try
    {
        // The bytes arrive in a scratch buffer and are stored only after the read worked, so a
        // failed read leaves the image as it was.
        std::vector<uint8_t> scratch(Size(), 0);
        device.GetDanteAppSpaceData(0, scratch.data(), static_cast<uint32_t>(scratch.size()));
        StoreBytes(0, scratch.data(), scratch.size());
        return true;
    }
    catch (const std::exception& error)
    {
        LogError("Error reading AppSpace data: ", error.what());
        return false;
    }
}

bool DanteAppSpace::RefreshRegion(DeviceAppSpace& device, uint32_t offset, uint32_t length)
{
    TRACE(TraceDante, "Refreshing AppSpace region offset: " << offset << ", " << length << " bytes");
    // Comparing with Size() - offset avoids an overflow of offset + length, and the offset test
    // before it keeps the subtraction from wrapping. With 100 bytes, offset 90 and length 20 fail
    // because 20 is more than 10.
    if (length == 0 || offset >= Size() || length > Size() - offset)
        return false;
    try
    {
        std::vector<uint8_t> scratch(length, 0);
        device.GetDanteAppSpaceData(offset, scratch.data(), length);
        StoreBytes(offset, scratch.data(), length);
        return true;
    }
    catch (const std::exception& error)
    {
        LogError("Error refreshing AppSpace: ", error.what());
        return false;
    }
}

bool DanteAppSpace::WritePending(DeviceAppSpace& device)
{
    // A failed range is logged and turns the result false, but the ranges after it are still sent.
    bool allWritten = true;
    for (const PendingRange& range : TakePendingRanges())
    {
        const auto bytes = Clip(range.offset, range.length);
        if (bytes.empty())
            continue;
        try
        {
            device.SetDanteAppSpaceData(static_cast<uint32_t>(range.offset), range.command, bytes.data(),
                                        static_cast<uint32_t>(bytes.size()));
        }
        catch (const std::exception& error)
        {
            LogError("Error setting DanteAppSpace data: ", error.what());
            allWritten = false;
        }
    }
    return allWritten;
}

// ---- Dante card ----

DanteCard::DanteCard(XmlElement* parent, Inputs& inputs, Outputs& outputs)
    : XmlElement(parent)
    , m_inputs(inputs)
    , m_outputs(outputs)
    , m_image(*this)
{
}

void DanteCard::ReadDeviceXml(XmlNode* node)
{
    m_image.ReadDeviceXml(node);
    // Each return ends the handling of one child, not the walk over the children.
    forEachChild(node, [this](XmlNode* child) {
        // A repeated child replaces the item and field of the earlier one.
        if (nodeNameIs(child, cXmlName_Available))
        {
            m_availableField = readAppSpaceField(child);
            m_available = std::make_unique<BoolItem>(cXmlName_Available);
            return;
        }
        if (nodeNameIs(child, cXmlName_MacAddress))
        {
            m_macField = readAppSpaceByteField(child);
            m_mac = std::make_unique<TextItem>(cXmlName_MacAddress);
            return;
        }
        for (size_t i = 0; i < kStatusCount; ++i)
        {
            if (nodeNameIs(child, statusNames()[i]))
            {
                m_status[i].field = readAppSpaceField(child);
                m_status[i].item = std::make_unique<BoolItem>(statusNames()[i]);
                return;
            }
        }
    });
}

void DanteCard::CheckFields(size_t mainImageSize) const
{
    // The availability field is measured against the main image, the others against the card's
    // own. LoadFromImage reads its fields without a range check, so this has to pass before the
    // first load.
    if (m_available)
        checkFieldInImage(m_availableField, mainImageSize, cXmlName_Available);
    for (size_t i = 0; i < kStatusCount; ++i)
    {
        if (m_status[i].item)
            checkFieldInImage(m_status[i].field, m_image.Size(), statusNames()[i]);
    }
    if (m_mac)
    {
        checkFieldInImage(m_macField, m_image.Size(), cXmlName_MacAddress);
        // The address is the field's first six bytes.
        if (m_macField.length < 6)
            ThrowError(BeginError() << "AppSpace field too short for a MAC address: " << m_macField.length << " bytes");
    }
}

void DanteCard::AttachChannels()
{
    // The callback holds a pointer to this card, so the card must exist for as long as a channel
    // may call it. It asks for the current state on each call instead of keeping a copy.
    const auto available = [this] { return IsAvailable(); };
    for (const auto& input : m_inputs.All())
    {
        if (input->InterfaceType() == InterfaceTypeDante)
            input->SetDanteAvailability(available);
    }
    for (const auto& output : m_outputs.List())
    {
        if (output->InterfaceType() == InterfaceTypeDante)
            output->SetDanteAvailability(available);
    }
}

void DanteCard::RegisterItems(ItemList& items)
{
    // Without an availability item the card counts as undeclared: status and MAC items are not
    // registered even if the description has them.
    if (!m_available)
        return;
    m_available->RegisterItem(items);
    for (StatusEntry& entry : m_status)
    {
        if (entry.item)
            entry.item->RegisterItem(items);
    }
    if (m_mac)
        m_mac->RegisterItem(items);
}

bool DanteCard::WriteChildren(std::ostream& stream) const
{
    if (!m_available)
        return false;
    m_available->WriteDescription(stream);
    for (const StatusEntry& entry : m_status)
    {
        if (entry.item)
            entry.item->WriteDescription(stream);
    }
    if (m_mac)
        m_mac->WriteDescription(stream);
    return true;
}

void DanteCard::WriteValues(std::ostream& stream)
{
    if (!m_available)
        return;
    m_available->WriteValue(stream);
    // While the card is absent its availability line is the only one written, since the other
    // items may hold values from an earlier read.
    if (!m_available->Value())
        return;
    for (const StatusEntry& entry : m_status)
    {
        if (entry.item)
            entry.item->WriteValue(stream);
    }
    if (m_mac)
        m_mac->WriteValue(stream);
}

void DanteCard::LoadFromImage()
{
    // Values are only marked here, not written; RefreshFromHardware later writes the marked ones.
    // Call it after a successful image read, or it decodes old bytes.
    for (StatusEntry& entry : m_status)
    {
        if (entry.item)
            entry.item->SetAndMark(m_image.ReadFieldAsUint32(entry.field) != 0);
    }
    if (m_mac)
        m_mac->SetAndMark(macText(m_image.ReadFieldAsBytes(m_macField.offset, m_macField.length)));
}

void DanteCard::RecomputeChannels()
{
    for (const auto& input : m_inputs.All())
    {
        if (input->InterfaceType() == InterfaceTypeDante)
            input->RecomputeAvailability();
    }
    for (const auto& output : m_outputs.List())
    {
        if (output->InterfaceType() == InterfaceTypeDante)
            output->RecomputeAvailability();
    }
}

void DanteCard::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device)
{
    if (!m_available)
        return;
    // The item is marked, not the card: the value bundle carries the value,
    // and the card's next update reports it.
    m_available->SetAndMark(appSpace.ReadFieldAsUint32(m_availableField) != 0);
    // Runs before the early return, because the Dante channels must also follow when the card has
    // gone away. It comes after the item is set, since the channels' callback reads the card's
    // state.
    RecomputeChannels();
    if (!m_available->Value())
        return;
    // An image that could not be read holds nothing of the card: the items
    // keep their values until a read works.
    if (m_image.RefreshAll(device))
        LoadFromImage();
}

void DanteCard::RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t)
{
    if (!IsAvailable())
        return;
    // When the read fails the items keep their values, and the loop below still writes marks left
    // by ReadFromAppSpace. Update does not report status or MAC items.
    if (m_image.RefreshAll(device))
        LoadFromImage();
    for (StatusEntry& entry : m_status)
    {
        if (entry.item && entry.item->TestAndClearDirty())
            entry.item->WriteValue(stream);
    }
    if (m_mac && m_mac->TestAndClearDirty())
        m_mac->WriteValue(stream);
}

void DanteCard::Update(std::ostream& stream, HardwareDevice& device)
{
    if (!m_available)
        return;
    if (m_available->TestAndClearDirty())
        m_available->WriteValue(stream);
    // The order of the test matters: while the card is absent the image's mark is not cleared, so
    // pending writes wait until the card is available again.
    if (m_available->Value() && m_image.TestAndClearDirty())
        m_image.WritePending(device);
}
