#include "server/model/features/Firmware.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "common/Logging.h"
#include "platform/ThreadName.h"
#include "server/model/features/Clocking.h"

namespace {

constexpr uint32_t kInstalledVersionMask = 0xFFF;
constexpr uint32_t kFactorySampleRate = 48000;
constexpr const char* kInternalClockSource = "Internal";

// Files of the other hardware type's build are not this device's.
std::wstring excludedFileText(uint32_t hardwareType)
{
    return (hardwareType == 3 || hardwareType == 4) ? L"fp001054" : L"VelkFPGA";
}

std::wstring widenUtf8(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end())).wstring();
}

} // namespace

Firmware::Firmware(XmlElement* parent, AppSpace& appSpace, const Clocking& clocking, StoreStateFunction storeState)
    : XmlElement(parent)
    , m_appSpace(appSpace)
    , m_clocking(clocking)
    , m_storeState(std::move(storeState))
    , m_updateFirmware(this)
    , m_restoreFactory(this)
{
}

Firmware::~Firmware()
{
    if (m_worker.joinable())
        m_worker.join();
}

bool Firmware::IsOutdated(const Segment& segment)
{
    return segment.deviceEncrypted == segment.encrypted && segment.installed < segment.expected;
}

// ---- Description ----

void Firmware::ReadDeviceXml(XmlNode* node)
{
    forEachAttributeAndChild(
        node,
        [this](XmlAttribute* attribute) {
            if (attributeNameIs(attribute, "start-notification"))
                m_startNotification = attributeAsUint(attribute);
            else if (attributeNameIs(attribute, "stop-notification"))
                m_stopNotification = attributeAsUint(attribute);
        },
        [this](XmlNode* child) {
            if (nodeNameIs(child, "segment"))
                ReadSegment(child);
        });
}

void Firmware::ReadSegment(XmlNode* node)
{
    auto segment = std::make_shared<Segment>();
    forEachAttributeAndChild(
        node,
        [&](XmlAttribute* attribute) {
            if (attributeNameIs(attribute, "name"))
                segment->name = attributeValue(attribute);
            else if (attributeNameIs(attribute, "version"))
                segment->expected = attributeAsUint(attribute);
            else if (attributeNameIs(attribute, "file"))
                segment->file = widenUtf8(attributeValue(attribute));
            else if (attributeNameIs(attribute, "nickname"))
                segment->nickname = attributeValue(attribute);
            else if (attributeNameIs(attribute, "encrypted"))
                segment->encrypted = attributeAsBool(attribute);
        },
        [&](XmlNode* child) {
            if (nodeNameIs(child, "version"))
                segment->versionField = readAppSpaceField(child);
            else if (nodeNameIs(child, "encrypted"))
                segment->encryptedField = readAppSpaceField(child);
            else if (nodeNameIs(child, "type"))
                m_hardwareTypeField = readAppSpaceField(child);
        });
    m_segments.push_back(std::move(segment));
}

void Firmware::RegisterItems(ItemList& items)
{
    m_version.RegisterItem(items);
    m_needsUpdate.RegisterItem(items);
    m_progress.RegisterItem(items);
    m_updateFirmware.RegisterItem(items);
    m_restoreFactory.RegisterItem(items);
}

bool Firmware::WriteChildren(std::ostream& stream) const
{
    m_version.WriteDescription(stream);
    m_needsUpdate.WriteDescription(stream);
    m_progress.WriteDescription(stream);
    m_updateFirmware.WriteDescription(stream);
    m_restoreFactory.WriteDescription(stream);
    return true;
}

void Firmware::WriteValues(std::ostream& stream) const
{
    if (!m_version.Value().empty())
        m_version.WriteValue(stream);
    if (m_needsUpdate.Value())
        m_needsUpdate.WriteValue(stream);
    if (m_progress.Value() != 0)
        m_progress.WriteValue(stream);
}

// ---- Status ----

std::optional<uint32_t> Firmware::ReadField(HardwareDevice& device, const AppSpaceField& field)
{
    if (!m_appSpace.RefreshRegion(device, field.offset, field.ByteCount()))
        return std::nullopt;
    return m_appSpace.ReadFieldAsUint32(field);
}

void Firmware::WriteLineIfChanged(std::ostream& stream, ControlItem<XmlUint>& item)
{
    if (item.TestAndClearDirty())
        item.WriteValue(stream);
}

void Firmware::JoinFinishedWorker(std::ostream& stream, HardwareDevice& device)
{
    // Only a worker that has said it is done: the device thread never waits
    // for a running update.
    if (!m_worker.joinable() || !m_workerFinished.load())
        return;
    m_worker.join();
    // A failed update reads 0; a finished one keeps the device's last figure
    // (100), which the progress events may not have delivered before the end.
    const uint32_t progress = m_updateFailed.exchange(false) ? 0 : device.ProgressPercent();
    if (m_progress.SetAndMark(progress))
        MarkChanged();
    WriteLineIfChanged(stream, m_progress);
}

