#pragma once

// Adding a feature to the device model (features live in model/features/):
// 1. The feature class: an XmlElement child of the model that implements
//    HardwareUpdateable, and ModelFeature / Snapshotable / Presetable where
//    it takes part in the description file, snapshots or presets; its items
//    register through RegisterItems and report through WriteValues.
// 2. Here: a member at its place in the member order below (a feature that
//    another one uses comes first), built in the constructor.
// 3. In DeviceModel.cpp, its row in FeatureById. Every pass walks the
//    features through the pass orders declared together there (description
//    and item ids, values, update, App Storage defaults, image read, write
//    to the device, presets, snapshots, routes); add the feature to those it
//    takes part in. Its section of the description file is read under its
//    element name (set-up before the read: ReadDeviceXml); a feature in the
//    route order provides AddRoutes. The device events, the poll and the
//    first read call features by name where each needs its own call.
// 4. A family that refreshes the feature on a notification: a Refresh...
//    hook below and its call in DeviceFamilies.cpp.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ReusableTextStream.h"
#include "server/model/AppSpace.h"
#include "server/model/AppSpaceFields.h"
#include "server/model/AppStorageBlock.h"
#include "server/model/ControlItem.h"
#include "server/model/DeviceDescription.h"
#include "server/model/ModelFeature.h"
#include "server/model/XmlElement.h"
#include "server/model/features/Clocking.h"
#include "server/model/features/DanteCard.h"
#include "server/model/features/Firmware.h"
#include "server/model/features/HaloSettings.h"
#include "server/model/features/Inputs.h"
#include "server/model/features/Mixer.h"
#include "server/model/features/Monitoring.h"
#include "server/model/features/Outputs.h"
#include "server/model/features/PairableDevices.h"
#include "server/model/features/QuickStart.h"
#include "server/model/features/RecordOutputs.h"
#include "server/model/features/Router.h"
#include "server/model/features/Settings.h"
#include "server/model/features/State.h"

