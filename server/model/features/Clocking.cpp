/*
 * Keeps the sample rate, clock source, lock state, clock-master flag and Dante preferred-master
 * switch in step between clients and the device. A client set enters through ItemChanged, which
 * tells observers at once; the next Update pushes the value to the device and then either confirms
 * it to clients or restores what the device runs. In the other direction RefreshFromHardware and
 * ReadFromAppSpace take the device's numbers and look up the matching list entries. Items hold an
 * entry's text while the device works with numbers, so each crossing goes through enumEntryNumber
 * or FindByNumber. The band is derived from the sample-rate item and is recomputed before
 * observers hear of a rate change.
 */
#include "server/model/features/Clocking.h"

#include <tinyxml2.h>

#include "common/Logging.h"
#include "server/model/AppSpace.h"

uint32_t enumEntryNumber(const XmlEnumElement& entry)
{
    // The option lets an entry show free text to clients and still carry a number: value "48 kHz"
    // with option "48000" gives 48000, while a plain "48000" without an option gives the same.
    const std::string& text = entry.Option().empty() ? entry.Value() : entry.Option();
    uint32_t number = 0;
    if (!readXmlUint(text.c_str(), number))
        ThrowError(BeginError() << "Enum does not evaluate to uint");
    return number;
}

Clocking::Clocking(XmlElement* parent, PalAppSpace& appSpace)
    : XmlElement(parent)
    , m_appSpace(appSpace)
    , m_clockSources(this, cXmlName_ClockSource)
    , m_sampleRates(this, cXmlName_SampleRate)
    , m_clockSource(this)
    , m_sampleRate(this)
    , m_clockMaster(this)
    , m_dantePreferredMaster(this)
{
}

// ---- Device description file ----

void Clocking::ReadDeviceAttribute(XmlAttribute* attribute)
{
    // Without the attribute the member keeps its default of true, so ReadLockState asks the
    // device.
    if (attributeNameIs(attribute, "supports-locked-status"))
        m_supportsLockedStatus = attributeAsBool(attribute);
}

void Clocking::ReadDeviceChild(XmlNode* child)
{
    if (nodeNameIs(child, "clock-source"))
        m_clockSources.ReadDeviceXml(child);
    else if (nodeNameIs(child, "sample-rate"))
        m_sampleRates.ReadDeviceXml(child);
    else if (nodeNameIs(child, "dante-preferred-master"))
    {
        // The member's presence is what HasDantePreferredMaster tests, so it is set after the
        // field has been read; the item is registered, written and saved on that condition alone.
        auto field = std::make_unique<AppSpaceField>();
        field->ReadDeviceXml(child);
        m_dantePreferredMasterField = std::move(field);
    }
}

void Clocking::RegisterItems(ItemList& items)
{
    // Each list is described to clients under the id of its item, so SetId has to follow the
    // registration of that item.
    m_locked.RegisterItem(items);
    m_clockSource.RegisterItem(items);
    m_clockSources.SetId(m_clockSource.Id());
    m_sampleRate.RegisterItem(items);
    m_sampleRates.SetId(m_sampleRate.Id());
    m_clockMaster.RegisterItem(items);
    if (HasDantePreferredMaster())
        m_dantePreferredMaster.RegisterItem(items);
}

bool Clocking::WriteChildren(std::ostream& stream) const
{
    m_locked.WriteDescription(stream);
    // The two lists stand in for the descriptions of the clock-source and sample-rate items, which
    // are not written separately.
    m_clockSources.Write(stream, true);
    m_sampleRates.Write(stream, true);
    m_clockMaster.WriteDescription(stream);
    if (HasDantePreferredMaster())
        m_dantePreferredMaster.WriteDescription(stream);
    return true;
}

void Clocking::WriteValues(std::ostream& stream) const
{
    // The lock and clock-master lines are left out while false; the clock source and sample rate
    // are written whatever they hold.
    if (m_locked.Value())
        m_locked.WriteValue(stream);
    m_clockSource.WriteValue(stream);
    m_sampleRate.WriteValue(stream);
    if (m_clockMaster.Value())
        m_clockMaster.WriteValue(stream);
    if (HasDantePreferredMaster())
        m_dantePreferredMaster.WriteValue(stream);
}

// ---- Client sets ----

void Clocking::ItemChanged(ClockSourceControlItem&)
{
    NotifyObservers(ClockingChangeClockSource);
    MarkChanged();
}

void Clocking::ItemChanged(SampleRateControlItem&)
{
    // The band comes first, so an observer that reads SampleRateBand() while being notified sees
    // the one of the new rate.
    UpdateSampleRateBand();
    NotifyObservers(ClockingChangeSampleRate);
    MarkChanged();
}

void Clocking::ItemChanged(ClockMasterControlItem&)
{
    // Only switching the flag on asks for an update pass; switching it off does not mark the
    // feature here.
    if (m_clockMaster.Value())
        MarkChanged();
}

void Clocking::ItemChanged(DantePreferredMasterControlItem&)
{
    MarkChanged();
}