void Firmware::ReadStatus(std::ostream& stream, HardwareDevice& device)
{
    JoinFinishedWorker(stream, device);
    if (m_deviceReset.load())
        return;
    if (m_busy.load())
    {
        if (m_progress.SetAndMark(device.ProgressPercent()))
            MarkChanged();
        WriteLineIfChanged(stream, m_progress);
        return;
    }

    // A field the device did not answer for decides nothing: an unread
    // type drops no segment, an unread version or build makes none outdated
    // (the device would otherwise stay restricted for good).
    if (m_hardwareTypeField.offset != 0)
    {
        if (const auto type = ReadField(device, m_hardwareTypeField))
        {
            const std::wstring excluded = excludedFileText(*type);
            std::erase_if(m_segments,
                          [&](const auto& segment) { return segment->file.find(excluded) != std::wstring::npos; });
        }
    }

    std::ostringstream versions;
    bool first = true;
    for (const auto& segment : m_segments)
    {
        bool known = true;
        if (segment->versionField)
        {
            const auto version = ReadField(device, *segment->versionField);
            known = version.has_value();
            if (version)
                segment->installed = *version & kInstalledVersionMask;
        }
        else
            segment->installed = m_fallbackInstalledVersion;
        TRACE(TraceFirmware, segment->name << ": expected " << segment->expected << " actual " << segment->installed);
        if (segment->encryptedField)
        {
            const auto encrypted = ReadField(device, *segment->encryptedField);
            known = known && encrypted.has_value();
            if (encrypted)
                segment->deviceEncrypted = *encrypted == 1;
        }
        if (known && IsOutdated(*segment))
        {
            // Once outdated, always: nothing sets it back for this model.
            if (m_needsUpdate.Assign(true))
                m_needsUpdate.WriteValue(stream);
            MarkChanged();
        }
        versions << (first ? "" : "/") << segment->installed;
        first = false;
    }
    if (m_version.Assign(versions.str()))
    {
        m_version.WriteValue(stream);
        MarkChanged();
    }
}

// ---- Commands ----

void Firmware::ItemChanged(UpdateFirmwareCommandItem&)
{
    if (m_busy.load())
        return;
    m_updateRequested = true;
    MarkChanged();
}

void Firmware::ItemChanged(RestoreFactoryCommandItem&)
{
    // The device that took a restore is restarting: a second request would
    // only fail against it.
    if (m_busy.load() || m_deviceReset.load())
        return;
    m_restoreRequested = true;
    MarkChanged();
}

void Firmware::ProcessCommands(std::ostream& stream, HardwareDevice& device)
{
    if (m_updateRequested.load() && !m_busy.load())
        StartUpdateThread(device);

    if (m_restoreRequested && !m_busy.load())
    {
        m_busy = true;
        try
        {
            device.SetSampleRate(kFactorySampleRate);
            uint32_t source = 0;
            if (const XmlEnumElement* entry = m_clocking.ClockSources().Find(kInternalClockSource))
                source = enumEntryNumber(*entry);
            device.SetClockSource(source);
            device.RestoreFactoryDefaults();
            // It ends with the device's reset: nothing more is read from or
            // written to this device until it arrives anew.
            m_deviceReset = true;
        }
        catch (const std::exception& error)
        {
            LogError("Error restoring factory defaults: ", error.what());
        }
        m_restoreRequested = false;
        m_busy = false;
    }

    WriteLineIfChanged(stream, m_progress);
    if (m_version.TestAndClearDirty())
        m_version.WriteValue(stream);
}

void Firmware::StartUpdateThread(HardwareDevice& device)
{
    m_busy = true;
    // A worker that ended and was not joined yet (its end event is still
    // queued) is at its last step: join it before starting the next.
    if (m_worker.joinable())
        m_worker.join();
    m_workerFinished = false;
    m_updateFailed = false;

    // The worker gets copies of the outdated segments as the last status
    // read saw them; it never reads the model's list.
    SegmentList list;
    for (const auto& segment : m_segments)
    {
        if (IsOutdated(*segment))
            list.push_back(std::make_shared<Segment>(*segment));
    }

    // The start notification and the flash store touch the model's image:
    // they run here, on the device thread, before the worker starts.
    if (m_startNotification != 0)
    {
        try
        {
            device.SendNotification(m_startNotification);
        }
        catch (...)
        {
            // A device that misses it is updated all the same.
        }
    }
    if (m_storeState)
        m_storeState(device);

    try
    {
        m_worker = std::thread([this, &device, list = std::move(list)]() mutable {
            platform::setCurrentThreadName("sv-firmware");
            UpdateThreadMain(device, std::move(list));
        });
    }
    catch (const std::system_error&)
    {
        m_busy = false;
        m_updateRequested = false;
        throw;
    }
}

void Firmware::UpdateThreadMain(HardwareDevice& device, SegmentList list)
{
    bool failed = false;
    try
    {
        device.UpdateFirmware(list);
    }
    catch (const std::exception& error)
    {
        LogError("Error updating firmware: ", error.what());
        failed = true;
        m_updateFailed = true;
    }
    catch (...)
    {
        LogError("Error updating firmware: unknown error");
        failed = true;
        m_updateFailed = true;
    }
    if (!failed)
        m_deviceReset = true;
    // A finished update ends with the device's reset: the device that took
    // the start notification is gone, and a stop notification would only
    // fail against it. It goes out when the update failed and the device
    // is still in update mode. (The device thread clears m_updateFailed
    // when it reports the failure, so the worker keeps its own flag.)
    if (m_stopNotification != 0 && failed)
    {
        try
        {
            device.SendNotification(m_stopNotification);
        }
        catch (...)
        {
            // A device that left during the update does not hear it.
        }
    }
    // In this order: a request that arrives once busy is clear is kept.
    m_updateRequested = false;
    m_busy = false;
    m_workerFinished = true;
    if (m_workerEnd)
        m_workerEnd();
}
