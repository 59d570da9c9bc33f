/*
 * Moves the delay compensation settings between the application space image and the items clients
 * see. ReadDeviceXml has to run first: it fills the optional fields, and the other methods skip a
 * setting whose field is still empty. ReadFromAppSpace then carries field values into the items,
 * while Update carries changed items back into the fields and writes their new values to the
 * stream.
 */
#include "server/model/features/DelayCompensation.h"

// The four writable items get this object as their agent, so their changes arrive in ItemChanged;
// m_supported is read-only and gets none. Update writes through the stored reference, so the image
// must outlive this object.
DelayCompensation::DelayCompensation(XmlElement* parent, PalAppSpace& appSpace)
    : XmlElement(parent)
    , m_appSpace(appSpace)
    , m_protoolsValue(this, 0)
    , m_protoolsEnabled(this, false)
    , m_analogueSpdifValue(this, 0)
    , m_analogueSpdifEnabled(this, false)
    , m_supported(false)
{
}

void DelayCompensation::ReadDeviceXml(XmlNode* node)
{
    // Children with other names are ignored, and a repeated element replaces the field read before
    // it.
    forEachChild(node, [this](XmlNode* child) {
        if (nodeNameIs(child, cXmlName_ProToolsValue))
        {
            // The field is stored first because the item's maximum is derived from it, and
            // dereferencing an empty optional would be undefined.
            m_protoolsValueField = readAppSpaceField(child);
            m_protoolsValue.SetMaximum(fieldMaximum(*m_protoolsValueField));
        }
        else if (nodeNameIs(child, cXmlName_ProToolsEnabled))
            m_protoolsEnabledField = readAppSpaceField(child);
        else if (nodeNameIs(child, cXmlName_AnalogueSpdifValue))
        {
            m_analogueSpdifValueField = readAppSpaceField(child);
            m_analogueSpdifValue.SetMaximum(fieldMaximum(*m_analogueSpdifValueField));
        }
        else if (nodeNameIs(child, cXmlName_AnalogueSpdifEnabled))
            m_analogueSpdifEnabledField = readAppSpaceField(child);
        else if (nodeNameIs(child, cXmlName_DelayCompensationSupported))
            m_supportedField = readAppSpaceField(child);
    });
}

void DelayCompensation::CheckFields(size_t imageSize) const
{
    // The table points at the members instead of copying them: in the loop, *field tells whether
    // the setting exists and **field is the field to check.
    const std::pair<const std::optional<AppSpaceField>*, const char*> fields[] = {
        {&m_supportedField, cXmlName_DelayCompensationSupported},
        {&m_analogueSpdifEnabledField, cXmlName_AnalogueSpdifEnabled},
        {&m_analogueSpdifValueField, cXmlName_AnalogueSpdifValue},
        {&m_protoolsEnabledField, cXmlName_ProToolsEnabled},
        {&m_protoolsValueField, cXmlName_ProToolsValue},
    };
    for (const auto& [field, name] : fields)
        if (*field)
            checkFieldInImage(**field, imageSize, name);
}

bool DelayCompensation::WriteChildren(std::ostream& stream) const
{
    if (m_supportedField)
        m_supported.WriteDescription(stream);
    if (m_analogueSpdifEnabledField)
        m_analogueSpdifEnabled.WriteDescription(stream);
    if (m_analogueSpdifValueField)
        m_analogueSpdifValue.WriteDescription(stream);
    if (m_protoolsEnabledField)
        m_protoolsEnabled.WriteDescription(stream);
    if (m_protoolsValueField)
        m_protoolsValue.WriteDescription(stream);
    // The result is true even when no setting has a field and nothing was written.
    return true;
}

void DelayCompensation::RegisterItems(ItemList& items)
{
    // The tests and their order match WriteChildren and WriteValues, so a setting is described,
    // registered and reported under the same condition.
    if (m_supportedField)
        m_supported.RegisterItem(items);
    if (m_analogueSpdifEnabledField)
        m_analogueSpdifEnabled.RegisterItem(items);
    if (m_analogueSpdifValueField)
        m_analogueSpdifValue.RegisterItem(items);
    if (m_protoolsEnabledField)
        m_protoolsEnabled.RegisterItem(items);
    if (m_protoolsValueField)
        m_protoolsValue.RegisterItem(items);
}

void DelayCompensation::WriteValues(std::ostream& stream)
{
    // Current values go out whether or not they changed; unlike Update, nothing here tests a dirty
    // flag.
    if (m_supportedField)
        m_supported.WriteValue(stream);
    if (m_analogueSpdifEnabledField)
        m_analogueSpdifEnabled.WriteValue(stream);
    if (m_analogueSpdifValueField)
        m_analogueSpdifValue.WriteValue(stream);
    if (m_protoolsEnabledField)
        m_protoolsEnabled.WriteValue(stream);
    if (m_protoolsValueField)
        m_protoolsValue.WriteValue(stream);
}

void DelayCompensation::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice&)
{
    // Any non-zero number counts as true: a switch field holding 2 reads as true, and Update would
    // store that as 1.
    if (m_supportedField)
        m_supported.SetAndMark(appSpace.ReadFieldAsUint32(*m_supportedField) != 0);
    if (m_analogueSpdifEnabledField)
        m_analogueSpdifEnabled.SetAndMark(appSpace.ReadFieldAsUint32(*m_analogueSpdifEnabledField) != 0);
    // Delays are taken as the plain number in the field, with no scaling in either direction.
    if (m_analogueSpdifValueField)
        m_analogueSpdifValue.SetAndMark(appSpace.ReadFieldAsUint32(*m_analogueSpdifValueField));
    if (m_protoolsEnabledField)
        m_protoolsEnabled.SetAndMark(appSpace.ReadFieldAsUint32(*m_protoolsEnabledField) != 0);
    if (m_protoolsValueField)
        m_protoolsValue.SetAndMark(appSpace.ReadFieldAsUint32(*m_protoolsValueField));
}

void DelayCompensation::Update(std::ostream& stream, HardwareDevice&)
{
    // The field is tested first, so a setting without one never has its dirty flag cleared here.
    // Clearing the flag in the test means several changes between two passes end in one write, of
    // the latest value.
    if (m_analogueSpdifEnabledField && m_analogueSpdifEnabled.TestAndClearDirty())
    {
        m_appSpace.WriteUint32ToField(m_analogueSpdifEnabled.Value() ? 1 : 0, *m_analogueSpdifEnabledField);
        m_analogueSpdifEnabled.WriteValue(stream);
    }
    if (m_analogueSpdifValueField && m_analogueSpdifValue.TestAndClearDirty())
    {
        m_appSpace.WriteUint32ToField(m_analogueSpdifValue.Value(), *m_analogueSpdifValueField);
        m_analogueSpdifValue.WriteValue(stream);
    }
    if (m_protoolsEnabledField && m_protoolsEnabled.TestAndClearDirty())
    {
        m_appSpace.WriteUint32ToField(m_protoolsEnabled.Value() ? 1 : 0, *m_protoolsEnabledField);
        m_protoolsEnabled.WriteValue(stream);
    }
    // The new value goes into the image before it is reported on the stream, as for the other
    // settings.
    if (m_protoolsValueField && m_protoolsValue.TestAndClearDirty())
    {
        m_appSpace.WriteUint32ToField(m_protoolsValue.Value(), *m_protoolsValueField);
        m_protoolsValue.WriteValue(stream);
    }
}
