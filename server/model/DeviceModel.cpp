#include "server/model/DeviceModel.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <tinyxml2.h>

#include "common/Base64.h"
#include "common/Logging.h"
#include "server/model/AppStorageBlock.h"

namespace Dice3 {

namespace {

// The item ids of value lines (<item id="N" .../>, written back to back).
std::set<std::string> itemIdsOf(const std::string& lines)
{
    std::set<std::string> ids;
    constexpr std::string_view kId = "<item id=\"";
    for (size_t at = lines.find(kId); at != std::string::npos; at = lines.find(kId, at + 1))
    {
        const size_t start = at + kId.size();
        ids.insert(lines.substr(start, lines.find('"', start) - start));
    }
    return ids;
}

// `lines` without the lines of the items that `newer` reports.
std::string withoutItemsOf(const std::string& lines, const std::string& newer)
{
    const std::set<std::string> replaced = itemIdsOf(newer);
    if (replaced.empty())
        return lines;
    std::string kept;
    size_t at = 0;
    while (at < lines.size())
    {
        size_t end = lines.find("/>", at);
        end = end == std::string::npos ? lines.size() : end + 2;
        const std::string line = lines.substr(at, end - at);
        const auto ids = itemIdsOf(line);
        if (ids.empty() || replaced.count(*ids.begin()) == 0)
            kept += line;
        at = end;
    }
    return kept;
}

} // namespace

// ---- The features and the order of each pass ----

namespace {

// Every feature of the model, in member order, built or not.
enum class FeatureId
{
    QuickStart,
    Firmware,
    Mixer,
    Inputs,
    Outputs,
    RecordOutputs,
    Clocking,
    Settings,
    Monitoring,
    DanteCard,
    State,
    HaloSettings,
    PairableDevices,
};

// What FeatureById answers for a feature that is not part of the model yet:
// the passes pass over it.
struct NotBuilt
{};

template <typename Feature>
constexpr bool kIsBuilt = !std::is_same_v<std::remove_cvref_t<Feature>, NotBuilt>;

// A preset reaches a feature when the family's test for it answers true.
struct PresetStep
{
    FeatureId feature;
    bool (DeviceModel::*applies)(const std::string& presetName);
};

// The order of every pass. Each keeps the place of the features not built
// yet, so a feature joins every pass with its row in FeatureById.

// The description's elements, the item ids and the section readers (the
// readers are looked up by section name; the file's order is the order read).
constexpr std::array kDescriptionOrder{FeatureId::Firmware,       FeatureId::Mixer,         FeatureId::Inputs,
                                       FeatureId::Outputs,        FeatureId::RecordOutputs, FeatureId::Monitoring,
                                       FeatureId::Clocking,       FeatureId::Settings,      FeatureId::DanteCard,
                                       FeatureId::State,          FeatureId::QuickStart,    FeatureId::HaloSettings,
                                       FeatureId::PairableDevices};
// The value bundle: first, also while the firmware is busy; then either the
// busy order or, after the model's own items, the full order.
constexpr std::array kFirstValueOrder{FeatureId::QuickStart};
constexpr std::array kBusyValueOrder{FeatureId::Firmware, FeatureId::State, FeatureId::Clocking, FeatureId::DanteCard};
constexpr std::array kValueOrder{FeatureId::Firmware, FeatureId::Mixer,         FeatureId::Inputs,
                                 FeatureId::Outputs,  FeatureId::RecordOutputs, FeatureId::Monitoring,
                                 FeatureId::Clocking, FeatureId::Settings,      FeatureId::DanteCard,
                                 FeatureId::State,    FeatureId::HaloSettings};
// The update pass: first, also while the firmware is busy; then either the
// busy order or the full order, the image flush, the router and the rest.
constexpr std::array kFirstUpdateOrder{FeatureId::QuickStart};
constexpr std::array kBusyUpdateOrder{FeatureId::Firmware, FeatureId::Clocking, FeatureId::DanteCard};
constexpr std::array kUpdateOrder{FeatureId::Mixer,         FeatureId::Inputs,     FeatureId::Outputs,
                                  FeatureId::RecordOutputs, FeatureId::Monitoring, FeatureId::Clocking,
                                  FeatureId::Settings,      FeatureId::Firmware,   FeatureId::HaloSettings};
constexpr std::array kUpdateAfterRouterOrder{FeatureId::DanteCard, FeatureId::State};
// The defaults of a rebuilt App Storage block.
constexpr std::array kDefaultsOrder{FeatureId::Mixer, FeatureId::Inputs, FeatureId::Outputs, FeatureId::Monitoring,
                                    FeatureId::Settings};
// Loading the values from the image.
constexpr std::array kImageReadOrder{FeatureId::Monitoring, FeatureId::Outputs,       FeatureId::Mixer,
                                     FeatureId::Inputs,     FeatureId::Clocking,      FeatureId::Settings,
                                     FeatureId::DanteCard,  FeatureId::RecordOutputs, FeatureId::State,
                                     FeatureId::QuickStart, FeatureId::HaloSettings};
// Writing the whole state once: before the router and the image flush, then
// after them.
constexpr std::array kWriteOrder{FeatureId::Mixer,      FeatureId::Inputs,   FeatureId::Outputs,
                                 FeatureId::Monitoring, FeatureId::Clocking, FeatureId::Settings};
constexpr std::array kWriteAfterFlushOrder{FeatureId::RecordOutputs, FeatureId::QuickStart, FeatureId::HaloSettings};
// Presets: every test is asked, also for a feature not built yet.
constexpr std::array kPresetOrder{PresetStep{FeatureId::Mixer, &DeviceModel::PresetAppliesToMixer},
                                  PresetStep{FeatureId::Inputs, &DeviceModel::PresetAppliesToInputs},
                                  PresetStep{FeatureId::Outputs, &DeviceModel::PresetAppliesToOutputs},
                                  PresetStep{FeatureId::Monitoring, &DeviceModel::PresetAppliesToMonitoring},
                                  PresetStep{FeatureId::Settings, &DeviceModel::PresetAppliesToSettings}};
// Snapshot elements, saved in this order and named like the features.
constexpr std::array kSnapshotOrder{FeatureId::Outputs,   FeatureId::RecordOutputs, FeatureId::Inputs,
                                    FeatureId::Mixer,     FeatureId::Settings,      FeatureId::Clocking,
                                    FeatureId::Monitoring};
// Filling the routing tables, after the record outputs' own setup.
constexpr std::array kRouteOrder{FeatureId::Outputs, FeatureId::RecordOutputs, FeatureId::Mixer};

constexpr bool NamesEachOnce(const auto& order)
{
    for (std::size_t i = 0; i < order.size(); ++i)
    {
        for (std::size_t j = i + 1; j < order.size(); ++j)
        {
            if (order[i] == order[j])
                return false;
        }
    }
    return true;
}
static_assert(NamesEachOnce(kDescriptionOrder) && NamesEachOnce(kBusyValueOrder) && NamesEachOnce(kValueOrder) &&
              NamesEachOnce(kBusyUpdateOrder) && NamesEachOnce(kUpdateOrder) &&
              NamesEachOnce(kUpdateAfterRouterOrder) && NamesEachOnce(kDefaultsOrder) &&
              NamesEachOnce(kImageReadOrder) && NamesEachOnce(kWriteOrder) && NamesEachOnce(kWriteAfterFlushOrder) &&
              NamesEachOnce(kSnapshotOrder) && NamesEachOnce(kRouteOrder));

// Calls function.operator()<index>() for each index below count, in order.
template <std::size_t count, typename Function>
void ForEachIndex(Function&& function)
{
    [&]<std::size_t... index>(std::index_sequence<index...>)
    {
        (function.template operator()<index>(), ...);
    }
    (std::make_index_sequence<count>());
}

// The routes a feature adds to the routing tables; the record outputs bind
// their default routings to the loopback inputs.
template <typename Feature>
void AddRoutesOf(Feature& feature)
{
    feature.AddRoutes();
}
void AddRoutesOf(RecordOutputs::Collection& recordOutputs)
{
    recordOutputs.BindLoopbackColumns();
}

} // namespace

// The features by id: one row per feature that is part of the model.
template <auto id, typename Self>
decltype(auto) DeviceModel::FeatureById(Self& self)
{
    if constexpr (id == FeatureId::Mixer)
        return (self.m_mixer);
    else if constexpr (id == FeatureId::Inputs)
        return (self.m_inputs);
    else if constexpr (id == FeatureId::Outputs)
        return (self.m_outputs);
    else if constexpr (id == FeatureId::RecordOutputs)
        return (self.m_recordOutputs);
    else if constexpr (id == FeatureId::Firmware)
        return (self.m_firmware);
    else if constexpr (id == FeatureId::Clocking)
        return (self.m_clocking);
    else if constexpr (id == FeatureId::Settings)
        return (self.m_settings);
    else if constexpr (id == FeatureId::Monitoring)
        return (self.m_monitoring);
    else if constexpr (id == FeatureId::State)
        return (self.m_state);
    else if constexpr (id == FeatureId::QuickStart)
        return (self.m_quickStart);
    else if constexpr (id == FeatureId::DanteCard)
        return (self.m_danteCard);
    else if constexpr (id == FeatureId::HaloSettings)
        return (self.m_haloSettings);
    else if constexpr (id == FeatureId::PairableDevices)
        return (self.m_pairableDevices);
    else
        return NotBuilt{};
}

template <const auto& order, typename Self, typename Function>
void DeviceModel::ForEachFeatureIn(Self& self, Function&& function)
{
    ForEachIndex<order.size()>([&]<std::size_t index>() {
        decltype(auto) feature = FeatureById<order[index]>(self);
        if constexpr (kIsBuilt<decltype(feature)>)
            function(feature);
    });
}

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
    , m_quickStart(this, m_appSpace, m_firmware, device)
    , m_firmware(this, m_appSpace, m_clocking, [this](HardwareDevice& device) { StoreStateInFlash(device); })
    , m_mixer(*this, m_clocking)
    , m_inputs(this, m_appSpace)
    , m_outputs(this, m_appSpace, m_router, m_clocking, &m_inputs, &m_mixer.MixesFeature())
    , m_recordOutputs(this, &m_inputs, &m_outputs, &m_router)
    , m_clocking(this, m_appSpace)
    , m_settings(this, m_appSpace, m_inputs, m_outputs, m_recordOutputs, m_router, m_mixer.MixerInputsFeature(),
                 m_clocking)
    , m_monitoring(this, m_outputs, m_appSpace.Storage())
    , m_danteCard(this, m_inputs, m_outputs)
    , m_state(this, m_appSpace)
    , m_haloSettings(this, m_appSpace)
    , m_pairableDevices(this, m_appSpace, device)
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
    ForEachFeatureIn<kDescriptionOrder>(*this, [&](const auto& feature) { feature.Write(stream, true); });
    return true;
}

