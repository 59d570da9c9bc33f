/*
 * Holds the device-wide settings and moves them between the description, the application space,
 * the client stream and snapshots. ReadDeviceXml runs first: the fields it finds decide which
 * settings exist, and later steps test those optional fields before touching a setting. Snapshots
 * and presets only alter items and mark them; Update then writes marked items to their fields,
 * where they have one, and to the stream. ReadFromAppSpace and RefreshFromHardware go the other
 * way, the latter after fetching the bytes from the device again. S/PDIF mode, delay compensation
 * and talkback are separate parts driven from here through similar steps.
 */
#include "server/model/features/Settings.h"

#include <tinyxml2.h>

#include "common/Logging.h"
#include "server/model/features/Inputs.h"
#include "server/model/features/Mixer.h"
#include "server/model/features/Outputs.h"
#include "server/model/features/RecordOutputs.h"
#include "server/model/features/Router.h"

// Keeps references only, so the features passed in must outlive this object; the destructor may
// still call the clocking.
Settings::Settings(XmlElement* parent, PalAppSpace& appSpace, Inputs& inputs, Outputs& outputs,
                   RecordOutputs::Collection& recordOutputs, Router& router, MixerInputs& mixerInputs,
                   Clocking& clocking)
    : XmlElement(parent)
    , m_appSpace(appSpace)
    , m_inputs(inputs)
    , m_outputs(outputs)
    , m_recordOutputs(recordOutputs)
    , m_router(router)
    , m_mixerInputs(mixerInputs)
    , m_clocking(clocking)
    , m_bufferSizes(this, cXmlName_BufferSize)
    , m_meterSources(this, cXmlName_MeterSource)
    , m_hostModes(this, cXmlName_HostMode)
    , m_bufferSize(this, 0)
    , m_meterSource(this)
    , m_hostMode(this)
    , m_phantomPersistence(this, false)
    , m_lineRefLinked(this, false)
    , m_spdifMode(this, appSpace, inputs, outputs, recordOutputs)
    , m_hardwareMeters(this)
    , m_delayCompensation(this, appSpace)
{
}

Settings::~Settings()
{
    if (m_observing)
        m_clocking.DetachObserver(this);
}

// ---- Description ----

void Settings::ReadDeviceXml(XmlNode* node)
{
    forEachChild(node, [this](XmlNode* child) {
        if (nodeNameIs(child, "buffer-size"))
            m_bufferSizes.ReadDeviceXml(child);
        else if (nodeNameIs(child, "spdif-mode"))
            m_spdifMode.ReadDeviceXml(child);
        else if (nodeNameIs(child, "meter-source"))
        {
            m_meterSourceField = readAppSpaceField(child);
            m_meterSources.ReadDeviceXml(child);
        }
        else if (nodeNameIs(child, "hardware-meters"))
            m_hardwareMeters.ReadDeviceXml(child);
        else if (nodeNameIs(child, "standalone"))
            m_standaloneField = readAppSpaceField(child);
        else if (nodeNameIs(child, "host-mode"))
        {
            m_hostModeField = readAppSpaceField(child);
            m_hostModes.ReadDeviceXml(child);
        }
        else if (nodeNameIs(child, "delay-compensation"))
            m_delayCompensation.ReadDeviceXml(child);
        else if (nodeNameIs(child, "phantom-persistence"))
            m_phantomPersistenceField = readAppSpaceField(child);
        else if (nodeNameIs(child, "line-ref-linked"))
            m_lineRefLinkedField = readAppSpaceField(child);
        else if (nodeNameIs(child, "talkback"))
        {
            // The object exists only when the description has a talkback element, hence the null
            // checks elsewhere. A second such element would replace the first object.
            m_talkback = std::make_unique<TalkbackSettings>(this, m_inputs, m_appSpace, m_router, m_mixerInputs);
            m_talkback->ReadDeviceXml(child);
        }
    });
    // Entries the device reads as numbers are checked now: a bad one would
    // otherwise surface only when a client picks it.
    m_bufferSizes.CheckNumbers();
    m_meterSources.CheckNumbers();
    m_hostModes.CheckNumbers();
    // Observed from here on, after the channels whose availability the
    // S/PDIF mode reads: they follow a new band first.
    if (!m_observing)
    {
        // The flag keeps a second reading of a description from attaching twice and tells the
        // destructor that it has something to detach.
        m_clocking.AttachObserver(this);
        m_observing = true;
    }
}

