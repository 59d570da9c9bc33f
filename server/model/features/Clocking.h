#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

#include "server/model/AppSpaceFields.h"
#include "server/model/ControlItem.h"
#include "server/model/ModelFeature.h"
#include "server/model/Observable.h"
#include "server/model/XmlElement.h"

// Sample-rate bands: routing, channel availability and the mixer depend on
// the band, not on the exact rate.
enum SampleRateBand : uint32_t
{
    SampleRateBandLow = 0,    // 44100, 48000 Hz
    SampleRateBandMedium = 1, // 88200, 96000 Hz
    SampleRateBandHigh = 2,   // 176400, 192000 Hz
};

// What changed, as observers of Clocking hear it.
enum ClockingChange : uint32_t
{
    ClockingChangeLock = 1,
    ClockingChangeSampleRate = 2,
    ClockingChangeClockSource = 4,
};

// The device's clock: sample rate, clock source, lock state, the clock-master
// flag and, where the description declares it, the Dante preferred-master
// switch. The only feature that talks to the hardware clock.
// The device number of an enumeration entry: its option, else its value;
// throws "Enum does not evaluate to uint" when that is not a number.
uint32_t enumEntryNumber(const XmlEnumElement& entry);

class Clocking : public XmlElement,
                 public Snapshotable,
                 public HardwareUpdateable,
                 public IItemAgent<ClockSourceControlItem>,
                 public IItemAgent<SampleRateControlItem>,
                 public IItemAgent<ClockMasterControlItem>,
                 public IItemAgent<DantePreferredMasterControlItem>,
                 public Observable<Clocking>
{
public:
    // The image holds the Dante preferred-master field.
    Clocking(XmlElement* parent, PalAppSpace& appSpace);

    const char* ElementName() const override { return "clocking"; }
    bool WriteChildren(std::ostream& stream) const override;

    // The "clocking" section of the device description file.
    void ReadDeviceAttribute(XmlAttribute* attribute);
    void ReadDeviceChild(XmlNode* child);
    void RegisterItems(ItemList& items);
    void WriteValues(std::ostream& stream) const;

    // HardwareUpdateable
    void WriteToHardware(HardwareDevice& device) override;
    void RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t flags) override;
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;

    // Snapshotable
    void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document) override;
    void LoadSnapshot(const tinyxml2::XMLElement* element) override;

    // Takes the band from the sample-rate item's text.
    void UpdateSampleRateBand();
    // Re-reads the Dante preferred-master field after the device changed it;
    // writes its value line when it changed.
    void RefreshDantePreferredMaster(std::ostream& stream, HardwareDevice& device);

    uint32_t SampleRateBand() const { return m_sampleRateBand; }
    bool HasDantePreferredMaster() const { return m_dantePreferredMasterField != nullptr; }
    const EnumList& ClockSources() const { return m_clockSources; }
    const EnumList& SampleRates() const { return m_sampleRates; }
    bool SupportsLockedStatus() const { return m_supportsLockedStatus; }

    using LockedItem = TReadOnlyControlItem<XmlBool, cXmlName_Locked>;
    using ClockSourceItem = TControlItem<XmlString, ClockSourceControlItem, cXmlName_ClockSource>;
    using SampleRateItem = TControlItem<XmlString, SampleRateControlItem, cXmlName_SampleRate>;
    using ClockMasterItem = TControlItem<XmlBool, ClockMasterControlItem, cXmlName_ClockMaster>;
    using DantePreferredMasterItem =
        TControlItem<XmlBool, DantePreferredMasterControlItem, cXmlName_DantePreferredMaster>;

    LockedItem& Locked() { return m_locked; }
    ClockSourceItem& ClockSourceItemRef() { return m_clockSource; }
    SampleRateItem& SampleRateItemRef() { return m_sampleRate; }
    ClockMasterItem& ClockMaster() { return m_clockMaster; }
    DantePreferredMasterItem& DantePreferredMaster() { return m_dantePreferredMaster; }

    // IItemAgent
    void ItemChanged(ClockSourceControlItem&) override;
    void ItemChanged(SampleRateControlItem&) override;
    void ItemChanged(ClockMasterControlItem&) override;
    void ItemChanged(DantePreferredMasterControlItem&) override;

private:
    bool ApplySampleRate(HardwareDevice& device);
    bool ApplyClockSource(HardwareDevice& device);
    // After the device refused a client's choice: takes the device's value
    // back into the item and tells observers and clients.
    void RestoreSampleRate(std::ostream& stream, HardwareDevice& device);
    void RestoreClockSource(std::ostream& stream, HardwareDevice& device);
    bool ReadLockState(HardwareDevice& device) const;

    PalAppSpace& m_appSpace;
    std::unique_ptr<AppSpaceField> m_dantePreferredMasterField;
    uint32_t m_sampleRateBand = SampleRateBandLow;
    EnumList m_clockSources;
    EnumList m_sampleRates;
    bool m_supportsLockedStatus = true;

    LockedItem m_locked;
    ClockSourceItem m_clockSource;
    SampleRateItem m_sampleRate;
    ClockMasterItem m_clockMaster;
    DantePreferredMasterItem m_dantePreferredMaster;
};
