#include "server/model/DeviceModel.h"

#include <stdexcept>
#include <type_traits>

#include <tinyxml2.h>

#include "common/Base64.h"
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
    , m_router(this)
    , m_firmware(this, m_appSpace, m_clocking, [this](HardwareDevice& device) { StoreStateInFlash(device); })
    , m_mixer(*this, m_clocking)
    , m_inputs(this, m_appSpace)
    , m_outputs(this, m_appSpace, m_router, m_clocking, &m_inputs, &m_mixer.MixesFeature())
    , m_recordOutputs(this, &m_inputs, &m_outputs, &m_router)
    , m_clocking(this, m_appSpace)
    , m_state(this, m_appSpace)
    , m_presets(this, cXmlName_Preset)
    , m_clock([] { return std::time(nullptr); })
    , m_flashStoreDue(std::time(nullptr))
{
}

DeviceModel::~DeviceModel()
{
    // The clocking goes before the mixer (member order): stop observing it first.
    m_mixer.DetachFromClocking();
}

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
    // "firmware" first, then the features; "monitoring" goes before
    // "clocking", "settings" and "dante" after it, "quick-start",
    // "halo-settings" and "pairable-devices" last.
    m_firmware.Write(stream, true);
    ForEachFeature(*this, [&](const auto& feature) { feature.Write(stream, true); });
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
    dispatcher.SetReader("routing", [this](XmlNode* node) {
        m_clocking.AttachObserver(&m_router);
        m_router.ReadDeviceXml(node);
    });
    dispatcher.SetReader("firmware", [this](XmlNode* node) { m_firmware.ReadDeviceXml(node); });
    dispatcher.SetReader("state", [this](XmlNode* node) { m_state.ReadDeviceXml(node); });
    dispatcher.SetReader("preset", [this](XmlNode* node) { m_presets.ReadDeviceXml(node); });
    dispatcher.SetReader("notifications", [this](XmlNode* node) { readNotificationGroups(node, m_notificationGroups); });
    dispatcher.SetReader("mixer", [this](XmlNode* node) { m_mixer.ReadDeviceXml(node); });
    dispatcher.SetReader("inputs", [this](XmlNode* node) {
        m_clocking.AttachObserver(&m_inputs);
        m_inputs.ReadDeviceXml(node);
    });
    dispatcher.SetReader("outputs", [this](XmlNode* node) {
        m_outputs.SetVelkFamily(m_className == "Velk");
        m_outputs.ReadDeviceXml(node);
    });
    // Its "loopback" children add outputs; after the "outputs" section (as in
    // the shipped files) they end the outputs' list.
    dispatcher.SetReader("record-outputs", [this](XmlNode* node) { m_recordOutputs.ReadDeviceXml(node); });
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
    // "update-firmware", "restore-factory") registers first, then the
    // features (record outputs: the mutable ones only, with their three
    // restore commands).
    m_firmware.RegisterItems(items);
    ForEachFeature(*this, [&](auto& feature) { feature.RegisterItems(items); });

    // After every item: the router's tables are filled with the
    // destinations, in this order.
    m_recordOutputs.BuildRoutingMatrix();
    m_outputs.AddRoutes();
    m_recordOutputs.BindLoopbackColumns();
    m_mixer.AddRoutes();
}

void DeviceModel::ReadNicknameFromImage()
{
    m_nickname.Assign(m_appSpace.ReadFieldAsString(m_nicknameField.offset, m_nicknameField.length));
}

// ---- First read ----

