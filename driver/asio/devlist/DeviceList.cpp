/*
 * Finds the present device interfaces of one class GUID and keeps, for a device, its path, a
 * readable name and the image path of its service, both read from the registry. scan() walks the
 * interface set, passes over paths it already holds, has buildEntry() fill a record and asks the
 * virtual acceptDevice() before storing it. Entries stay in the order found and scan() never
 * removes one, so an index stays valid while the list lives.
 */
#include "driver/asio/devlist/DeviceList.h"

#include "platform/Registry.h"

#include <algorithm>
#include <cctype>
#include <new>

namespace asio {

namespace reg = platform::registry;

namespace {

bool sameText(const std::string& a, const std::string& b)
{
    // The sizes are compared first because this form of std::equal reads b over the length of a.
    // The characters go in as unsigned char, since std::tolower is undefined for most negative
    // values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string limited(std::string text)
{
    if (text.size() > CDeviceList::kMaxText)
        text.resize(CDeviceList::kMaxText);
    return text;
}

std::string stringValue(const std::string& key, const char* name)
{
    const auto value = reg::getValue(reg::Hive::LocalMachine, key, name);
    return value ? limited(value->asString()) : std::string();
}

// The registry key of an interface names it by its path with '#' for '\'.
std::string interfaceKeyName(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '#');
    return path;
}

} // namespace

CDeviceList::CDeviceList(const platform::deviceio::Guid& interfaceGuid) : m_guid(interfaceGuid) {}

bool CDeviceList::acceptDevice(const Entry&)
{
    return true;
}

void CDeviceList::scan()
{
    namespace dio = platform::deviceio;
    const auto set = dio::DeviceInterfaceSet::present(m_guid);
    char detail[528];
    for (uint32_t index = 0;; ++index)
    {
        dio::DeviceInterfaceData data;
        if (!set.enumInterface(index, data))
            break;
        if (!set.interfaceDetail(data, detail, sizeof detail))
            continue;
        // Cut before the comparison, so that an over-long path matches its stored, equally cut
        // form on the next scan.
        const std::string path = limited(detail);
        if (std::any_of(m_entries.begin(), m_entries.end(),
                        [&](const auto& entry) { return sameText(entry->devicePath, path); }))
            continue;
        if (m_entries.size() >= kMaxEntries)
            break;
        auto entry = std::unique_ptr<Entry>(new (std::nothrow) Entry(buildEntry(path)));
        if (!entry)
            break;
        // A refused device is not remembered, so a later scan() builds it and offers it again.
        if (acceptDevice(*entry))
            m_entries.push_back(std::move(entry));
    }
}

CDeviceList::Entry CDeviceList::buildEntry(const std::string& path) const
{
    Entry entry;
    entry.devicePath = path;
    const std::string key = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" +
                            platform::deviceio::guidToString(m_guid) + "\\" + interfaceKeyName(path);
    entry.friendlyName = stringValue(key, "FriendlyName");
    if (entry.friendlyName.empty())
        entry.friendlyName = stringValue(key, "DeviceDesc");
    const std::string service = stringValue(key, "Service");
    if (!service.empty())
        entry.imagePath = stringValue("SYSTEM\\CurrentControlSet\\Services\\" + service, "ImagePath");
    return entry;
}

std::string CDeviceList::devicePath(size_t index) const
{
    return index < m_entries.size() ? m_entries[index]->devicePath : std::string();
}

const CDeviceList::Entry* CDeviceList::entry(size_t index) const
{
    return index < m_entries.size() ? m_entries[index].get() : nullptr;
}

} // namespace asio