// ---- Building the model ----

void DeviceModel::ReadDeviceXml(XmlNode* deviceNode, ItemList& items)
{
    m_version = kDescriptionVersion;

    DeviceSectionDispatcher dispatcher;
    dispatcher.SetReader("nickname", [this](XmlNode* node) {
        m_nicknameField = readAppSpaceByteField(node);
        m_maxNicknameLength = m_nicknameField.length;
    });
    dispatcher.SetReader("appspace", [this](XmlNode* node) { m_appSpace.ReadDeviceXml(node); });
    dispatcher.SetReader("routing", [this](XmlNode* node) {
        m_clocking.AttachObserver(&m_router);
        m_router.ReadDeviceXml(node);
    });
    dispatcher.SetReader("preset", [this](XmlNode* node) { m_presets.ReadDeviceXml(node); });
    dispatcher.SetReader("notifications",
                         [this](XmlNode* node) { readNotificationGroups(node, m_notificationGroups); });
    // Each feature reads the section of its element name. The record outputs'
    // "loopback" children add outputs; after the "outputs" section (as in the
    // shipped files) they end the outputs' list. The sections of features not
    // yet part of the model are passed over.
    ForEachFeatureIn<kDescriptionOrder>(*this, [&](auto& feature) {
        dispatcher.SetReader(feature.ElementName(), [&](XmlNode* node) {
            using Feature = std::decay_t<decltype(feature)>;
            if constexpr (std::is_same_v<Feature, Clocking>)
            {
                forEachAttributeAndChild(
                    node, [&](XmlAttribute* attribute) { feature.ReadDeviceAttribute(attribute); },
                    [&](XmlNode* child) { feature.ReadDeviceChild(child); });
            }
            else
            {
                if constexpr (std::is_same_v<Feature, Inputs>)
                    m_clocking.AttachObserver(&feature);
                if constexpr (std::is_same_v<Feature, Outputs>)
                    feature.SetVelkFamily(m_className == "Velk");
                feature.ReadDeviceXml(node);
            }
        });
    });
    dispatcher.DispatchAll(deviceNode);
    // Every field must lie inside its image: refused now rather than
    // addressed out of bounds later.
    m_settings.CheckFields(m_appSpace.Size());
    m_state.CheckFields(m_appSpace.Size());
    m_quickStart.CheckFields(m_appSpace.Size());
    m_danteCard.CheckFields(m_appSpace.Size());
    m_haloSettings.CheckFields(m_appSpace.Size());
    m_pairableDevices.CheckFields(m_appSpace.Size());
    m_danteCard.AttachChannels();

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
    // Then the features (record outputs: the mutable ones only, with their
    // three restore commands).
    ForEachFeatureIn<kDescriptionOrder>(*this, [&](auto& feature) { feature.RegisterItems(items); });

    // After every item: the router's tables are filled with the
    // destinations.
    m_recordOutputs.BuildRoutingMatrix();
    ForEachFeatureIn<kRouteOrder>(*this, [](auto& feature) { AddRoutesOf(feature); });
}