void Settings::CheckFields(size_t imageSize) const
{
    // Pointers to the optionals let one loop handle settings that may be missing: an empty
    // optional is skipped, a filled one is checked under its name.
    const std::pair<const std::optional<AppSpaceField>*, const char*> fields[] = {
        {&m_meterSourceField, cXmlName_MeterSource},
        {&m_hostModeField, cXmlName_HostMode},
        {&m_phantomPersistenceField, cXmlName_PhantomPersistence},
        {&m_lineRefLinkedField, cXmlName_LineRefLinked},
        {&m_spdifMode.InputField(), "spdif-mode input"},
        {&m_spdifMode.OutputField(), "spdif-mode output"},
    };
    for (const auto& [field, name] : fields)
        if (*field)
            checkFieldInImage(**field, imageSize, name);
    // Not optional, since WriteToHardware writes this field whatever the description holds, so it
    // is checked every time.
    checkFieldInImage(m_standaloneField, imageSize, "standalone");
    m_hardwareMeters.CheckFields(imageSize);
    m_delayCompensation.CheckFields(imageSize);
    if (m_talkback)
        m_talkback->CheckFields(imageSize);
}

void Settings::RegisterItems(ItemList& items)
{
    // A list takes as its id the number of items registered so far, read just before its own item
    // registers: after 12 items, the list gets id 12. Keep each SetId directly ahead of its
    // RegisterItem, and keep the order of the blocks, or the ids change.
    m_bufferSizes.SetId(static_cast<uint32_t>(items.size()));
    m_bufferSize.RegisterItem(items);
    m_spdifMode.RegisterItems(items);
    if (m_meterSourceField)
    {
        m_meterSources.SetId(static_cast<uint32_t>(items.size()));
        m_meterSource.RegisterItem(items);
    }
    if (m_hostModeField)
    {
        m_hostModes.SetId(static_cast<uint32_t>(items.size()));
        m_hostMode.RegisterItem(items);
    }
    if (m_phantomPersistenceField)
        m_phantomPersistence.RegisterItem(items);
    if (m_lineRefLinkedField)
        m_lineRefLinked.RegisterItem(items);
    m_delayCompensation.RegisterItems(items);
    if (m_talkback)
        m_talkback->RegisterItems(items);
}

bool Settings::WriteChildren(std::ostream& stream) const
{
    m_bufferSizes.Write(stream, true);
    // A single mode leaves clients nothing to choose, so it is not described.
    if (m_spdifMode.Modes().Size() > 1)
        m_spdifMode.Write(stream, true);
    if (m_meterSourceField)
        m_meterSources.Write(stream, true);
    if (m_hostModeField)
        m_hostModes.Write(stream, true);
    if (m_phantomPersistenceField)
        m_phantomPersistence.WriteDescription(stream);
    if (m_lineRefLinkedField)
        m_lineRefLinked.WriteDescription(stream);
    if (m_talkback)
        m_talkback->Write(stream, true);
    m_delayCompensation.Write(stream, true);
    return true;
}