namespace Dice3 {

// The root element "device" of a mounted interface's model: owns the
// features, the application-space image, the device's own items and its
// preset list, and runs the update pass, the flash store, the poll and the
// device-event handling.
class DeviceModel : public XmlElement,
                    public Presetable,
                    public IItemAgent<NameControlItem>,
                    public IItemAgent<SealBrokenControlItem>,
                    public IItemAgent<SnapshotControlItem>,
                    public IItemAgent<SaveSnapshotCommandItem>,
                    public IItemAgent<PresetCommandItem>,
                    public IItemAgent<ResetDeviceCommandItem>
{
public:
    using NicknameItem = TControlItem<XmlString, NameControlItem, cXmlName_Nickname>;
    using SealBrokenItem = TControlItem<XmlBool, SealBrokenControlItem, cXmlName_SealBroken>;
    // The longest snapshot text a client may load. The fullest snapshot of
    // the largest shipped model (every nickname at its longest, in the
    // characters XML escapes longest) is far shorter: a test holds every
    // shipped model to a quarter of this.
    static constexpr std::size_t kMaxSnapshotText = 512 * 1024;
    // The snapshot item. A client's text longer than kMaxSnapshotText is
    // refused before it is stored, decoded or parsed: it could hold no
    // device's snapshot, and its parse would cost the device thread (and
    // every client waiting on it) time and memory in proportion to it.
    class SnapshotItem final : public TControlItem<XmlString, SnapshotControlItem, cXmlName_Snapshot>
    {
    public:
        using TControlItem::TControlItem;
        void SetValue(const char* text) override;
        // A snapshot text goes out once, when taken, and is then emptied: a
        // refused load has no held value to echo.
        void WriteHeldValue(std::ostream&) const override {}
        // The length of the text the last set brought when it was refused; 0
        // when it was taken.
        std::size_t RefusedLength() const { return m_refusedLength; }

    private:
        std::size_t m_refusedLength = 0;
    };
    using SaveSnapshotItem = TCommandItem<XmlBool, SaveSnapshotCommandItem, cXmlName_SaveSnapshot>;
    using PresetItem = TCommandItem<XmlString, PresetCommandItem, cXmlName_Preset>;
    using ResetDeviceItem = TCommandItem<XmlBool, ResetDeviceCommandItem, cXmlName_ResetDevice>;

    static constexpr uint32_t kDescriptionVersion = 2;
    static constexpr std::time_t kFlashStoreDelaySeconds = 2;
    // The longest that later sets hold back the store of the first change
    // not yet stored.
    static constexpr std::time_t kFlashStoreLongestDelaySeconds = 10;
    // What a client's set of an item costs the device thread, counted in
    // sets of a plain item (the device manager's budget per pass): a
    // snapshot load and a preset rewrite much of the device.
    static constexpr std::size_t kSnapshotLoadCost = 32;
    static constexpr std::size_t kPresetCost = 32;

    explicit DeviceModel(HardwareDevice& device);
    ~DeviceModel() override;

    const char* ElementName() const override { return "device"; }
    void WriteAttributes(std::ostream& stream) const override;
    bool WriteChildren(std::ostream& stream) const override;

    // Family hook for device events; acts on user notifications (event 8).
    virtual void HandleDeviceEvent(std::ostream& stream, uint32_t eventCode);
    virtual bool PresetAppliesToMixer(const std::string& presetName);
    virtual bool PresetAppliesToInputs(const std::string& presetName);
    virtual bool PresetAppliesToOutputs(const std::string& presetName);
    virtual bool PresetAppliesToMonitoring(const std::string& presetName);
    virtual bool PresetAppliesToSettings(const std::string& presetName);

    // Builds the model from the device description's root and registers all
    // items into `items` (index = item id).
    void ReadDeviceXml(XmlNode* deviceNode, ItemList& items);
    // First read of a mounted device; writes the value lines it produces.
    void Initialise(std::ostream& stream);
    // The update pass: after client sets (fromClient) and at the end of polls.
    void Update(std::ostream& stream, bool fromClient);
    // Asks the device to store its state in flash; a failure stays pending.
    void StoreStateInFlash(HardwareDevice& device);
    // The periodic poll.
    void Poll(std::ostream& stream);
    // A device event (codes 4 to 8), then the family hook.
    void HandleEvent(std::ostream& stream, uint32_t eventCode);
    // Stores a pending flash store when it is due, or at once when `force`.
    // Answers whether a store still waits.
    bool StoreStateIfDue(bool force);
    // Tries again the writes the device refused, when their pause is over,
    // and reports what that changed. Answers whether writes still wait.
    bool RetryRefusedWrites(std::ostream& stream);
    void ReadFromAppSpace();
    void WriteAllToHardware();
    void WriteAllValues(std::ostream& stream);

    // Presetable: hands a named preset to each feature that the family's
    // preset test lets take part (mixer, inputs, outputs, monitoring,
    // settings, in this order). The name is not checked against the preset
    // list; each feature decides what a name it does not know does.
    void ApplyPreset(const std::string& className, const std::string& modelName,
                     const std::string& presetName) override;

    // The snapshot text of the whole device: Base64 of a "device" document
    // (with its terminating zero byte) holding one element per feature.
    std::string SaveSnapshot();
    // Loads a snapshot text. A text that is not an XML document is logged
    // and changes nothing; an error raised by a feature propagates.
    void LoadSnapshot(const std::string& text);

    // A client's set of the item `itemId`, in sets of a plain item.
    std::size_t ItemCost(uint32_t itemId) const;

    // IItemAgent
    void ItemChanged(NameControlItem&) override;
    void ItemChanged(SealBrokenControlItem&) override;
    void ItemChanged(SnapshotControlItem&) override;
    void ItemChanged(SaveSnapshotCommandItem&) override;
    void ItemChanged(PresetCommandItem&) override;
    void ItemChanged(ResetDeviceCommandItem&) override;

    // Device attributes.
    void SetDeviceId(uint32_t id) { m_deviceId = id; }
    void SetProtocol(std::string protocol) { m_protocol = std::move(protocol); }
    void SetModelName(std::string name) { m_modelName = std::move(name); }
    void SetClassName(std::string name) { m_className = std::move(name); }
    void SetSerialNumber(std::string serial) { m_serialNumber = std::move(serial); }
    const std::string& ModelName() const { return m_modelName; }
    const std::string& ClassName() const { return m_className; }
    uint32_t DeviceId() const { return m_deviceId; }

    // True while the device needs new firmware or is being updated; the
    // poll is suspended and only firmware, clocking and the Dante card are
    // updated then.
    bool FirmwareUpdatePendingOrBusy() const { return m_firmware.UpdatePendingOrBusy(); }
    // The quick-start feature's "msd-mode" item: the device is not polled
    // while it is true.
    bool MassStorageMode() const { return m_quickStart.InMassStorageMode(); }

    HardwareDevice& Device() { return m_device; }
    PalAppSpace& AppSpaceImage() { return m_appSpace; }
    Clocking& ClockingFeature() { return m_clocking; }
    Firmware& FirmwareFeature() { return m_firmware; }
    Router& RouterFeature() { return m_router; }
    Inputs& InputsFeature() { return m_inputs; }
    Mixer& MixerFeature() { return m_mixer; }
    Outputs& OutputsFeature() { return m_outputs; }
    RecordOutputs::Collection& RecordOutputsFeature() { return m_recordOutputs; }
    State& StateFeature() { return m_state; }
    Settings& SettingsFeature() { return m_settings; }
    Monitoring& MonitoringFeature() { return m_monitoring; }
    QuickStart& QuickStartFeature() { return m_quickStart; }
    DanteCard& DanteCardFeature() { return m_danteCard; }
    HaloSettings& HaloSettingsFeature() { return m_haloSettings; }
    PairableDevices& PairableDevicesFeature() { return m_pairableDevices; }
    EnumList& Presets() { return m_presets; }
    const NotificationGroups& Groups() const { return m_notificationGroups; }
    const AppSpaceByteField& NicknameField() const { return m_nicknameField; }

    NicknameItem& Nickname() { return m_nickname; }
    SealBrokenItem& SealBroken() { return m_sealBroken; }
    SnapshotItem& Snapshot() { return m_snapshot; }
    ResetDeviceItem& ResetDevice() { return m_resetDevice; }

    bool IsFlashStorePending() const { return m_flashStorePending; }
    std::time_t FlashStoreDue() const { return m_flashStoreDue; }
    // The system clock (whole seconds) of the flash store and of snapshot
    // timestamps; tests replace it.
    void SetClock(std::function<std::time_t()> clock) { m_clock = std::move(clock); }

protected:
    // The feature that loads the snapshot element of that name, or none.
    virtual Snapshotable* SnapshotFeature(std::string_view elementName);

    // Feature refreshes that family hooks ask for.
    void RefreshMonitoring(std::ostream& stream, uint32_t flags);
    void RefreshOutputs(std::ostream& stream, uint32_t flags);
    void RefreshInputs(std::ostream& stream, uint32_t flags);
    void RefreshSettings(std::ostream& stream, uint32_t flags);
    void RefreshDanteCard(std::ostream& stream, uint32_t flags);
    void RereadPairableDevices();
    void PollPowerMode(std::ostream& stream);
    void RefreshDantePreferredMaster(std::ostream& stream);

    // Calls `action` with the group name for every notification word taken
    // from the device and every group whose mask shares a bit with it, words
    // in arrival order, groups by ascending mask.
    void ForEachNotifiedGroup(const std::function<void(const std::string&)>& action);

private:
    // The feature member of a feature id, or a marker for a feature not
    // built yet; and the walk of one pass order (DeviceModel.cpp).
    template <auto id, typename Self>
    static decltype(auto) FeatureById(Self& self);
    template <const auto& order, typename Self, typename Function>
    static void ForEachFeatureIn(Self& self, Function&& function);
    // The features in snapshots, with their element names: saved and looked
    // up in this order.
    std::vector<std::pair<std::string_view, Snapshotable*>> SnapshotFeatures();

    void ReadNicknameFromImage();
    // After a flush: releases or holds the pass's value lines, and reads back
    // what the device holds where a write was given up.
    void ReportFlushedPass(std::ostream& stream, const std::string& report);
    // An invalid App Storage block at mount: the copy of the device's flash,
    // when it holds a valid block, replaces it. Answers whether it did.
    bool RestoreStoredAppStorage(const MonitorConverter& converter);
    // An invalid App Storage block at mount: the copy kept on disk while a
    // block went to the device, when there is a valid one, replaces it.
    bool RestoreJournaledAppStorage(const MonitorConverter& converter);
    // At mount: a device that refused any read of its image is not mounted
    // (the mount is tried again).
    void ThrowIfAnyReadFailed() const;
    std::time_t Now() const { return m_clock(); }

    HardwareDevice& m_device;
    PalAppSpace m_appSpace;
    AppSpaceByteField m_nicknameField;
    uint32_t m_maxNicknameLength = 0;

    std::string m_protocol;
    std::string m_modelName;
    std::string m_className;
    std::string m_serialNumber;
    uint32_t m_deviceId = 0;
    uint32_t m_busId = 0;
    uint32_t m_version = kDescriptionVersion;

    NicknameItem m_nickname;
    SealBrokenItem m_sealBroken;
    SnapshotItem m_snapshot;
    SaveSnapshotItem m_saveSnapshot;
    PresetItem m_preset;
    ResetDeviceItem m_resetDevice;

    // The router comes before the features that route through it.
    Router m_router;

    // Features in member order. The pairable devices come last, so they are
    // destroyed first: their heartbeat threads are joined before anything
    // they use goes.
    QuickStart m_quickStart;
    Firmware m_firmware;
    Mixer m_mixer;
    Inputs m_inputs;
    Outputs m_outputs;
    RecordOutputs::Collection m_recordOutputs;
    Clocking m_clocking;
    Settings m_settings;
    Monitoring m_monitoring;
    DanteCard m_danteCard;
    State m_state;
    HaloSettings m_haloSettings;
    PairableDevices m_pairableDevices;

    EnumList m_presets;

    std::function<std::time_t()> m_clock;
    std::time_t m_flashStoreDue;
    bool m_flashStorePending = false;
    // When the oldest change not yet stored was made (while a store is pending).
    std::time_t m_unstoredSince = 0;

    // Makes the snapshot that the next update pass sends.
    void TakeSnapshotForClients();
    // A saved snapshot goes to the clients at most once per poll period: a
    // save after one went out waits for the next poll, and a save while one
    // waits is answered by it, so a flood of saves sends each subscriber
    // one snapshot a period.
    bool m_snapshotSentThisPeriod = false;
    bool m_saveWaiting = false;

    // Value lines of passes whose writes the device refused: a change is
    // reported once the device took it, or replaced by what the device holds
    // when its write was given up.
    std::string m_heldReport;
    // Update's value lines of one pass (model mutex held, as for every model touch).
    ReusableTextStream m_passStream;

    NotificationGroups m_notificationGroups;
};

} // namespace Dice3
