#pragma once

// The present device interfaces of one interface class GUID, found once per
// attempt to open the device: each entry's device path, its friendly name
// and the image path of its service.
//
// Where an interface's registry data lives in the registry stand-in:
//   HKLM\SYSTEM\CurrentControlSet\Control\DeviceClasses\{GUID}\<device path>
//       "FriendlyName", "DeviceDesc" (the device description), "Service"
//   HKLM\SYSTEM\CurrentControlSet\Services\<service>  "ImagePath"

#include "platform/DeviceInterfaces.h"

#include <memory>
#include <string>
#include <vector>

namespace asio {

class CDeviceList
{
public:
    static constexpr size_t kMaxEntries = 32;
    static constexpr size_t kMaxText = 259; // characters, without the terminator

    struct Entry
    {
        std::string devicePath;
        std::string imagePath;
        std::string friendlyName;
    };

    explicit CDeviceList(const platform::deviceio::Guid& interfaceGuid);
    virtual ~CDeviceList() = default;
    CDeviceList(const CDeviceList&) = delete;
    CDeviceList& operator=(const CDeviceList&) = delete;

    // Whether a newly found device joins the list.
    virtual bool acceptDevice(const Entry& entry);
    // A hook for device changes; nothing calls it.
    virtual void onDeviceChange() {}

    // Adds the present interfaces not in the list yet (paths compare without
    // regard to case), up to kMaxEntries; further ones are left out.
    void scan();
    size_t count() const { return m_entries.size(); }
    // The entry's device path; empty for an index past the end.
    std::string devicePath(size_t index) const;
    const Entry* entry(size_t index) const;

private:
    Entry buildEntry(const std::string& path) const;

    platform::deviceio::Guid m_guid;
    std::vector<std::unique_ptr<Entry>> m_entries;
};

} // namespace asio