// ---- Band ----

void Clocking::UpdateSampleRateBand()
{
    // Text that matches no list entry leaves the previous band standing.
    const XmlEnumElement* entry = m_sampleRates.Find(m_sampleRate.Value());
    if (entry == nullptr)
    {
        LogError("Illegally trying to set the sample rate to ", m_sampleRate.Value());
        return;
    }
    // Low is set up front, so the two low rates only have to break. For example "96000" gives the
    // number 96000 and ends as the medium band; a number outside the six cases throws.
    m_sampleRateBand = SampleRateBandLow;
    switch (enumEntryNumber(*entry))
    {
    case 44100:
    case 48000:
        break;
    case 88200:
    case 96000:
        m_sampleRateBand = SampleRateBandMedium;
        break;
    case 176400:
    case 192000:
        m_sampleRateBand = SampleRateBandHigh;
        break;
    default:
        ThrowError(BeginError() << "Invalid sample rate");
    }
    MarkChanged();
}

// ---- Device ----

bool Clocking::ApplySampleRate(HardwareDevice& device)
{
    // A false result, from unknown text or a device error, is what sends Update into
    // RestoreSampleRate. The number is worked out before the try, so an entry without one throws
    // to the caller instead of counting as a refusal.
    const XmlEnumElement* entry = m_sampleRates.Find(m_sampleRate.Value());
    if (entry == nullptr)
        return false;
    const uint32_t rate = enumEntryNumber(*entry);
    try
    {
        // The device is asked first so that a rate it already runs is not set again: item "48000"
        // on a device at 48000 makes no set call and still counts as applied.
        if (device.SampleRate() != rate)
            device.SetSampleRate(rate);
        return true;
    }
    catch (const std::exception& error)
    {
        LogError("Error setting sample rate to ", rate, ": ", error.what());
        return false;
    }
}

bool Clocking::ApplyClockSource(HardwareDevice& device)
{
    // Follows the same contract as ApplySampleRate: true when the device runs the source, false
    // when the text is unknown or the device throws.
    const XmlEnumElement* entry = m_clockSources.Find(m_clockSource.Value());
    if (entry == nullptr)
        return false;
    const uint32_t source = enumEntryNumber(*entry);
    try
    {
        if (device.ClockSource() != source)
            device.SetClockSource(source);
        return true;
    }
    catch (const std::exception& error)
    {
        LogError("Error setting clock source: ", error.what());
        return false;
    }
}

// Observers (the band's users) already followed the client's choice at the
// set; when the device did not take it, everything goes back to what the
// device runs and clients hear the value that stands.
void Clocking::RestoreSampleRate(std::ostream& stream, HardwareDevice& device)
{
    try
    {
        // If the device's rate has no list entry, the item keeps its text. The band is recomputed
        // in either case, because the client's set had already moved it.
        if (const XmlEnumElement* entry = m_sampleRates.FindByNumber(device.SampleRate()))
            m_sampleRate.Assign(entry->Value());
        UpdateSampleRateBand();
    }
    catch (const std::exception& error)
    {
        LogError("Error reading clock settings from device: ", error.what());
    }
    // Placed after the catch, so observers and clients get an answer even when the device could
    // not be read.
    NotifyObservers(ClockingChangeSampleRate);
    m_sampleRate.WriteValue(stream);
}

void Clocking::RestoreClockSource(std::ostream& stream, HardwareDevice& device)
{
    try
    {
        if (const XmlEnumElement* entry = m_clockSources.FindByNumber(device.ClockSource()))
            m_clockSource.Assign(entry->Value());
    }
    catch (const std::exception& error)
    {
        LogError("Error reading clock settings from device: ", error.what());
    }
    NotifyObservers(ClockingChangeClockSource);
    m_clockSource.WriteValue(stream);
}

bool Clocking::ReadLockState(HardwareDevice& device) const
{
    return m_supportsLockedStatus ? device.IsLocked() : true;
}

void Clocking::Update(std::ostream& stream, HardwareDevice& device)
{
    // Testing also clears the mark, so one change is applied once. After a client set observers
    // hear twice: from ItemChanged before the device was asked, and here once it has answered.
    if (m_sampleRate.TestAndClearDirty())
    {
        if (ApplySampleRate(device))
        {
            m_sampleRate.WriteValue(stream);
            UpdateSampleRateBand();
            NotifyObservers(ClockingChangeSampleRate);
        }
        else
            RestoreSampleRate(stream, device);
    }
    if (m_clockSource.TestAndClearDirty())
    {
        if (ApplyClockSource(device))
        {
            m_clockSource.WriteValue(stream);
            NotifyObservers(ClockingChangeClockSource);
        }
        else
            RestoreClockSource(stream, device);
    }
    // The clock-master flag is not sent to the device here; the pass only reports it to clients.
    if (m_clockMaster.TestAndClearDirty())
        m_clockMaster.WriteValue(stream);
    if (HasDantePreferredMaster() && m_dantePreferredMaster.TestAndClearDirty())
    {
        // The switch goes into the application-space image as 1 or 0, not through a clock call on
        // the device.
        m_appSpace.WriteUint32ToField(m_dantePreferredMaster.Value() ? 1 : 0, *m_dantePreferredMasterField);
        m_dantePreferredMaster.WriteValue(stream);
    }
}

