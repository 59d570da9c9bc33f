/*
 * Keeps the halo colours, the common halo colour and the preview switch in step between the
 * clients' items and the fields in the device's image. ReadDeviceXml must come first, because it
 * fills the colour list and the field positions that the rest relies on; CheckFields can then test
 * those positions against the image size. ReadFromAppSpace turns device numbers into colour names.
 * In the other direction a client's change marks the element, and Update turns names back into
 * numbers. Preview mode alone is also written at once, outside the update pass.
 */
#include "server/model/features/HaloSettings.h"

#include <stdexcept>

#include "common/Logging.h"
#include "server/model/XmlValueParsers.h"
#include "server/model/features/Clocking.h"

namespace {

// The entry whose number is `number`, passing over entries whose number text
// does not read: the device's value alone never raises an error.
const XmlEnumElement* findReadableEntry(const EnumList& list, uint32_t number)
{
    // The list is searched in order, so the first of two entries with the same number wins.
    for (const XmlEnumElement& entry : list.Entries())
    {
        // The option text holds the number where there is one; otherwise the entry's value is read
        // as the number itself.
        const std::string& text = entry.Option().empty() ? entry.Value() : entry.Option();
        uint32_t entryNumber = 0;
        if (readXmlUint(text.c_str(), entryNumber) && entryNumber == number)
            return &entry;
    }
    return nullptr;
}

} // namespace

HaloSettings::HaloSettings(XmlElement* parent, PalAppSpace& appSpace)
    : XmlElement(parent)
    , m_appSpace(appSpace)
    , m_goodColour(this)
    , m_preClipColour(this)
    , m_clippingColour(this)
    , m_previewMode(this, false)
    , m_halos(this)
    , m_availableColours(this, "available-colours")
{
}

void HaloSettings::ReadDeviceXml(XmlNode* node)
{
    // Each child of the halos node adds one field to the list, whatever its name, so reading a
    // second description would append to the first one's fields.
    forEachChild(node, [this](XmlNode* child) {
        if (nodeNameIs(child, "available-colours"))
            m_availableColours.ReadDeviceXml(child);
        else if (nodeNameIs(child, cXmlName_GoodMeterColour))
            m_goodField.ReadDeviceXml(child);
        else if (nodeNameIs(child, cXmlName_PreClipMeterColour))
            m_preClipField.ReadDeviceXml(child);
        else if (nodeNameIs(child, cXmlName_ClippingMeterColour))
            m_clippingField.ReadDeviceXml(child);
        else if (nodeNameIs(child, cXmlName_EnablePreviewMode))
            m_previewField.ReadDeviceXml(child);
        else if (nodeNameIs(child, cXmlName_Halos))
            forEachChild(child, [this](XmlNode* halo) { m_haloFields.push_back(readAppSpaceField(halo)); });
    });
}

void HaloSettings::CheckFields(size_t imageSize) const
{
    checkFieldInImage(m_goodField, imageSize, cXmlName_GoodMeterColour);
    checkFieldInImage(m_preClipField, imageSize, cXmlName_PreClipMeterColour);
    checkFieldInImage(m_clippingField, imageSize, cXmlName_ClippingMeterColour);
    checkFieldInImage(m_previewField, imageSize, cXmlName_EnablePreviewMode);
    for (const AppSpaceField& field : m_haloFields)
        checkFieldInImage(field, imageSize, cXmlName_Halos);
}

void HaloSettings::RegisterItems(ItemList& items)
{
    m_goodColour.RegisterItem(items);
    m_preClipColour.RegisterItem(items);
    m_clippingColour.RegisterItem(items);
    m_previewMode.RegisterItem(items);
    m_halos.RegisterItem(items);
}

bool HaloSettings::WriteChildren(std::ostream& stream) const
{
    // The colour list goes without an id: the colour items carry their own.
    stream << "<available-colours>";
    for (const XmlEnumElement& entry : m_availableColours.Entries())
        entry.Write(stream, true);
    stream << "</available-colours>";
    m_goodColour.WriteDescription(stream);
    m_preClipColour.WriteDescription(stream);
    m_clippingColour.WriteDescription(stream);
    m_previewMode.WriteDescription(stream);
    m_halos.WriteDescription(stream);
    return true;
}

