#include "server/model/DeviceModel.h"

#include <stdexcept>

#include "common/Logging.h"
#include "server/model/AppStorageBlock.h"

namespace Dice3 {

DeviceModel::DeviceModel(HardwareDevice& device)
    : m_device(device)
    , m_appSpace(this)
    , m_nickname(this)
    , m_sealBroken(this)
    , m_snapshot(this)
    , m_saveSnapshot(this)
    , m_preset(this)
    , m_resetDevice(this)
    , m_clocking(this, m_appSpace)
    , m_state(this, m_appSpace)
    , m_presets(this, cXmlName_Preset)
    , m_clock([] { return std::time(nullptr); })
    , m_flashStoreDue(std::time(nullptr))
{
}

DeviceModel::~DeviceModel() = default;

// ---- Description ----

void DeviceModel::WriteAttributes(std::ostream& stream) const
{
    writeXmlAttribute(stream, "id", m_deviceId);
    writeXmlAttribute(stream, "protocol", m_protocol);
    writeXmlAttribute(stream, "model", m_modelName);
    writeXmlAttribute(stream, "class", m_className);
    writeXmlAttribute(stream, "bus-id", m_busId);
    writeXmlAttribute(stream, "serial-number", m_serialNumber);
    writeXmlAttribute(stream, "version", m_version);
}

bool DeviceModel::WriteChildren(std::ostream& stream) const
{
    m_nickname.WriteDescription(stream);
    m_sealBroken.WriteDescription(stream);
    m_snapshot.WriteDescription(stream);
    m_saveSnapshot.WriteDescription(stream);
    m_resetDevice.WriteDescription(stream);
    // The preset list carries the "preset" item's id.
    m_presets.Write(stream, true);
    // "firmware" here.
    // "mixer" here.
    // "inputs" here.
    // "outputs" here.
    // "record-outputs" here.
    // "monitoring" here.
    m_clocking.Write(stream, true);
    // "settings" and "dante" here.
    m_state.Write(stream, true);
    // "quick-start", "halo-settings" and "pairable-devices" here.
    return true;
}

// ---- Building the model ----

void DeviceModel::ReadDeviceXml(XmlNode* deviceNode, ItemList& items)
{
    m_version = cDescriptionVersion;

    DeviceSectionDispatcher dispatcher;
    dispatcher.SetReader("nickname", [this](XmlNode* node) {
        m_nicknameField = readAppSpaceByteField(node);
        m_maxNicknameLength = m_nicknameField.length;
    });
    dispatcher.SetReader("clocking", [this](XmlNode* node) {
        forEachAttributeAndChild(
            node, [this](XmlAttribute* attribute) { m_clocking.ReadDeviceAttribute(attribute); },
            [this](XmlNode* child) { m_clocking.ReadDeviceChild(child); });
    });
    dispatcher.SetReader("appspace", [this](XmlNode* node) { m_appSpace.ReadDeviceXml(node); });
    dispatcher.SetReader("routing", [this](XmlNode* node) { m_routingSizes.ReadDeviceXml(node); });
    dispatcher.SetReader("state", [this](XmlNode* node) { m_state.ReadDeviceXml(node); });
    dispatcher.SetReader("preset", [this](XmlNode* node) { m_presets.ReadDeviceXml(node); });
    dispatcher.SetReader("notifications", [this](XmlNode* node) { readNotificationGroups(node, m_notificationGroups); });
    // Mixer section here.
    // Inputs section here.
    // Outputs section here.
    // Record-outputs section here.
    // The sections of features not yet part of the model are passed over.
    dispatcher.DispatchAll(deviceNode);

    // Item ids: list positions, in this order.
    reserveItemId(items);
    reserveItemId(items);
    m_nickname.RegisterItem(items);
    m_sealBroken.RegisterItem(items);
    m_snapshot.RegisterItem(items);
    m_saveSnapshot.RegisterItem(items);
    m_presets.SetId(static_cast<uint32_t>(items.size()));
    m_preset.RegisterItem(items);
    m_resetDevice.RegisterItem(items);
    // Firmware ("version", "needs-update", "firmware-progress",
    // "update-firmware", "restore-factory") registers here.
    // Mixer items here.
    // Input items here.
    // Output items here.
    // Record-output items (mutable only) and their three
    // "restore-input-routing" commands here.
    // Monitoring items here.
    m_clocking.RegisterItems(items);
    // Settings, then the Dante card, register here.
    m_state.RegisterItems(items);
    // Quick start ("msd-mode"), halo settings and the pairable devices
    // register here.

    // After every item: the router's tables are filled with the
    // destinations, in this order.
    // Record outputs complete their routing matrix here.
    // Output routes here.
    // Loopback default-routing records bound here.
    // Mixer-input routes here.
}

void DeviceModel::ReadNicknameFromImage()
{
    m_nickname.Assign(m_appSpace.ReadFieldAsString(m_nicknameField.offset, m_nicknameField.length));
}

// ---- First read ----

void DeviceModel::Initialise(std::ostream& stream)
{
    // The quick-start field and the firmware status are read here once their
    // features exist.
    if (FirmwareUpdatePendingOrBusy())
        return; // only the bus-powered models and the Dante card read more then

    m_appSpace.RefreshAll(m_device);

    // The stored monitor preset of older layouts is converted only with
    // flexible monitoring, which the monitoring feature declares.
    const MonitorConverter converter = identityMonitorConverter();
    if (m_appSpace.AppStorageSize() != 0)
    {
        AppStorage& storage = m_appSpace.Storage();
        const bool valid = validateAppStorage(storage.Block(), converter);
        storage.MarkChanged();
        if (valid)
        {
            if (m_sealBroken.SetAndMark(true))
                MarkChanged();
            StoreStateInFlash(m_device);
        }
        else
        {
            resetAppStorageBlock(storage.Block());
            // Defaults of the rebuilt block, in this order.
            // Mixer defaults here.
            // Input defaults here.
            // Output defaults here.
            // Monitoring and settings defaults here.
            if (m_sealBroken.SetAndMark(false))
                MarkChanged();
        }
    }

    m_clocking.RefreshFromHardware(stream, m_device, 0xFFFFFFFFu);
    ReadFromAppSpace();
    WriteAllToHardware();
    WriteAllValues(stream);
    // Each pairable device reads its state here.
}

void DeviceModel::ReadFromAppSpace()
{
    ReadNicknameFromImage();
    m_clocking.UpdateSampleRateBand();
    // Monitoring reads here.
    // Outputs read here.
    // Mixer reads here.
    // Inputs read here.
    m_clocking.ReadFromAppSpace(m_appSpace, m_device);
    // Settings and the Dante card read here.
    // Record outputs read here.
    m_state.ReadFromAppSpace(m_appSpace, m_device);
    // Quick start and halo settings.
}

void DeviceModel::WriteAllToHardware()
{
    m_nickname.ClearDirty();
    // Mixer writes here.
    // Inputs write here.
    // Outputs write here.
    // Monitoring writes here.
    m_clocking.WriteToHardware(m_device);
    m_clocking.ClearDirty();
    // Settings write here.
    // Router writes here.

    // Cleared before the flush: a range the device refuses marks the image
    // again and must stay marked for the next pass.
    m_appSpace.ClearDirty();
    m_appSpace.WritePending(m_device);
    // Record outputs write here.
    // Quick start and halo settings write here.
    ClearDirty();
    if (m_appSpace.IsDirty())
        XmlElement::MarkDirtyUpward(this);
}

void DeviceModel::WriteAllValues(std::ostream& stream)
{
    // The quick-start values come first.
    if (FirmwareUpdatePendingOrBusy())
    {
        // Firmware values here.
        m_state.WriteValues(stream);
        m_clocking.WriteValues(stream);
        // Dante card values here.
        return;
    }
    m_nickname.WriteValue(stream);
    m_sealBroken.WriteValue(stream);
    // Firmware ("version", "needs-update", "firmware-progress") here.
    // Mixer values here.
    // Input values here.
    // Output values here.
    // Record-output values here.
    // Monitoring values here.
    m_clocking.WriteValues(stream);
    // Settings and Dante card values here.
    m_state.WriteValues(stream);
    // Halo settings values here.
}

// ---- Update pass ----

void DeviceModel::Update(std::ostream& stream, bool fromClient)
{
    if (!TestAndClearDirty())
        return;
    // The quick-start feature updates here.

    if (FirmwareUpdatePendingOrBusy())
    {
        // Firmware, then clocking, then the Dante card.
        if (m_clocking.TestAndClearDirty())
            m_clocking.Update(stream, m_device);
        return;
    }

    if (m_resetDevice.TestAndClearDirty())
    {
        // Back to false without a new mark: a mark would reset the device
        // again at the next pass that finds the model changed.
        if (m_resetDevice.Assign(false))
            m_resetDevice.WriteValue(stream);
        try
        {
            m_device.ResetDevice();
        }
        catch (const std::exception&)
        {
            // Logged where it was raised; the device stays as it is.
        }
        return;
    }

    if (m_nickname.TestAndClearDirty())
    {
        if (m_nickname.Value().size() > m_maxNicknameLength)
        {
            LogError("Attempt to set the nickname to an invalid length, resetting...");
            ReadNicknameFromImage();
        }
        else
            m_appSpace.WriteStringToField(m_nickname.Value(), m_nicknameField.offset, m_nicknameField.length,
                                          m_nicknameField.command);
        m_nickname.WriteValue(stream);
    }
    if (m_snapshot.TestAndClearDirty())
    {
        m_snapshot.WriteValue(stream);
        m_snapshot.Assign(std::string());
    }
    if (m_sealBroken.TestAndClearDirty())
        m_sealBroken.WriteValue(stream);

    // Mixer updates here.
    // Inputs update here.
    // Outputs update here.
    // Record outputs update here.
    // Monitoring updates here.
    if (m_clocking.TestAndClearDirty())
        m_clocking.Update(stream, m_device);
    // Settings, firmware and halo settings update here.

    if (m_appSpace.TestAndClearDirty())
        m_appSpace.WritePending(m_device);

    // Router updates here.
    // The Dante card updates here.
    if (m_state.TestAndClearDirty())
    {
        m_state.Update(stream, m_device);
        m_state.WriteValues(stream);
    }

    if (fromClient)
    {
        m_flashStoreDue = Now() + cFlashStoreDelaySeconds;
        m_flashStorePending = true;
    }
}

// ---- Flash store ----

void DeviceModel::StoreStateInFlash(HardwareDevice& device)
{
    if (m_sealBroken.SetAndMark(true))
        MarkChanged();
    try
    {
        m_appSpace.ClearDirty();
        if (!m_appSpace.WritePending(device))
            throw std::runtime_error("the device did not take every change");
        device.SendNotification(m_appSpace.FlashCommand());
        m_flashStorePending = false;
    }
    catch (const std::exception& error)
    {
        LogError("Error requesting device to store state in flash: ", error.what());
    }
}

void DeviceModel::StoreStateIfDue(bool force)
{
    if (m_flashStorePending && (force || m_flashStoreDue < Now()))
        StoreStateInFlash(m_device);
}

// ---- Poll and events ----

void DeviceModel::Poll(std::ostream& stream)
{
    if (MassStorageMode() || FirmwareUpdatePendingOrBusy())
        return;
    // The router reads the meters of the current band's routes here.
    m_state.PollTemperature(m_device);
    StoreStateIfDue(false);
    Update(stream, false);
}

void DeviceModel::HandleEvent(std::ostream& stream, uint32_t eventCode)
{
    if (FirmwareUpdatePendingOrBusy())
    {
        // The firmware status is read here.
        m_state.Poll(stream, m_device, eventCode);
        m_clocking.RefreshFromHardware(stream, m_device, ClockingChangeSampleRate);
        // The Dante card refreshes here.
        // No family hook runs meanwhile: drop the words so they cannot pile up.
        m_device.TakeUserNotifications();
        return;
    }
    switch (eventCode)
    {
    case 4: m_clocking.RefreshFromHardware(stream, m_device, ClockingChangeSampleRate); break;
    case 5: m_clocking.RefreshFromHardware(stream, m_device, ClockingChangeClockSource); break;
    case 6: m_clocking.RefreshFromHardware(stream, m_device, ClockingChangeLock); break;
    case 7: break; // the firmware feature reads its status here
    default: break;
    }
    HandleDeviceEvent(stream, eventCode);
    // Words that arrived after the hook took its share, or that no hook
    // takes, go now: they are never read later.
    if (eventCode == 8)
        m_device.TakeUserNotifications();
}

void DeviceModel::HandleDeviceEvent(std::ostream&, uint32_t) {}

void DeviceModel::ForEachNotifiedGroup(const std::function<void(const std::string&)>& action)
{
    for (const uint32_t word : m_device.TakeUserNotifications())
    {
        for (const auto& [mask, name] : m_notificationGroups)
        {
            if ((mask & word) != 0)
                action(name);
        }
    }
}

// Places where the family hooks reach features that join the model later.
void DeviceModel::RefreshMonitoring(std::ostream&, uint32_t) {}
void DeviceModel::RefreshOutputs(std::ostream&, uint32_t) {}
void DeviceModel::RefreshInputs(std::ostream&, uint32_t) {}
void DeviceModel::RefreshSettings(std::ostream&, uint32_t) {}
void DeviceModel::RefreshDanteCard(std::ostream&, uint32_t) {}
void DeviceModel::RereadPairableDevices() {}

void DeviceModel::PollPowerMode(std::ostream& stream) { m_state.Poll(stream, m_device); }

void DeviceModel::RefreshDantePreferredMaster(std::ostream& stream)
{
    m_clocking.RefreshDantePreferredMaster(stream, m_device);
}

// ---- Presets and items ----

bool DeviceModel::PresetAppliesToMixer(const std::string&) { return true; }
bool DeviceModel::PresetAppliesToInputs(const std::string&) { return true; }
bool DeviceModel::PresetAppliesToOutputs(const std::string&) { return true; }
bool DeviceModel::PresetAppliesToMonitoring(const std::string&) { return true; }
bool DeviceModel::PresetAppliesToSettings(const std::string&) { return true; }

void DeviceModel::ApplyPreset(const std::string&, const std::string&, const std::string& presetName)
{
    ThrowError(BeginError() << "Not implemented: preset " << presetName);
}

void DeviceModel::ItemChanged(NameControlItem&) { MarkChanged(); }
void DeviceModel::ItemChanged(SealBrokenControlItem&) { MarkChanged(); }

void DeviceModel::ItemChanged(ResetDeviceCommandItem&)
{
    m_resetDevice.SetDirty();
    MarkChanged();
}

// Snapshots and presets are taken up by the device items feature; until it
// is part of the model their sets are stored in the items only.
void DeviceModel::ItemChanged(SnapshotControlItem&) {}
void DeviceModel::ItemChanged(SaveSnapshotCommandItem&) {}
void DeviceModel::ItemChanged(PresetCommandItem&) {}

} // namespace Dice3