void DeviceModel::ReadNicknameFromImage()
{
    m_nickname.Assign(m_appSpace.ReadFieldAsString(m_nicknameField.offset, m_nicknameField.length));
}

// ---- First read ----

void DeviceModel::Initialise(std::ostream& stream)
{
    // Before the image is read: the feature fetches its own bytes.
    m_quickStart.ReadFromAppSpace(m_appSpace, m_device);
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
        if (m_danteCard.HasAvailable())
        {
            m_appSpace.RefreshAll(m_device);
            m_danteCard.ReadFromAppSpace(m_appSpace, m_device);
            m_danteCard.RefreshFromHardware(stream, m_device, 0);
        }
        return;
    }

    // An image that was never read holds no settings of the device: checking
    // it would rebuild the App Storage block and write the defaults over the
    // device's own. The device stays unmounted instead, also when only a
    // field read before it failed (the firmware status, the quick start
    // flag): the value served would be the unread one.
    m_appSpace.RefreshAll(m_device);
    ThrowIfAnyReadFailed();

    // The stored monitor preset of older layouts is converted only with
    // flexible monitoring, which the monitoring feature declares.
    const MonitorConverter converter =
        m_monitoring.IsFlexible() ? flexibleMonitoringConverter(m_outputs.AnalogueCount()) : identityMonitorConverter();
    if (m_appSpace.AppStorageSize() != 0)
    {
        AppStorage& storage = m_appSpace.Storage();
        m_appSpace.SetJournal(AppStorageJournal(m_modelName, m_serialNumber));
        // A block cut short (the server ended while it went to the device)
        // is not the end of the settings: the copy kept while it was sent
        // completes it, else the copy in flash is whole.
        const bool valid = validateAppStorage(storage.Block(), converter) || RestoreJournaledAppStorage(converter) ||
                           RestoreStoredAppStorage(converter);
        storage.MarkChanged();
        if (valid)
        {
            if (m_sealBroken.SetAndMark(true))
                MarkChanged();
            StoreStateInFlash(m_device);
        }
        else
        {
            const auto block = storage.Block();
            // A blank block held nothing: the device was never given one.
            if (std::all_of(block.begin(), block.end(), [](uint8_t byte) { return byte == 0; }))
                TRACE(TraceAppSpace, "The device holds no App Storage block yet: its settings start from the defaults");
            else
                LogError("The App Storage block read from the device is invalid and its flash holds no valid copy: "
                         "the settings it held are lost and start again from the defaults");
            resetAppStorageBlock(block);
            // Defaults of the rebuilt block.
            ForEachFeatureIn<kDefaultsOrder>(*this, [&](auto& feature) { feature.StoreDefaults(m_appSpace); });
            if (m_sealBroken.SetAndMark(false))
                MarkChanged();
        }
    }

    m_clocking.RefreshFromHardware(stream, m_device, 0xFFFFFFFFu);
    ReadFromAppSpace();
    // The features' own reads of their fields: nothing is written from a
    // value the device did not give.
    ThrowIfAnyReadFailed();
    WriteAllToHardware();
    WriteAllValues(stream);
    // A device paired already starts its heartbeat without a client.
    m_pairableDevices.RefreshPairedStates(m_device);
}