void DeviceModel::Initialise(std::ostream& stream)
{
    // The quick-start field is read here once its feature exists.
    m_firmware.ReadStatus(stream, m_device);
    if (FirmwareUpdatePendingOrBusy())
    {
        // Nothing is checked or written to a device that waits for new
        // firmware; the bus-powered models still show their values and state.
        if (m_modelName == "Quindel QA USB" || m_modelName == "Quindel+ QA")
        {
            m_appSpace.RefreshAll(m_device);
            ReadFromAppSpace();
            m_state.Poll(stream, m_device);
        }
        // The Dante card reads its values here once it exists.
        return;
    }

    // An image that was never read holds no settings of the device: checking
    // it would rebuild the App Storage block and write the defaults over the
    // device's own. The device stays unmounted instead.
    if (!m_appSpace.RefreshAll(m_device))
        ThrowError("The device's application space could not be read; its settings are left untouched");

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
            // Defaults of the rebuilt block.
            ForEachFeature(*this, [&](auto& feature) { feature.StoreDefaults(m_appSpace); });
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
    m_outputs.ReadFromAppSpace(m_appSpace, m_device);
    m_mixer.ReadFromAppSpace(m_appSpace, m_device);
    m_inputs.ReadFromAppSpace(m_appSpace, m_device);
    m_clocking.ReadFromAppSpace(m_appSpace, m_device);
    // Settings and the Dante card read here.
    m_recordOutputs.ReadFromAppSpace(m_appSpace, m_device);
    m_state.ReadFromAppSpace(m_appSpace, m_device);
    // Quick start and halo settings.
}

void DeviceModel::WriteAllToHardware()
{
    m_nickname.ClearDirty();
    m_mixer.WriteToHardware(m_device);
    m_mixer.ClearDirty();
    m_inputs.WriteToHardware(m_device);
    m_inputs.ClearDirty();
    m_outputs.WriteToHardware(m_device);
    m_outputs.ClearDirty();
    // Monitoring writes here.
    m_clocking.WriteToHardware(m_device);
    m_clocking.ClearDirty();
    // Settings write here.
    m_router.WriteToHardware(m_device);
    m_router.ClearDirty();

    // Cleared before the flush: a range the device refuses marks the image
    // again and must stay marked for the next pass.
    m_appSpace.ClearDirty();
    m_appSpace.WritePending(m_device);
    m_recordOutputs.WriteToHardware(m_device);
    m_recordOutputs.ClearDirty();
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
        m_firmware.WriteValues(stream);
        m_state.WriteValues(stream);
        m_clocking.WriteValues(stream);
        // Dante card values here.
        return;
    }
    m_nickname.WriteValue(stream);
    m_sealBroken.WriteValue(stream);
    // Firmware ("version", "needs-update", "firmware-progress") first.
    m_firmware.WriteValues(stream);
    ForEachFeature(*this, [&](auto& feature) { feature.WriteValues(stream); });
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
        if (m_firmware.TestAndClearDirty())
            m_firmware.ProcessCommands(stream, m_device);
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

    // Every feature but the state; it updates last, after the image flush
    // and the routes.
    ForEachFeature(*this, [&](auto& feature) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(feature)>, State>)
        {
            if (feature.TestAndClearDirty())
                feature.Update(stream, m_device);
        }
    });
    // The firmware's commands after the settings (a halo-settings feature
    // joining the list above must update after it).
    if (m_firmware.TestAndClearDirty())
        m_firmware.ProcessCommands(stream, m_device);

    if (m_appSpace.TestAndClearDirty())
        m_appSpace.WritePending(m_device);

    if (m_router.TestAndClearDirty())
        m_router.Update(stream, m_device);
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

bool DeviceModel::StoreStateIfDue(bool force)
{
    if (m_flashStorePending && (force || m_flashStoreDue < Now()))
        StoreStateInFlash(m_device);
    return m_flashStorePending;
}

// ---- Poll and events ----

void DeviceModel::Poll(std::ostream& stream)
{
    if (MassStorageMode() || FirmwareUpdatePendingOrBusy())
        return;
    m_router.CurrentTable().ReadMeters(m_device);
    m_state.PollTemperature(m_device);
    StoreStateIfDue(false);
    Update(stream, false);
}