void Settings::WriteValues(std::ostream& stream)
{
    // The value is sent only when it differs from the first entry of the list. With entries 128
    // and 256, a value of 128 sends nothing and 256 is sent. The size test comes first because
    // there is no first entry to compare with in an empty list.
    if (m_bufferSizes.Size() != 0 && m_bufferSize.Value() != enumEntryNumber(m_bufferSizes.Entries().front()))
        m_bufferSize.WriteValue(stream);
    m_spdifMode.WriteValues(stream);
    if (m_meterSourceField)
        m_meterSource.WriteValue(stream);
    if (m_hostModeField)
        m_hostMode.WriteValue(stream);
    if (m_phantomPersistenceField)
        m_phantomPersistence.WriteValue(stream);
    if (m_lineRefLinkedField)
        m_lineRefLinked.WriteValue(stream);
    if (m_talkback)
        m_talkback->WriteValues(stream);
    m_delayCompensation.WriteValues(stream);
}

// ---- Application space ----

void Settings::RemapProToolsPins()
{
    const auto remap = [](RoutingPin& pin) {
        for (uint32_t band = 0; band < 3; ++band)
        {
            const uint32_t number = pin.Pin(band);
            // The mask 0xF80 ignores the low 7 bits, so 0x600 to 0x67F match and 0x680 does not.
            // Clearing the bits 0xB00 and setting 0x480 keeps those low bits: 0x605 becomes 0x485
            // and 0x67F becomes 0x4FF. Bits above the twelfth stay, and a changed pin no longer
            // matches, so a second pass alters nothing.
            if ((number & 0xF80u) == 0x600u)
                pin.SetPin(band, (number & 0xFFFFF4FFu) | 0x480u);
        }
    };
    // Router words are built from the pins when a table is written, so tables written after this
    // carry the new numbers.
    for (const auto& input : m_inputs.All())
        remap(*input);
    for (const auto& output : m_outputs.List())
        remap(*output);
    for (const auto& recordOutput : m_recordOutputs.All())
        remap(*recordOutput);
}

// A number with no entry in its enumeration leaves the item's text as it was; the two flags count
// any nonzero value as true.
void Settings::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device)
{
    m_spdifMode.ReadFromAppSpace(appSpace, device);
    if (m_meterSourceField)
    {
        if (const XmlEnumElement* entry = m_meterSources.FindByNumber(appSpace.ReadFieldAsUint32(*m_meterSourceField)))
            m_meterSource.Assign(entry->Value());
    }
    if (m_hostModeField)
    {
        if (const XmlEnumElement* entry = m_hostModes.FindByNumber(appSpace.ReadFieldAsUint32(*m_hostModeField)))
        {
            m_hostMode.Assign(entry->Value());
            // The pins are changed only in this step. Update and RefreshFromHardware also handle a
            // new host mode but leave the pins alone.
            if (entry->Value() == kProToolsHostMode)
                RemapProToolsPins();
        }
    }
    if (m_phantomPersistenceField)
        m_phantomPersistence.Assign(appSpace.ReadFieldAsUint32(*m_phantomPersistenceField) != 0);
    if (m_lineRefLinkedField)
        m_lineRefLinked.Assign(appSpace.ReadFieldAsUint32(*m_lineRefLinkedField) != 0);
    m_delayCompensation.ReadFromAppSpace(appSpace, device);
    if (m_talkback)
        m_talkback->ReadFromAppSpace(appSpace, device);
}

// Applies the state without testing the dirty marks first. Phantom persistence, linked line
// references and the meter source's own number are not written here; Update writes those when they
// change.
void Settings::WriteToHardware(HardwareDevice& device)
{
    m_spdifMode.WriteToHardware(device);
    if (m_meterSourceField)
    {
        m_hardwareMeters.ApplyMeterSource(m_meterSource.Value(), m_appSpace);
        m_meterSource.ClearDirty();
    }
    m_appSpace.WriteUint32ToField(1, m_standaloneField);
    if (m_talkback)
        m_talkback->WriteToHardware(device);
    if (m_hostModeField)
    {
        if (const XmlEnumElement* entry = m_hostModes.Find(m_hostMode.Value()))
            m_appSpace.WriteUint32ToField(enumEntryNumber(*entry), *m_hostModeField);
        m_hostMode.ClearDirty();
    }
    ClearDirty();
}