void DeviceModel::ThrowIfAnyReadFailed() const
{
    if (m_appSpace.ReadFailures() != 0)
        ThrowError("The device's application space could not be read; its settings are left untouched");
}

bool DeviceModel::RestoreJournaledAppStorage(const MonitorConverter& converter)
{
    auto copy = m_appSpace.Journal().Read(m_appSpace.AppStorageSize());
    if (!copy || !validateAppStorage(*copy, converter))
        return false;
    const auto target = m_appSpace.Storage().Block();
    std::copy(copy->begin(), copy->end(), target.begin());
    LogWarning("The App Storage block read from the device was cut short while it was being written; completed it "
               "from the copy kept while it was sent");
    return true;
}

bool DeviceModel::RestoreStoredAppStorage(const MonitorConverter& converter)
{
    std::vector<uint8_t> stored;
    try
    {
        stored = m_device.ReadStoredSettings(static_cast<uint32_t>(m_appSpace.Size()));
    }
    catch (const std::exception&)
    {
        return false; // logged where it was raised
    }
    const size_t offset = m_appSpace.AppOfs();
    const size_t size = m_appSpace.AppStorageSize();
    if (stored.size() < offset + size)
        return false;
    std::vector<uint8_t> block(stored.begin() + static_cast<std::ptrdiff_t>(offset),
                               stored.begin() + static_cast<std::ptrdiff_t>(offset + size));
    if (!validateAppStorage(block, converter))
        return false;
    const auto target = m_appSpace.Storage().Block();
    std::copy(block.begin(), block.end(), target.begin());
    LogError("The App Storage block read from the device is invalid; restored the copy stored in flash: the changes "
             "made since that store are lost");
    return true;
}