void HaloSettings::WriteValues(std::ostream& stream)
{
    m_goodColour.WriteValue(stream);
    m_preClipColour.WriteValue(stream);
    m_clippingColour.WriteValue(stream);
}

void HaloSettings::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device)
{
    // Only these four are fetched, since the halo fields are written but not read back into an
    // item.
    for (const AppSpaceField* field : {&m_goodField, &m_preClipField, &m_clippingField, &m_previewField})
        appSpace.RefreshRegion(device, field->offset, field->ByteCount());

    const std::pair<ControlItem<XmlString>*, const AppSpaceField*> colours[] = {
        {&m_goodColour, &m_goodField}, {&m_preClipColour, &m_preClipField}, {&m_clippingColour, &m_clippingField}};
    for (const auto& [item, field] : colours)
    {
        // A number that matches no entry leaves the item with the name it had.
        if (const XmlEnumElement* entry = findReadableEntry(m_availableColours, appSpace.ReadFieldAsUint32(*field)))
            item->Assign(entry->Value());
    }
    // Both switch-on values, 1 and 2, read as on.
    m_previewMode.Assign(appSpace.ReadFieldAsUint32(m_previewField) != 0);
}

void HaloSettings::WriteToHardware(HardwareDevice&)
{
    // The item follows the device, so that a client's next "true" is a
    // change that switches the preview on again.
    if (m_previewMode.Value())
    {
        // The item is turned off along with the field; otherwise it would go on saying true while
        // the device holds 0.
        m_previewMode.Assign(false);
        WritePreviewMode(0);
    }
}

void HaloSettings::WritePreviewMode(uint32_t value)
{
    m_appSpace.WriteUint32ToField(value, m_previewField);
    MarkChanged();
}

void HaloSettings::ItemChanged(EnablePreviewModeControlItem&)
{
    // A client's true puts 1 in the field here, and the update pass then writes 2 for the same
    // change if the item is still dirty. A false writes 0 both times.
    WritePreviewMode(m_previewMode.Value() ? kPreviewSwitchOn : 0);
}

const XmlEnumElement* HaloSettings::FindColour(const std::string& name) const
{
    return m_availableColours.Find(name);
}

// The dirty flag is cleared before the number is looked up, so an entry whose number raises an
// error is not tried again until the item is next set. A name that is not in the list is still
// reported, but the field keeps its number.
void HaloSettings::UpdateColour(std::ostream& stream, ControlItem<XmlString>& item, const AppSpaceField& field)
{
    if (!item.TestAndClearDirty())
        return;
    item.WriteValue(stream);
    if (const XmlEnumElement* entry = FindColour(item.Value()))
        m_appSpace.WriteUint32ToField(enumEntryNumber(*entry), field);
}

void HaloSettings::Update(std::ostream& stream, HardwareDevice&)
{
    // A colour entry whose number does not read is refused (logged where it
    // is raised); the other settings of the pass still go to the device.
    const auto guarded = [](auto&& step) {
        // Only runtime errors are held back; other exceptions end the pass.
        try
        {
            step();
        }
        catch (const std::runtime_error&)
        {
        }
    };
    // Each colour has its own guard, so a bad good-level entry does not keep the clipping colour
    // from the device.
    guarded([&] { UpdateColour(stream, m_goodColour, m_goodField); });
    guarded([&] { UpdateColour(stream, m_preClipColour, m_preClipField); });
    guarded([&] { UpdateColour(stream, m_clippingColour, m_clippingField); });
    if (m_previewMode.TestAndClearDirty())
        m_appSpace.WriteUint32ToField(m_previewMode.Value() ? kPreviewOn : 0, m_previewField);
    // Like the preview switch above, this item is written to the device without being reported to
    // the stream.
    if (m_halos.TestAndClearDirty())
    {
        guarded([&] {
            if (const XmlEnumElement* entry = FindColour(m_halos.Value()))
            {
                // The number is read once before the loop, so an unreadable one leaves every halo
                // field untouched instead of changing some of them.
                const uint32_t number = enumEntryNumber(*entry);
                for (const AppSpaceField& field : m_haloFields)
                    m_appSpace.WriteUint32ToField(number, field);
            }
        });
    }
}