// Puts the default into the application space and not into the item, which takes it over when
// ReadFromAppSpace runs. An enumeration without "Analogue" leaves the field as it is.
void Settings::StoreDefaults(PalAppSpace& appSpace)
{
    m_spdifMode.StoreDefaults(appSpace);
    if (m_meterSourceField)
    {
        if (const XmlEnumElement* entry = m_meterSources.Find(kDefaultMeterSource))
            appSpace.WriteUint32ToField(enumEntryNumber(*entry), *m_meterSourceField);
    }
}

uint32_t Settings::RereadField(HardwareDevice& device, const AppSpaceField& field)
{
    // Reading the field does not involve the device, so its bytes have to be fetched first;
    // otherwise the value could be an earlier one.
    m_appSpace.RefreshRegion(device, field.offset, field.ByteCount());
    return m_appSpace.ReadFieldAsUint32(field);
}

void Settings::RefreshTextItem(std::ostream& stream, HardwareDevice& device, const AppSpaceField& field,
                               const EnumList& list, ControlItem<XmlString>& item)
{
    // A number without an entry keeps the present text. Clients hear of the value only when
    // SetAndMark reports a change, so repeated refreshes of an unchanged device send nothing.
    if (const XmlEnumElement* entry = list.FindByNumber(RereadField(device, field)))
    {
        if (item.SetAndMark(entry->Value()))
            item.WriteValue(stream);
    }
}

void Settings::RefreshBoolItem(std::ostream& stream, HardwareDevice& device, const AppSpaceField& field,
                               ControlItem<XmlBool>& item)
{
    if (item.SetAndMark(RereadField(device, field) != 0))
        item.WriteValue(stream);
}

void Settings::RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t)
{
    if (m_meterSourceField)
        RefreshTextItem(stream, device, *m_meterSourceField, m_meterSources, m_meterSource);
    if (m_hostModeField)
        RefreshTextItem(stream, device, *m_hostModeField, m_hostModes, m_hostMode);
    if (m_phantomPersistenceField)
        RefreshBoolItem(stream, device, *m_phantomPersistenceField, m_phantomPersistence);
    if (m_lineRefLinkedField)
        RefreshBoolItem(stream, device, *m_lineRefLinkedField, m_lineRefLinked);
}

void Settings::Update(std::ostream& stream, HardwareDevice& device)
{
    if (m_bufferSize.TestAndClearDirty())
        m_bufferSize.WriteValue(stream);
    if (m_spdifMode.TestAndClearDirty())
        m_spdifMode.Update(stream, device);
    if (m_meterSourceField && m_meterSource.TestAndClearDirty())
    {
        m_hardwareMeters.ApplyMeterSource(m_meterSource.Value(), m_appSpace);
        // The value goes back to clients even when the text has no entry, whereas the host mode
        // below is sent back only if its entry exists.
        if (const XmlEnumElement* entry = m_meterSources.Find(m_meterSource.Value()))
            m_appSpace.WriteUint32ToField(enumEntryNumber(*entry), *m_meterSourceField);
        m_meterSource.WriteValue(stream);
    }
    if (m_hostModeField && m_hostMode.TestAndClearDirty())
    {
        if (const XmlEnumElement* entry = m_hostModes.Find(m_hostMode.Value()))
        {
            m_appSpace.WriteUint32ToField(enumEntryNumber(*entry), *m_hostModeField);
            m_hostMode.WriteValue(stream);
        }
    }
    if (m_phantomPersistenceField && m_phantomPersistence.TestAndClearDirty())
    {
        m_appSpace.WriteUint32ToField(m_phantomPersistence.Value() ? 1 : 0, *m_phantomPersistenceField);
        m_phantomPersistence.WriteValue(stream);
    }
    if (m_delayCompensation.TestAndClearDirty())
        m_delayCompensation.Update(stream, device);
    if (m_lineRefLinkedField && m_lineRefLinked.TestAndClearDirty())
    {
        m_appSpace.WriteUint32ToField(m_lineRefLinked.Value() ? 1 : 0, *m_lineRefLinkedField);
        m_lineRefLinked.WriteValue(stream);
    }
    if (m_talkback && m_talkback->TestAndClearDirty())
        m_talkback->Update(stream, device);
}