void DeviceModel::ReadFromAppSpace()
{
    ReadNicknameFromImage();
    m_clocking.UpdateSampleRateBand();
    ForEachFeatureIn<kImageReadOrder>(*this, [&](auto& feature) { feature.ReadFromAppSpace(m_appSpace, m_device); });
}

void DeviceModel::WriteAllToHardware()
{
    const auto writeAndClear = [this](auto& element) {
        element.WriteToHardware(m_device);
        element.ClearDirty();
    };
    m_nickname.ClearDirty();
    ForEachFeatureIn<kWriteOrder>(*this, writeAndClear);
    writeAndClear(m_router);

    // Cleared before the flush: a range the device refuses marks the image
    // again and must stay marked for the next pass.
    m_appSpace.ClearDirty();
    m_appSpace.WritePending(m_device);
    ForEachFeatureIn<kWriteAfterFlushOrder>(*this, writeAndClear);
    ClearDirty();
    if (m_appSpace.IsDirty())
        XmlElement::MarkDirtyUpward(this);
}

void DeviceModel::WriteAllValues(std::ostream& stream)
{
    const auto writeValues = [&](auto& feature) { feature.WriteValues(stream); };
    ForEachFeatureIn<kFirstValueOrder>(*this, writeValues);
    if (FirmwareUpdatePendingOrBusy())
    {
        ForEachFeatureIn<kBusyValueOrder>(*this, writeValues);
        return;
    }
    m_nickname.WriteValue(stream);
    m_sealBroken.WriteValue(stream);
    ForEachFeatureIn<kValueOrder>(*this, writeValues);
}

// ---- Update pass ----

