#pragma once

// Device-interface enumeration and device-change notifications: the stand-in
// for SetupAPI's interface lists and a window's device-interface
// notifications.
//
// Layout under the system root:
//
//   <system root>/devices/{429A7462-F176-411E-8DA9-AE6C0A258098}/   one folder per interface class GUID
//       0000-root0                                                  one entry per present device interface
//
// An entry is a small text file written by whoever publishes the interface
// (the emulator), of key=value lines:
//
//   path=\\?\ROOT#KESTROVAN#0000#{429a7462-f176-411e-8da9-ae6c0a258098}\pal
//   socket=/path/of/the/unix/socket/that/serves/it
//
// `path` is the device path that enumeration returns and createFile accepts;
// `socket` is where requests on an opened interface go (see DeviceIo.h).
// Members are listed in the order of their entry names (byte order), names
// starting with '.' are ignored (publishers write "." files and rename them
// into place, so an entry appears whole and at once).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::deviceio {

// A class GUID, laid out like the Windows structure.
struct Guid
{
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};

    friend bool operator==(const Guid&, const Guid&) = default;
};

// "{429A7462-F176-411E-8DA9-AE6C0A258098}" (braces, upper case): the folder name.
std::string guidToString(const Guid& guid);
// Accepts the braced or bare form, either case.
std::optional<Guid> parseGuid(std::string_view text);

// Folder of one interface class: <system root>/devices/<GUID>.
std::filesystem::path interfaceClassFolder(const Guid& classGuid);

// ---------------------------------------------------------------------------
// Enumeration (SetupDiGetClassDevs with DIGCF_PRESENT | DIGCF_DEVICEINTERFACE,
// SetupDiEnumDeviceInterfaces, SetupDiGetDeviceInterfaceDetail).

// One member of an interface set (SP_DEVICE_INTERFACE_DATA).
struct DeviceInterfaceData
{
    Guid classGuid;
    uint32_t index = 0;
};

// A snapshot of the interfaces of one class that are present at the time it
// is taken; it does not change afterwards.
class DeviceInterfaceSet
{
public:
    DeviceInterfaceSet() = default;

    // Takes the snapshot. A class whose folder is missing gives an empty set.
    // A folder or entry that could not be read for want of descriptors or
    // memory leaves its members out and sets the last error to
    // ERROR_TOO_MANY_OPEN_FILES or ERROR_NOT_ENOUGH_MEMORY (else success).
    static DeviceInterfaceSet present(const Guid& classGuid);

    // Member `index`. Past the end: false, last error ERROR_NO_MORE_ITEMS.
    bool enumInterface(uint32_t index, DeviceInterfaceData& data) const;

    // Copies the member's device path, NUL-terminated, into `buffer`. When
    // `requiredSize` is given it receives the size needed (path + NUL). A
    // buffer too small: false, last error ERROR_INSUFFICIENT_BUFFER, nothing
    // copied. A member not in the set: false, ERROR_NO_MORE_ITEMS.
    bool interfaceDetail(const DeviceInterfaceData& data, char* buffer, size_t bufferSize,
                         size_t* requiredSize = nullptr) const;

    size_t size() const { return m_paths.size(); }
    const std::vector<std::string>& paths() const { return m_paths; }

private:
    Guid m_classGuid;
    std::vector<std::string> m_paths;
};

// ---------------------------------------------------------------------------
// Publishing, for the emulator (and tests that fake an interface).

// Writes the entry `name` of the class (atomically: a "." file renamed into
// place), creating the class folder. Returns false when it cannot be written.
bool publishDeviceInterface(const Guid& classGuid, const std::string& name, const std::string& devicePath,
                            const std::filesystem::path& socketPath);
// Removes the entry; true when it existed.
bool withdrawDeviceInterface(const Guid& classGuid, const std::string& name);

// What an entry holds; nothing when the file is missing or has no path.
struct DeviceInterfaceEntry
{
    std::string devicePath;
    std::filesystem::path socketPath;
};
std::optional<DeviceInterfaceEntry> readDeviceInterfaceEntry(const std::filesystem::path& entryFile);

// Finds the entry (in any class folder) whose device path equals `devicePath`.
// Not found, the last error tells a shortage of descriptors or memory that
// kept a folder or entry from being read (else it is success).
std::optional<DeviceInterfaceEntry> findDeviceInterface(const std::string& devicePath);

// ---------------------------------------------------------------------------
// Change notifications (RegisterDeviceNotification on a message-only window,
// WM_DEVICECHANGE with DBT_DEVICEARRIVAL / DBT_DEVICEREMOVECOMPLETE), through
// inotify on the class folders.

constexpr uint32_t kDbtDeviceArrival = 0x8000;        // DBT_DEVICEARRIVAL
constexpr uint32_t kDbtDeviceRemoveComplete = 0x8004; // DBT_DEVICEREMOVECOMPLETE

struct DeviceChangeMessage
{
    enum class Kind
    {
        DeviceChange, // an interface of a registered class arrived or left
        Quit,         // postQuit was called (GetMessage returning 0)
        Timeout,      // only from the waiting call with a time-out
        Error         // the notifier failed (GetMessage returning -1)
    };

    Kind kind = Kind::Quit;
    uint32_t event = 0; // kDbtDeviceArrival or kDbtDeviceRemoveComplete
    Guid classGuid;
    // The interface's path (dbcc_name); empty for an arrival whose entry
    // could not be read for want of descriptors or memory.
    std::string devicePath;
};

// One listener, read by one thread (the window thread's message pump);
// postQuit may be called from any thread. Messages are delivered in the
// order the changes happened. Changes of a class are seen only after its
// registration. A listener that did not read for so long that the system
// dropped changes is told what it missed (the removals, then the arrivals,
// found by looking at the class again), never nothing.
class DeviceChangeNotifier
{
public:
    using Registration = uint64_t; // HDEVNOTIFY; 0 is never a valid one

    DeviceChangeNotifier();
    ~DeviceChangeNotifier();
    DeviceChangeNotifier(const DeviceChangeNotifier&) = delete;
    DeviceChangeNotifier& operator=(const DeviceChangeNotifier&) = delete;

    // False when the notifier could not be set up (no inotify): its calls fail.
    bool valid() const;

    // Starts watching a class (creating its folder). 0 on failure, last error set.
    Registration registerClass(const Guid& classGuid);
    // Stops watching; messages of that class not read yet are dropped.
    bool unregisterClass(Registration registration);

    // Blocks until a message (GetMessage). After postQuit, every call returns Quit.
    DeviceChangeMessage waitMessage();
    DeviceChangeMessage waitMessage(std::chrono::milliseconds timeout);

    // Thread-safe: makes the waiting (and every later) call return Quit.
    void postQuit();
    // Thread-safe: queues a message of the caller's own (PostMessage), read
    // after the messages already queued.
    void postMessage(DeviceChangeMessage message);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform::deviceio