// ---- Snapshots and presets ----

void Settings::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    // The buffer size, host mode and delay compensation are not stored, so loading a snapshot
    // leaves them alone.
    tinyxml2::XMLElement* element = document.NewElement("settings");
    if (m_spdifMode.IsActive())
        element->SetAttribute("spdif-mode", m_spdifMode.Mode().Value().c_str());
    if (m_meterSourceField)
        element->SetAttribute(cXmlName_MeterSource, m_meterSource.Value().c_str());
    if (m_phantomPersistenceField)
        element->SetAttribute(cXmlName_PhantomPersistence, m_phantomPersistence.Value());
    if (m_lineRefLinkedField)
        element->SetAttribute(cXmlName_LineRefLinked, m_lineRefLinked.Value());
    parent->InsertEndChild(element);
    if (m_talkback)
        m_talkback->SaveSnapshot(element, document);
}

void Settings::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    forEachSnapshotAttribute(element, [this](const tinyxml2::XMLAttribute* attribute) {
        const std::string_view name = attribute->Name();
        if (name == "spdif-mode")
        {
            if (m_spdifMode.IsActive())
                m_spdifMode.TakeMode(attribute->Value());
        }
        else if (name == cXmlName_MeterSource)
        {
            // The field test must come first: SetAndMark would otherwise change a setting the
            // description does not offer.
            if (m_meterSourceField && m_meterSource.SetAndMark(attribute->Value()))
                MarkOnce();
        }
        else if (name == cXmlName_PhantomPersistence || name == cXmlName_LineRefLinked)
        {
            const bool isPhantom = name == cXmlName_PhantomPersistence;
            if (!(isPhantom ? m_phantomPersistenceField : m_lineRefLinkedField))
                return;
            bool value = false;
            if (attribute->QueryBoolValue(&value) != tinyxml2::XML_SUCCESS)
                return; // not a boolean text: the setting stays as it is
            // The two items are different TControlItem types, so the conditional needs both cast
            // to their common base.
            if ((isPhantom ? static_cast<ControlItem<XmlBool>&>(m_phantomPersistence)
                           : static_cast<ControlItem<XmlBool>&>(m_lineRefLinked))
                    .SetAndMark(value))
                MarkOnce();
        }
    });
    if (!m_talkback)
        return;
    for (const tinyxml2::XMLElement* child = element->FirstChildElement("talkback"); child != nullptr;
         child = child->NextSiblingElement("talkback"))
        m_talkback->LoadSnapshot(child);
}

void Settings::ApplyPreset(const std::string& className, const std::string& modelName, const std::string& presetName)
{
    if (m_spdifMode.IsActive())
    {
        m_spdifMode.ApplyPreset(className, modelName, presetName);
        if (m_spdifMode.IsDirty())
            MarkOnce();
    }
    // A preset picks the first entry of the list, not the default used by StoreDefaults: with
    // "Digital" listed before "Analogue", the preset selects "Digital". The class, model and
    // preset names matter only to the S/PDIF mode.
    if (m_meterSourceField && m_meterSources.Size() != 0 &&
        m_meterSource.SetAndMark(m_meterSources.Entries().front().Value()))
        MarkOnce();
}

// ---- Sample rate ----

void Settings::Notify(uint32_t eventCode, Clocking* clocking)
{
    if (eventCode != ClockingChangeSampleRate || clocking == nullptr)
        return;
    const uint32_t band = clocking->SampleRateBand();
    m_spdifMode.SetRateBand(band);
    // Bands 0 and 1 allow talkback and band 2, the last of the three, turns it off. With no
    // talkback in the description, only the S/PDIF mode follows the rate.
    if (m_talkback)
        m_talkback->SetAvailable(band != 2);
}