void DeviceModel::Update(std::ostream& stream, bool fromClient)
{
    if (!TestAndClearDirty())
        return;
    const auto update = [&](auto& element) {
        if (element.TestAndClearDirty())
            element.Update(stream, m_device);
    };
    ForEachFeatureIn<kFirstUpdateOrder>(*this, update);

    if (FirmwareUpdatePendingOrBusy())
    {
        ForEachFeatureIn<kBusyUpdateOrder>(*this, update);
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

    // The pass's value lines go out once the device took its writes. The
    // stream is kept from pass to pass: building one costs more than most
    // passes format.
    ReusableTextStream& pass = m_passStream;
    pass.Clear();
    const auto updateInPass = [&](auto& element) {
        if (element.TestAndClearDirty())
            element.Update(pass, m_device);
    };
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
        m_nickname.WriteValue(pass);
    }
    if (m_snapshot.TestAndClearDirty())
    {
        m_snapshot.WriteValue(pass);
        m_snapshot.Assign(std::string());
    }
    if (m_sealBroken.TestAndClearDirty())
        m_sealBroken.WriteValue(pass);

    ForEachFeatureIn<kUpdateOrder>(*this, updateInPass);

    if (m_firmware.DeviceWasReset())
    {
        // A factory restore in this pass reset the device: what is left to
        // write would go to a device that has gone, and its settings are the
        // factory's now (no store follows either: see StoreStateIfDue).
        ReportFlushedPass(stream, pass.Text());
        return;
    }

    if (m_appSpace.TestAndClearDirty())
        m_appSpace.WritePending(m_device);

    updateInPass(m_router);
    ForEachFeatureIn<kUpdateAfterRouterOrder>(*this, [&](auto& feature) {
        if (!feature.TestAndClearDirty())
            return;
        feature.Update(pass, m_device);
        // The state's values follow its update.
        if constexpr (std::is_same_v<std::decay_t<decltype(feature)>, State>)
            feature.WriteValues(pass);
    });

    ReportFlushedPass(stream, pass.Text());

    if (fromClient)
    {
        // Each batch moves the store on, but a stream of sets that never
        // pauses holds it back only so long.
        const std::time_t now = Now();
        if (!m_flashStorePending)
            m_unstoredSince = now;
        m_flashStoreDue = std::min(now + kFlashStoreDelaySeconds, m_unstoredSince + kFlashStoreLongestDelaySeconds);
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
        // What the device refuses is not held back from the store: it
        // stores what it took, and stores again once refused writes that
        // are still tried went through.
        m_appSpace.ClearDirty();
        m_appSpace.WritePending(device);
        device.SendNotification(m_appSpace.FlashCommand());
        m_flashStorePending = m_appSpace.HasWritesWaiting();
        if (m_flashStorePending)
        {
            m_unstoredSince = Now();
            m_flashStoreDue = m_unstoredSince + kFlashStoreDelaySeconds;
        }
    }
    catch (const std::exception& error)
    {
        LogError("Error requesting device to store state in flash: ", error.what());
        // Tried again a second or two later, not at every poll.
        m_flashStorePending = true;
        m_flashStoreDue = Now() + 1;
    }
}

bool DeviceModel::StoreStateIfDue(bool force)
{
    // A device that was reset is restarting; after a factory restore a store
    // would also bring back the settings just erased.
    if (m_firmware.DeviceWasReset())
        m_flashStorePending = false;
    if (m_flashStorePending && (force || m_flashStoreDue < Now()))
        StoreStateInFlash(m_device);
    return m_flashStorePending;
}

bool DeviceModel::RetryRefusedWrites(std::ostream& stream)
{
    if (m_appSpace.HasWritesWaiting() || !m_heldReport.empty())
        Update(stream, false);
    return m_appSpace.HasWritesWaiting();
}

