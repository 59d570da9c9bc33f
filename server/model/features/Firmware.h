#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "server/model/AppSpace.h"
#include "server/model/AppSpaceFields.h"
#include "server/model/ControlItem.h"
#include "server/model/FirmwareSegment.h"
#include "server/model/HardwareDevice.h"
#include "server/model/XmlElement.h"

class Clocking;

// The element "firmware": which firmware the device runs and whether it needs
// an update, the update itself on a worker thread with its progress, and the
// factory restore.
//
// Threads: everything runs on the device thread except the worker, which
// only calls the device's firmware interface and the stop notification. Its
// outcome comes back through atomics; the device thread joins it once it has
// finished (the worker says so through the end notifier, which the device
// object turns into a device event) and reports the outcome then.
class Firmware : public XmlElement,
                 public IItemAgent<UpdateFirmwareCommandItem>,
                 public IItemAgent<RestoreFactoryCommandItem>
{
public:
    using Segment = FirmwareSegment;
    using SegmentList = std::vector<std::shared_ptr<Segment>>;

    using VersionItem = TReadOnlyControlItem<XmlString, cXmlName_Version>;
    using NeedsUpdateItem = TReadOnlyControlItem<XmlBool, cXmlName_NeedsUpdate>;
    using ProgressItem = TReadOnlyControlItem<XmlUint, cXmlName_FirmwareProgress>;
    using UpdateFirmwareItem = TCommandItem<XmlBool, UpdateFirmwareCommandItem, cXmlName_UpdateFirmware>;
    using RestoreFactoryItem = TCommandItem<XmlBool, RestoreFactoryCommandItem, cXmlName_RestoreFactory>;

    // Stores the device's state in flash; called on the device thread just
    // before a worker starts.
    using StoreStateFunction = std::function<void(HardwareDevice&)>;

    // `appSpace` is the device's main image (version fields live there);
    // `clocking` gives the clock sources for the factory restore.
    Firmware(XmlElement* parent, AppSpace& appSpace, const Clocking& clocking, StoreStateFunction storeState);
    // Joins a worker that still exists.
    ~Firmware() override;
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    const char* ElementName() const override { return "firmware"; }
    bool WriteChildren(std::ostream& stream) const override;

    // The "firmware" section: notifications and segments.
    void ReadDeviceXml(XmlNode* node);
    void RegisterItems(ItemList& items);
    // The bundle's firmware values: "version" when not empty, "needs-update"
    // when true, "firmware-progress" when not 0.
    void WriteValues(std::ostream& stream) const;

    // Reads versions, hardware type and encryption from the device, or the
    // progress while an update runs; joins a worker that has finished.
    void ReadStatus(std::ostream& stream, HardwareDevice& device);
    // The write pass: starts a requested update, runs a requested restore.
    void ProcessCommands(std::ostream& stream, HardwareDevice& device);
    // The update pass's name for it, as every feature has.
    void Update(std::ostream& stream, HardwareDevice& device) { ProcessCommands(stream, device); }
    // Starts the update worker (also used by quick start).
    void StartUpdateThread(HardwareDevice& device);

    // IItemAgent
    void ItemChanged(UpdateFirmwareCommandItem&) override;
    void ItemChanged(RestoreFactoryCommandItem&) override;

    bool NeedsUpdate() const { return m_needsUpdate.Value(); }
    bool Busy() const { return m_busy.load(); }
    // The device's poll is suspended and the reduced paths taken meanwhile.
    bool UpdatePendingOrBusy() const { return NeedsUpdate() || Busy() || DeviceWasReset(); }
    // A finished update or a factory restore ended with the device's reset:
    // the device restarts and arrives anew, so this model reads nothing more
    // from it.
    bool DeviceWasReset() const { return m_deviceReset.load(); }

    // The installed version of segments without a version field.
    void SetFallbackInstalledVersion(uint32_t version) { m_fallbackInstalledVersion = version; }
    // Called on the worker thread as its last act; the device object raises a
    // firmware-progress event with it so that the device thread joins.
    void SetWorkerEndNotifier(std::function<void()> notifier) { m_workerEnd = std::move(notifier); }

    const SegmentList& Segments() const { return m_segments; }
    uint32_t StartNotification() const { return m_startNotification; }
    uint32_t StopNotification() const { return m_stopNotification; }
    const VersionItem& Version() const { return m_version; }
    const NeedsUpdateItem& NeedsUpdateValue() const { return m_needsUpdate; }
    const ProgressItem& Progress() const { return m_progress; }
    // A worker exists (running, or finished and not yet joined).
    bool HasWorker() const { return m_worker.joinable(); }

    // Outdated: the device runs the build the file is (encrypted or not) and
    // an older version.
    static bool IsOutdated(const Segment& segment);

private:
    void ReadSegment(XmlNode* node);
    // Re-reads a field's bytes from the device, then its value.
    // Nothing when the device did not answer.
    std::optional<uint32_t> ReadField(HardwareDevice& device, const AppSpaceField& field);
    void JoinFinishedWorker(std::ostream& stream, HardwareDevice& device);
    void UpdateThreadMain(HardwareDevice& device, SegmentList list);
    void WriteLineIfChanged(std::ostream& stream, ControlItem<XmlUint>& item);

    AppSpace& m_appSpace;
    const Clocking& m_clocking;
    StoreStateFunction m_storeState;

    VersionItem m_version;
    NeedsUpdateItem m_needsUpdate;
    ProgressItem m_progress;
    UpdateFirmwareItem m_updateFirmware;
    RestoreFactoryItem m_restoreFactory;

    uint32_t m_startNotification = 0;
    uint32_t m_stopNotification = 0;

    std::atomic<bool> m_updateRequested{false};
    bool m_restoreRequested = false;
    std::atomic<bool> m_busy{false};

    SegmentList m_segments;
    std::thread m_worker;
    std::atomic<bool> m_workerFinished{false};
    std::atomic<bool> m_updateFailed{false};
    std::atomic<bool> m_deviceReset{false};
    std::function<void()> m_workerEnd;

    // Present when its byte offset is not 0.
    AppSpaceField m_hardwareTypeField;
    uint32_t m_fallbackInstalledVersion = 0;
};