void DeviceModel::HandleEvent(std::ostream& stream, uint32_t eventCode)
{
    if (FirmwareUpdatePendingOrBusy())
    {
        m_firmware.ReadStatus(stream, m_device);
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
    case 7: m_firmware.ReadStatus(stream, m_device); break;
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
void DeviceModel::RefreshOutputs(std::ostream& stream, uint32_t flags)
{
    m_outputs.RefreshFromHardware(stream, m_device, flags);
}
void DeviceModel::RefreshSettings(std::ostream&, uint32_t) {}
void DeviceModel::RefreshDanteCard(std::ostream&, uint32_t) {}
void DeviceModel::RereadPairableDevices() {}

void DeviceModel::RefreshInputs(std::ostream& stream, uint32_t flags)
{
    m_inputs.RefreshFromHardware(stream, m_device, flags);
}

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

void DeviceModel::ApplyPreset(const std::string& className, const std::string& modelName,
                              const std::string& presetName)
{
    // Each test is asked in this order, also for a feature not present.
    const auto applyIf = [&](bool applies, Presetable* feature) {
        if (applies && feature != nullptr)
            feature->ApplyPreset(className, modelName, presetName);
    };
    applyIf(PresetAppliesToMixer(presetName), &m_mixer);
    applyIf(PresetAppliesToInputs(presetName), &m_inputs);
    applyIf(PresetAppliesToOutputs(presetName), &m_outputs);
    applyIf(PresetAppliesToMonitoring(presetName), nullptr /* monitoring here */);
    applyIf(PresetAppliesToSettings(presetName), nullptr /* the settings here */);
    MarkChanged();
}

void DeviceModel::ItemChanged(NameControlItem&) { MarkChanged(); }
// A client may set it freely; only the flash store sets it on the device's behalf.
void DeviceModel::ItemChanged(SealBrokenControlItem&) { MarkChanged(); }

void DeviceModel::ItemChanged(SnapshotControlItem&)
{
    const std::string text = m_snapshot.Value();
    const std::string backup = SaveSnapshot();
    try
    {
        LoadSnapshot(text);
        // The echo carries the empty text: the snapshot was taken.
        m_snapshot.SetAndMark(std::string());
    }
    catch (const std::exception&)
    {
        // Logged where it was raised. Undo what the snapshot changed so far;
        // the item keeps the client's text, which the echo hands back once.
        try
        {
            LoadSnapshot(backup);
        }
        catch (const std::exception&)
        {
            LogError("Unable to load snapshot or restore backup. Device may be in inconsistent state");
        }
    }
    MarkChanged();
}

void DeviceModel::ItemChanged(SaveSnapshotCommandItem&)
{
    // The next update pass sends the text once and empties the item.
    m_snapshot.Assign(SaveSnapshot());
    m_snapshot.SetDirty();
    MarkChanged();
}

void DeviceModel::ItemChanged(PresetCommandItem&) { ApplyPreset(m_className, m_modelName, m_preset.Value()); }

void DeviceModel::ItemChanged(ResetDeviceCommandItem&)
{
    m_resetDevice.SetDirty();
    MarkChanged();
}

// ---- Snapshots ----

std::string DeviceModel::SaveSnapshot()
{
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("device");
    root->SetAttribute("timestamp", static_cast<int64_t>(Now()));
    document.InsertEndChild(root);

    for (const auto& [name, feature] : SnapshotFeatures())
        feature->SaveSnapshot(root, document);

    tinyxml2::XMLPrinter printer; // indented, no declaration
    document.Print(&printer);
    // CStrSize counts the terminating zero, which is part of the text.
    return Base64Encode(printer.CStr(), static_cast<size_t>(printer.CStrSize()));
}

void DeviceModel::LoadSnapshot(const std::string& text)
{
    const std::string decoded = Base64Decode(text);
    // The document ends at the first zero byte (saved snapshots carry one).
    tinyxml2::XMLDocument document;
    if (document.Parse(decoded.c_str()) != tinyxml2::XML_SUCCESS)
    {
        LogError("Unable to load snapshot: \n", decoded.c_str());
        return;
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement("device");
    if (root == nullptr)
        return;
    for (const tinyxml2::XMLElement* child = root->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
    {
        if (Snapshotable* feature = SnapshotFeature(child->Name()))
            feature->LoadSnapshot(child);
    }
}

std::array<std::pair<std::string_view, Snapshotable*>, 5> DeviceModel::SnapshotFeatures()
{
    // "settings" goes after "mixer", "monitoring" after "clocking".
    return {{{"outputs", &m_outputs},
             {"record-outputs", &m_recordOutputs},
             {"inputs", &m_inputs},
             {"mixer", &m_mixer},
             {"clocking", &m_clocking}}};
}

Snapshotable* DeviceModel::SnapshotFeature(std::string_view elementName)
{
    for (const auto& [name, feature] : SnapshotFeatures())
    {
        if (name == elementName)
            return feature;
    }
    return nullptr;
}

} // namespace Dice3