void DeviceModel::ReportFlushedPass(std::ostream& stream, const std::string& report)
{
    m_heldReport += report;
    const auto givenUp = m_appSpace.TakeGivenUpRanges();
    const bool blockGivenUp = m_appSpace.TakeBlockGivenUp();
    if (!givenUp.empty() || blockGivenUp)
    {
        // The device kept its own bytes where a write was given up: the
        // items follow them again, and their lines replace the held ones.
        for (const PendingRange& range : givenUp)
            m_appSpace.RefreshRegion(m_device, static_cast<uint32_t>(range.offset),
                                     static_cast<uint32_t>(range.length));
        std::ostringstream readBack;
        if (m_nickname.Assign(m_appSpace.ReadFieldAsString(m_nicknameField.offset, m_nicknameField.length)))
            m_nickname.WriteValue(readBack);
        m_inputs.RefreshFromImage(readBack, m_device, 0xFFFFFFFFu);
        m_outputs.RefreshFromImage(readBack, m_device, 0xFFFFFFFFu);
        if (blockGivenUp)
        {
            // The names kept in the block are the device's again
            // (PalAppSpace): the items follow.
            for (const auto& input : m_inputs.All())
                input->ReloadStoredNickname(readBack);
            for (const auto& output : m_outputs.List())
                output->ReloadStoredNickname(readBack);
            for (const auto& mix : m_mixer.MixesFeature().List())
                mix->ReloadStoredNickname(readBack);
        }
        const std::string corrected = std::move(readBack).str();
        m_heldReport = withoutItemsOf(m_heldReport, corrected) + corrected;
    }
    if (m_appSpace.HasWritesWaiting())
        return;
    if (m_appSpace.TakeRecovered() && !m_flashStorePending)
    {
        // A write that went through late missed the store that followed its set.
        m_flashStorePending = true;
        m_unstoredSince = Now();
        m_flashStoreDue = m_unstoredSince + kFlashStoreDelaySeconds;
    }
    stream << m_heldReport;
    m_heldReport.clear();
}

// ---- Poll and events ----

void DeviceModel::Poll(std::ostream& stream)
{
    // A new poll period: a save that waited is answered now, with the
    // device as it is now, also when the device itself is not polled.
    m_snapshotSentThisPeriod = false;
    const bool saveAnswered = m_saveWaiting;
    if (m_saveWaiting)
    {
        m_saveWaiting = false;
        TakeSnapshotForClients();
    }
    if (MassStorageMode() || FirmwareUpdatePendingOrBusy())
    {
        if (saveAnswered)
            Update(stream, false);
        return;
    }
    m_router.CurrentTable().ReadMeters(m_device);
    m_state.PollTemperature(m_device);
    StoreStateIfDue(false);
    Update(stream, false);
}