// ---- Families ----

void Quindel::DeviceModel::HandleDeviceEvent(std::ostream& stream, uint32_t eventCode)
{
    if (eventCode != 8)
        return;
    ForEachNotifiedGroup([&](const std::string& group) {
        if (group == "dim-mute" || group == "monitor")
            RefreshMonitoring(stream, 0);
    });
}

void QuindelUSB::DeviceModel::HandleDeviceEvent(std::ostream& stream, uint32_t eventCode)
{
    if (eventCode != 8)
        return;
    ForEachNotifiedGroup([&](const std::string& group) {
        if (group == "dim-mute")
        {
            RefreshMonitoring(stream, 0);
            PollPowerMode(stream);
        }
        else if (group == "monitor")
            RefreshMonitoring(stream, 0);
    });
}

void Moravel::DeviceModel::HandleDeviceEvent(std::ostream& stream, uint32_t eventCode)
{
    if (eventCode != 8)
        return;
    ForEachNotifiedGroup([&](const std::string& group) {
        if (group == "dim-mute" || group == "monitor" || group == "monitor-other")
        {
            RefreshMonitoring(stream, 0);
            RefreshOutputs(stream, 0);
        }
        else if (group == "input-other")
            RefreshInputs(stream, 196);
    });
}

void Velk::DeviceModel::HandleDeviceEvent(std::ostream& stream, uint32_t eventCode)
{
    if (eventCode != 8)
        return;
    ForEachNotifiedGroup([&](const std::string& group) {
        if (group == "input-gain")
            RefreshInputs(stream, 1);
        else if (group == "input-other")
            RefreshInputs(stream, 1022);
        else if (group == "output")
        {
            RefreshMonitoring(stream, 0);
            RefreshOutputs(stream, 0);
        }
        else if (group == "global")
        {
            RefreshSettings(stream, 0);
            RefreshInputs(stream, 256);
            RefreshOutputs(stream, 0);
            RereadPairableDevices();
        }
        else if (group == "dante-persist")
            RefreshDantePreferredMaster(stream);
        else if (group == "dante-volatile")
            RefreshDanteCard(stream, 0);
        else if (group == "temperature")
            PollPowerMode(stream);
    });
}

std::unique_ptr<Dice3::DeviceModel> createDeviceModel(const std::string& className, HardwareDevice& device)
{
    const auto family = deviceFamilyForClass(className);
    if (!family)
        throw std::runtime_error("Unrecognised class name " + className);
    switch (*family)
    {
    case DeviceFamily::Quindel: return std::make_unique<Quindel::DeviceModel>(device);
    case DeviceFamily::QuindelUSB: return std::make_unique<QuindelUSB::DeviceModel>(device);
    case DeviceFamily::Velk: return std::make_unique<Velk::DeviceModel>(device);
    case DeviceFamily::Moravel: return std::make_unique<Moravel::DeviceModel>(device);
    }
    throw std::runtime_error("Unrecognised class name " + className);
}
