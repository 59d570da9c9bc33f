#include "server/model/Dice3Device.h"

#include <atomic>
#include <sstream>
#include <stdexcept>

#include "common/Logging.h"
#include "server/model/DeviceDescription.h"
#include "server/model/DeviceFamilies.h"
#include "server/model/Pal2DeviceDelegate.h"

namespace {
std::atomic<uint32_t> g_deviceCounter{0};
}

GenericDevice::GenericDevice() : m_deviceId(++g_deviceCounter) {}

Dice3DeviceImpl::Dice3DeviceImpl(const std::string& className, Pal2::DeviceDelegate* delegate, HardwareDevice& hardware,
                                 std::filesystem::path folder)
    : m_delegate(delegate)
    , m_hardware(hardware)
    , m_model(createDeviceModel(className, hardware))
    , m_className(className)
    , m_folder(std::move(folder))
{
    const DeviceFamily family = *deviceFamilyForClass(className);
    m_model->SetProtocol(protocolForFamily(family));
    if (m_delegate != nullptr)
    {
        // Moravel devices report their firmware in the system information.
        if (family == DeviceFamily::Moravel)
            m_model->FirmwareFeature().SetFallbackInstalledVersion(m_delegate->Device()->systemInfoWord());
        // The update worker's end becomes a firmware-progress event, so the
        // device thread joins it and reports how the update ended.
        m_model->FirmwareFeature().SetWorkerEndNotifier(
            [delegate = m_delegate] { delegate->NotifyObservers(Pal2::DeviceEventFirmwareProgress); });
    }
}

Dice3DeviceImpl::Dice3DeviceImpl(const std::string& className, Pal2::DeviceDelegate& delegate,
                                 std::filesystem::path folder)
    : Dice3DeviceImpl(className, &delegate, delegate, std::move(folder))
{
}

Dice3DeviceImpl::~Dice3DeviceImpl()
{
    for (BasicControlItem* item : m_items)
    {
        if (auto* value = dynamic_cast<ClientControlValue*>(item))
            value->RemoveListener(this);
    }
    m_model.reset();
}

// ---- Loading ----

void Dice3DeviceImpl::Build(XmlNode* root, const std::string& modelName)
{
    m_model->SetDeviceId(DeviceId());
    m_model->SetModelName(modelName);
    m_model->SetClassName(m_className);
    m_model->SetSerialNumber(m_hardware.SerialNumber());
    m_model->ReadDeviceXml(root, m_items);
    for (BasicControlItem* item : m_items)
    {
        auto* value = dynamic_cast<ClientControlValue*>(item);
        if (value != nullptr && !value->HasListener(this))
            value->AddListener(this);
    }
    // The status is read once now; its lines are not sent.
    std::ostringstream discarded;
    m_model->FirmwareFeature().ReadStatus(discarded, m_hardware);
}

bool Dice3DeviceImpl::Load()
{
    const std::string modelName = m_delegate != nullptr ? m_delegate->ModelName() : std::string();
    std::filesystem::path path;
    try
    {
        // Refuses names that would leave the folder.
        path = m_folder / DeviceDescriptionFile::PathForModel(modelName).filename();
    }
    catch (const std::exception& error)
    {
        LogError(modelName, ": file could not be loaded or is invalid. ", error.what());
        return false;
    }
    return DeviceDescriptionFile::LoadAndBuild(path, [&](XmlNode* root) { Build(root, modelName); });
}

bool Dice3DeviceImpl::LoadFromText(const std::string& text, const std::string& modelName)
{
    try
    {
        DeviceDescriptionFile file;
        file.Parse(text);
        Build(file.Root(), modelName);
        return true;
    }
    catch (const std::exception& error)
    {
        LogError(modelName, ": file could not be loaded or is invalid. ", error.what());
        return false;
    }
}

// ---- Device manager operations ----

bool Dice3DeviceImpl::SetItemValue(uint32_t itemId, const std::string& text)
{
    try
    {
        // A refused set is answered after the pass (ApplyChanges).
        return setItemValue(m_items, itemId, text.c_str(), &m_refusedItems);
    }
    catch (const std::runtime_error&)
    {
        return false; // logged where it was raised
    }
}

void Dice3DeviceImpl::TakePendingReport(std::ostream& stream)
{
    stream << m_pendingReport.str();
    m_pendingReport.str(std::string());
    m_pendingReport.clear();
}

void Dice3DeviceImpl::BeginSet()
{
    m_refusedItems.clear();
}

void Dice3DeviceImpl::ApplyChanges(std::ostream& stream)
{
    m_model->Update(stream, true);
    TakePendingReport(stream);
    // A refused set is answered with what the item holds now that the pass
    // has ended, after every line the pass wrote: a later set of the batch
    // may have changed the item (a pair's right channel follows its left),
    // and the client keeps the last line it hears.
    for (const BasicControlItem* item : m_refusedItems)
        item->WriteHeldValue(stream);
    m_refusedItems.clear();
}

void Dice3DeviceImpl::Poll(std::ostream& stream)
{
    m_model->Poll(stream);
}

void Dice3DeviceImpl::HandleDeviceEvent(std::ostream& stream, uint32_t eventCode)
{
    m_model->HandleEvent(stream, eventCode);
    TakePendingReport(stream);
}

bool Dice3DeviceImpl::StoreStateIfDue(bool force)
{
    return m_model->StoreStateIfDue(force);
}

bool Dice3DeviceImpl::RetryRefusedWrites(std::ostream& stream)
{
    const bool waiting = m_model->RetryRefusedWrites(stream);
    TakePendingReport(stream);
    return waiting;
}

void Dice3DeviceImpl::WriteDescription(std::ostream& stream)
{
    m_model->Write(stream, true);
}

void Dice3DeviceImpl::WriteValues(std::ostream& stream)
{
    stream << "<set devid=\"" << DeviceId() << "\">";
    m_model->WriteAllValues(stream);
    for (BasicControlItem* item : m_items)
    {
        if (auto* value = dynamic_cast<ClientControlValue*>(item))
            stream << value->ToItemXml() << '\n';
    }
    stream << "</set>";
}

void Dice3DeviceImpl::Initialise(std::ostream& stream)
{
    m_model->Initialise(stream);
    // The pairing states read at mount go with the mount's lines: clients
    // get them in the device's value bundle, not again with a later echo.
    TakePendingReport(stream);
}

void Dice3DeviceImpl::ValueChanged(ClientControlValue& value)
{
    m_pendingReport << value.ToItemXml() << '\n';
}

std::unique_ptr<Dice3Device> createDevice(const std::string& className, Pal2::DeviceDelegate& delegate,
                                          const std::filesystem::path& folder)
{
    try
    {
        return std::make_unique<Dice3DeviceImpl>(className, delegate, folder);
    }
    catch (const std::exception& error)
    {
        LogError("Error creating device: ", error.what());
        return nullptr;
    }
}