void DeviceModel::HandleEvent(std::ostream& stream, uint32_t eventCode)
{
    if (m_firmware.DeviceWasReset())
    {
        // Only the worker's join and its last progress: the device itself
        // is restarting and answers nothing until it arrives anew.
        m_firmware.ReadStatus(stream, m_device);
        m_device.TakeUserNotifications();
        return;
    }
    if (FirmwareUpdatePendingOrBusy())
    {
        m_firmware.ReadStatus(stream, m_device);
        m_state.Poll(stream, m_device, eventCode);
        m_clocking.RefreshFromHardware(stream, m_device, ClockingChangeSampleRate);
        m_danteCard.RefreshFromHardware(stream, m_device, 0);
        // No family hook runs meanwhile: drop the words so they cannot pile up.
        m_device.TakeUserNotifications();
        return;
    }
    switch (eventCode)
    {
    case 4:
        m_clocking.RefreshFromHardware(stream, m_device, ClockingChangeSampleRate);
        break;
    case 5:
        m_clocking.RefreshFromHardware(stream, m_device, ClockingChangeClockSource);
        break;
    case 6:
        m_clocking.RefreshFromHardware(stream, m_device, ClockingChangeLock);
        break;
    case 7:
        m_firmware.ReadStatus(stream, m_device);
        break;
    default:
        break;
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

// The feature refreshes that the family hooks ask for.
void DeviceModel::RefreshMonitoring(std::ostream& stream, uint32_t flags)
{
    m_monitoring.RefreshFromHardware(stream, m_device, flags);
}
void DeviceModel::RefreshOutputs(std::ostream& stream, uint32_t flags)
{
    m_outputs.RefreshFromHardware(stream, m_device, flags);
}
void DeviceModel::RefreshSettings(std::ostream& stream, uint32_t flags)
{
    m_settings.RefreshFromHardware(stream, m_device, flags);
}
void DeviceModel::RefreshDanteCard(std::ostream& stream, uint32_t flags)
{
    m_danteCard.RefreshFromHardware(stream, m_device, flags);
}
void DeviceModel::RereadPairableDevices()
{
    m_pairableDevices.RefreshPairedStates(m_device);
}

void DeviceModel::RefreshInputs(std::ostream& stream, uint32_t flags)
{
    m_inputs.RefreshFromHardware(stream, m_device, flags);
}

void DeviceModel::PollPowerMode(std::ostream& stream)
{
    m_state.Poll(stream, m_device);
}

void DeviceModel::RefreshDantePreferredMaster(std::ostream& stream)
{
    m_clocking.RefreshDantePreferredMaster(stream, m_device);
}

// ---- Presets and items ----

bool DeviceModel::PresetAppliesToMixer(const std::string&)
{
    return true;
}
bool DeviceModel::PresetAppliesToInputs(const std::string&)
{
    return true;
}
bool DeviceModel::PresetAppliesToOutputs(const std::string&)
{
    return true;
}
bool DeviceModel::PresetAppliesToMonitoring(const std::string&)
{
    return true;
}
bool DeviceModel::PresetAppliesToSettings(const std::string&)
{
    return true;
}

void DeviceModel::ApplyPreset(const std::string& className, const std::string& modelName, const std::string& presetName)
{
    ForEachIndex<kPresetOrder.size()>([&]<std::size_t index>() {
        constexpr PresetStep kStep = kPresetOrder[index];
        // The test is asked also for a feature not built yet.
        if (!(this->*kStep.applies)(presetName))
            return;
        decltype(auto) feature = FeatureById<kStep.feature>(*this);
        if constexpr (kIsBuilt<decltype(feature)>)
            static_cast<Presetable&>(feature).ApplyPreset(className, modelName, presetName);
    });
    MarkChanged();
}

void DeviceModel::ItemChanged(NameControlItem&)
{
    MarkChanged();
}
// A client may set it freely; only the flash store sets it on the device's behalf.
void DeviceModel::ItemChanged(SealBrokenControlItem&)
{
    MarkChanged();
}

void DeviceModel::SnapshotItem::SetValue(const char* text)
{
    m_refusedLength = 0;
    if (text != nullptr && ::strnlen(text, kMaxSnapshotText + 1) > kMaxSnapshotText)
    {
        m_refusedLength = std::strlen(text);
        ReportToAgent();
        return;
    }
    TControlItem::SetValue(text);
}

void DeviceModel::ItemChanged(SnapshotControlItem&)
{
    if (const std::size_t refused = m_snapshot.RefusedLength(); refused != 0)
    {
        LogError("Unable to load snapshot: ", refused,
                 " bytes of snapshot text, more than any device's snapshot holds (at most ", kMaxSnapshotText, ")");
        // Answered as a text that is no document is: the echo carries the
        // item as it is, the device is left alone.
        m_snapshot.SetDirty();
        MarkChanged();
        return;
    }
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
    if (m_saveWaiting)
        return; // the snapshot that waits answers this save too
    if (m_snapshotSentThisPeriod)
    {
        m_saveWaiting = true; // made and sent by the next poll
        return;
    }
    TakeSnapshotForClients();
}

void DeviceModel::TakeSnapshotForClients()
{
    // The next update pass sends the text once and empties the item.
    m_snapshot.Assign(SaveSnapshot());
    m_snapshot.SetDirty();
    MarkChanged();
    m_snapshotSentThisPeriod = true;
}

std::size_t DeviceModel::ItemCost(uint32_t itemId) const
{
    if (itemId == m_snapshot.Id())
        return kSnapshotLoadCost;
    if (itemId == m_preset.Id())
        return kPresetCost;
    return 1;
}

void DeviceModel::ItemChanged(PresetCommandItem&)
{
    ApplyPreset(m_className, m_modelName, m_preset.Value());
}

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

std::vector<std::pair<std::string_view, Snapshotable*>> DeviceModel::SnapshotFeatures()
{
    std::vector<std::pair<std::string_view, Snapshotable*>> features;
    ForEachFeatureIn<kSnapshotOrder>(*this, [&](auto& feature) {
        features.emplace_back(feature.ElementName(), static_cast<Snapshotable*>(&feature));
    });
    return features;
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