void Clocking::RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t flags)
{
    // One try covers all three reads, so a failure at the sample rate also skips the clock source
    // and the lock state in this refresh.
    try
    {
        // The flags are ClockingChange bits: 6 (2 + 4) refreshes the sample rate and the clock
        // source and leaves the lock alone.
        if ((flags & ClockingChangeSampleRate) != 0)
        {
            const XmlEnumElement* entry = m_sampleRates.FindByNumber(device.SampleRate());
            // A device rate without a list entry leaves the item as it is. The mark is not cleared
            // here; an Update that finds it makes no set call as long as the device still runs
            // that rate.
            if (entry != nullptr && m_sampleRate.SetAndMark(entry->Value()))
            {
                m_sampleRate.WriteValue(stream);
                UpdateSampleRateBand();
                NotifyObservers(ClockingChangeSampleRate);
            }
        }
        if ((flags & ClockingChangeClockSource) != 0)
        {
            const XmlEnumElement* entry = m_clockSources.FindByNumber(device.ClockSource());
            if (entry != nullptr && m_clockSource.SetAndMark(entry->Value()))
            {
                m_clockSource.WriteValue(stream);
                NotifyObservers(ClockingChangeClockSource);
            }
        }
        if ((flags & ClockingChangeLock) != 0)
        {
            m_locked.SetAndMark(ReadLockState(device));
            // The mark stays: once the state changed, each refresh reports it.
            if (m_locked.IsDirty())
            {
                m_locked.WriteValue(stream);
                NotifyObservers(ClockingChangeLock);
            }
        }
    }
    catch (const std::exception& error)
    {
        LogError("Error reading clock settings from device: ", error.what());
    }
}

void Clocking::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device)
{
    // There is no stream to write to, so a change is left marked and MarkChanged asks for an
    // update pass. Device errors are not caught here and reach the caller.
    if (const XmlEnumElement* entry = m_sampleRates.FindByNumber(device.SampleRate()))
    {
        if (m_sampleRate.SetAndMark(entry->Value()))
        {
            UpdateSampleRateBand();
            NotifyObservers(ClockingChangeSampleRate);
            MarkChanged();
        }
    }
    if (const XmlEnumElement* entry = m_clockSources.FindByNumber(device.ClockSource()))
    {
        if (m_clockSource.SetAndMark(entry->Value()))
        {
            NotifyObservers(ClockingChangeClockSource);
            MarkChanged();
        }
    }
    if (m_locked.SetAndMark(ReadLockState(device)))
    {
        NotifyObservers(ClockingChangeLock);
        MarkChanged();
    }
    if (HasDantePreferredMaster())
        m_dantePreferredMaster.Assign(appSpace.ReadFieldAsUint32(*m_dantePreferredMasterField) != 0);
}

void Clocking::WriteToHardware(HardwareDevice& device)
{
    // Pushes both values without looking at their marks. The results are dropped: a device error
    // has been logged by then, and the item keeps its value instead of being restored.
    ApplySampleRate(device);
    ApplyClockSource(device);
    ClearDirty();
}

void Clocking::RefreshDantePreferredMaster(std::ostream& stream, HardwareDevice& device)
{
    if (!HasDantePreferredMaster())
        return;
    const AppSpaceField& field = *m_dantePreferredMasterField;
    // The region is re-read before the field is decoded; otherwise the comparison would run
    // against the image's old bytes.
    m_appSpace.RefreshRegion(device, field.offset, field.ByteCount());
    m_dantePreferredMaster.SetAndMark(m_appSpace.ReadFieldAsUint32(field) != 0);
    if (m_dantePreferredMaster.TestAndClearDirty())
        m_dantePreferredMaster.WriteValue(stream);
}

// ---- Snapshots ----

void Clocking::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    // The Dante switch is the only clock setting a snapshot carries; the element is written even
    // when it has no attribute.
    tinyxml2::XMLElement* element = document.NewElement("clocking");
    if (HasDantePreferredMaster())
        element->SetAttribute(cXmlName_DantePreferredMaster, m_dantePreferredMaster.Value() ? "true" : "false");
    parent->InsertEndChild(element);
}

void Clocking::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    const tinyxml2::XMLAttribute* found = lastSnapshotAttribute(element, cXmlName_DantePreferredMaster);
    // A snapshot without the attribute leaves the switch as it stands.
    if (found == nullptr || !HasDantePreferredMaster())
        return;
    // Anything that is not a boolean counts as false.
    m_dantePreferredMaster.SetAndMark(snapshotBool(found).value_or(false));
    // From here the value takes the path of a client set: the next Update writes it into the image
    // and reports it.
    if (m_dantePreferredMaster.IsDirty())
        MarkChanged();
}
