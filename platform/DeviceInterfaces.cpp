/*
 * Keeps device interfaces as small text files, one folder per class GUID, and turns changes in
 * those folders into messages. Publishing writes such a file; enumeration and the search by device
 * path read it back through two shared helpers, one listing a folder and one parsing an entry.
 * Both helpers tell a lack of descriptors or memory apart from a missing file, and most callers
 * hand that on as the last error or as an arrival without a path. The notifier records which
 * entries it knows, compares inotify events with that record and queues the differences. The
 * waiting call serves that queue first and polls only when it is empty; an eventfd lets other
 * threads end the poll.
 */
#include "platform/DeviceInterfaces.h"

#include "platform/DeviceIo.h"
#include "platform/SystemRoot.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace platform::deviceio {

namespace fs = std::filesystem;

std::string guidToString(const Guid& guid)
{
    // The braced form takes 38 characters, 39 with its NUL, so it is never cut short.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(guid.data1),
                  unsigned(guid.data2), unsigned(guid.data3), guid.data4[0], guid.data4[1], guid.data4[2],
                  guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
    return text;
}

std::optional<Guid> parseGuid(std::string_view text)
{
    // Braced text loses its first and last character and goes on as the bare 36. Text with a
    // single brace has 37 characters and fails the next test.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    // The length is tested first, which makes the four fixed positions valid to index.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;

    std::string digits;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            continue;
        // The cast matters: isxdigit is undefined for the negative values a plain char can have.
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return std::nullopt;
        digits += text[i];
    }
    // Exactly 32 hex digits are left here, so no slice runs past the end and stoul has no reason
    // to throw.
    auto hex = [&](size_t at, size_t count) { return std::stoul(digits.substr(at, count), nullptr, 16); };
    Guid guid;
    guid.data1 = uint32_t(hex(0, 8));
    guid.data2 = uint16_t(hex(8, 4));
    guid.data3 = uint16_t(hex(12, 4));
    // These bytes are taken in the order written: for 8DA9-AE6C0A258098, data4[0] is 0x8D (digits
    // 16 and 17) and data4[7] is 0x98 (digits 30 and 31).
    for (size_t i = 0; i < 8; ++i)
        guid.data4[i] = uint8_t(hex(16 + 2 * i, 2));
    return guid;
}

fs::path interfaceClassFolder(const Guid& classGuid)
{
    // guidToString writes upper case, so a GUID parsed from lower-case text leads to the same
    // folder.
    return systemRoot() / "devices" / guidToString(classGuid);
}

namespace {

// Reads an entry; `shortage` receives the error of a file that could not be
// opened for want of descriptors or memory.
std::optional<DeviceInterfaceEntry> readEntry(const fs::path& entryFile, uint32_t& shortage)
{
    // Read with the system calls themselves: their errno tells a shortage
    // from a missing entry, which a stream does not promise.
    const int fd = ::open(entryFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        // Other errors, such as a missing file, leave `shortage` untouched, so a caller can gather
        // the outcome of many reads in one variable.
        if (const uint32_t error = shortageError(errno); error != kErrorSuccess)
            shortage = error;
        return std::nullopt;
    }
    std::string text;
    char buffer[512];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before it delivered anything; the same read is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    std::istringstream in(text);
    DeviceInterfaceEntry entry;
    std::string line;
    while (std::getline(in, line))
    {
        // With position 0, rfind can match only at the start of the line, so this is a prefix
        // test. Lines with other keys are passed over, and of a repeated key the last line counts.
        if (line.rfind("path=", 0) == 0)
            entry.devicePath = line.substr(5);
        else if (line.rfind("socket=", 0) == 0)
            entry.socketPath = line.substr(7);
    }
    // The path is what makes an entry; a missing socket line is accepted and leaves socketPath
    // empty.
    if (entry.devicePath.empty())
        return std::nullopt;
    return entry;
}

bool isEntryName(const std::string& name)
{
    // Also turns away the empty name that the notifier gives to an event without one; front()
    // needs at least one character.
    return !name.empty() && name.front() != '.';
}

// Entry names of a class folder, in byte order; `shortage` receives the
// error of a listing cut short for want of descriptors or memory.
std::vector<std::string> entryNames(const fs::path& folder, uint32_t& shortage)
{
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable folder from throwing: the loop ends and
    // the names found so far are still returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    {
        auto name = it->path().filename().string();
        if (isEntryName(name))
            names.push_back(std::move(name));
    }
    // A folder that does not exist is no shortage, so it looks the same as an empty one.
    if (const uint32_t error = ec ? shortageError(ec.value()) : kErrorSuccess; error != kErrorSuccess)
        shortage = error;
    // A directory is listed in no particular order; sorting gives the members of a set their
    // index.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

std::optional<DeviceInterfaceEntry> readDeviceInterfaceEntry(const fs::path& entryFile)
{
    uint32_t shortage = kErrorSuccess;
    return readEntry(entryFile, shortage);
}

DeviceInterfaceSet DeviceInterfaceSet::present(const Guid& classGuid)
{
    DeviceInterfaceSet set;
    set.m_classGuid = classGuid;
    const auto folder = interfaceClassFolder(classGuid);
    uint32_t shortage = kErrorSuccess;
    // A later successful read does not clear `shortage`, so a set that lacks a member is still
    // reported as such.
    for (const auto& name : entryNames(folder, shortage))
    {
        if (auto entry = readEntry(folder / name, shortage))
            set.m_paths.push_back(entry->devicePath);
    }
    // Set on success too, so that an error left by an earlier call is not taken for this one's.
    setLastError(shortage);
    return set;
}

bool DeviceInterfaceSet::enumInterface(uint32_t index, DeviceInterfaceData& data) const
{
    if (index >= m_paths.size())
    {
        setLastError(kErrorNoMoreItems);
        return false;
    }
    // Only the class and the index are handed out; interfaceDetail uses them to find the path
    // again.
    data.classGuid = m_classGuid;
    data.index = index;
    setLastError(kErrorSuccess);
    return true;
}

bool DeviceInterfaceSet::interfaceDetail(const DeviceInterfaceData& data, char* buffer, size_t bufferSize,
                                         size_t* requiredSize) const
{
    // The class is compared as well, since an index from another class's set may be in range here.
    // Data must come from this same snapshot: the index alone picks the path.
    if (data.index >= m_paths.size() || !(data.classGuid == m_classGuid))
    {
        setLastError(kErrorNoMoreItems);
        return false;
    }
    const auto& path = m_paths[data.index];
    // Filled in before the buffer is tested, so a first call with a null buffer can ask for the
    // size: a path of 10 characters needs 11.
    if (requiredSize != nullptr)
        *requiredSize = path.size() + 1;
    if (buffer == nullptr || bufferSize < path.size() + 1)
    {
        setLastError(kErrorInsufficientBuffer);
        return false;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    setLastError(kErrorSuccess);
    return true;
}

bool publishDeviceInterface(const Guid& classGuid, const std::string& name, const std::string& devicePath,
                            const fs::path& socketPath)
{
    // Readers would ignore a name starting with a dot, a slash would lead out of the class folder,
    // and a line feed would cut the path short when the entry is read by lines.
    if (!isEntryName(name) || name.find('/') != std::string::npos || devicePath.find('\n') != std::string::npos)
        return false;
    const auto folder = interfaceClassFolder(classGuid);
    std::error_code ec;
    // The result is not looked at here: without the folder, opening the temporary file fails just
    // below.
    fs::create_directories(folder, ec);
    // Kept in the same folder so that the rename stays within one file system and can replace an
    // older entry in one step.
    const auto temporary = folder / ("." + name + ".new");
    {
        // This block ends before the rename, so the stream is closed by then. The flush is tested
        // because buffered text may fail to reach the file only at that point.
        std::ofstream out(temporary, std::ios::trunc);
        if (!out)
            return false;
        out << "path=" << devicePath << "\nsocket=" << socketPath.string() << "\n";
        if (!out.flush())
            return false;
    }
    fs::rename(temporary, folder / name, ec);
    if (ec)
    {
        // The removal's own result does not matter, as the publishing has failed either way.
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}

bool withdrawDeviceInterface(const Guid& classGuid, const std::string& name)
{
    // An empty name would otherwise address the class folder itself.
    if (!isEntryName(name))
        return false;
    std::error_code ec;
    return fs::remove(interfaceClassFolder(classGuid) / name, ec);
}

std::optional<DeviceInterfaceEntry> findDeviceInterface(const std::string& devicePath)
{
    std::error_code ec;
    uint32_t shortage = kErrorSuccess;
    const auto devices = systemRoot() / "devices";
    for (fs::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec))
    {
        // Anything not named by a GUID is no interface class and is passed over.
        if (!parseGuid(it->path().filename().string()))
            continue;
        for (const auto& name : entryNames(it->path(), shortage))
        {
            auto entry = readEntry(it->path() / name, shortage);
            // The comparison is exact, so upper and lower case differ.
            if (entry && entry->devicePath == devicePath)
            {
                // A shortage met in an earlier folder no longer matters once the entry is found.
                setLastError(kErrorSuccess);
                return entry;
            }
        }
    }
    if (const uint32_t error = ec ? shortageError(ec.value()) : kErrorSuccess; error != kErrorSuccess)
        shortage = error;
    setLastError(shortage);
    return std::nullopt;
}

// ---------------------------------------------------------------------------

struct DeviceChangeNotifier::Impl
{
    // One registration. The device paths are remembered because a removed file can no longer be
    // read for the path that its removal message must carry.
    struct Watch
    {
        Guid classGuid;
        fs::path folder;
        int descriptor = -1;
        std::map<std::string, std::string> paths; // entry name -> device path
    };

    int inotifyFd = -1;
    int wakeFd = -1;
    // Atomic because postQuit sets it, and the waiting thread tests it, without the mutex.
    std::atomic<bool> quit{false};
    std::mutex mutex; // guards the watches and the queue (registration may come from another thread)
    std::map<Registration, Watch> watches;
    Registration nextRegistration = 1;
    std::deque<DeviceChangeMessage> queue;

    // Call with the mutex held. Registrations of one folder share a descriptor; the map's order
    // makes the lowest number win, so one registration alone reports each change.
    Watch* watchFor(int descriptor)
    {
        for (auto& [registration, watch] : watches)
            if (watch.descriptor == descriptor)
                return &watch;
        return nullptr;
    }

    // The kernel's queue overflowed (nobody read it for a long while) and
    // dropped changes: what each folder holds now, against what was known,
    // gives the removals and arrivals that were missed. A folder that cannot
    // be read for want of descriptors or memory gives an arrival without its
    // path, so that the listener looks again.
    void lookAgain()
    {
        for (auto& [registration, watch] : watches)
        {
            if (watchFor(watch.descriptor) != &watch)
                continue; // a second registration of a folder hears nothing of it
            DeviceChangeMessage message;
            message.kind = DeviceChangeMessage::Kind::DeviceChange;
            message.classGuid = watch.classGuid;
            uint32_t shortage = kErrorSuccess;
            std::map<std::string, std::string> present;
            for (const auto& name : entryNames(watch.folder, shortage))
                if (auto entry = readEntry(watch.folder / name, shortage))
                    present[name] = entry->devicePath;
            // `watch.paths` stays as it was, so a later comparison still starts from what was last
            // known.
            if (shortage != kErrorSuccess)
            {
                message.event = kDbtDeviceArrival;
                queue.push_back(std::move(message));
                continue;
            }
            // Known {a: P1, b: P2} against present {a: P3, c: P4} gives the removals P1 and P2
            // here, then the arrivals P3 and P4 below. An entry with the same path on both sides
            // gives nothing.
            for (const auto& [name, path] : watch.paths)
                if (auto now = present.find(name); now == present.end() || now->second != path)
                {
                    DeviceChangeMessage removal = message;
                    removal.event = kDbtDeviceRemoveComplete;
                    removal.devicePath = path;
                    queue.push_back(std::move(removal));
                }
            for (const auto& [name, path] : present)
                if (auto known = watch.paths.find(name); known == watch.paths.end() || known->second != path)
                {
                    DeviceChangeMessage arrival = message;
                    arrival.event = kDbtDeviceArrival;
                    arrival.devicePath = path;
                    queue.push_back(std::move(arrival));
                }
            // Replaced only after both comparisons. A later event that merely confirms this record
            // gives no second message.
            watch.paths = std::move(present);
        }
    }

    // Reads what inotify has and turns it into queued messages.
    void drainInotify()
    {
        // Events are used in place through a cast pointer, so the buffer needs their alignment.
        alignas(inotify_event) char buffer[8192];
        for (;;)
        {
            const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
            // The descriptor does not block, so an emptied queue ends the loop here with an error
            // instead of waiting.
            if (n <= 0)
                return;
            std::lock_guard lock(mutex);
            for (ssize_t at = 0; at < n;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The name is padded, so `len` and not the name's own length leads to the next
                // event. Moving on at once lets every `continue` below skip safely to it.
                at += ssize_t(sizeof(inotify_event) + event->len);
                // Tested before the watch is looked up, since an overflow belongs to no watch.
                if (event->mask & IN_Q_OVERFLOW)
                {
                    lookAgain();
                    continue;
                }
                // Stops at the first NUL and so leaves out the padding; an event about the folder
                // itself has no name.
                const std::string name = event->len != 0 ? std::string(event->name) : std::string();
                Watch* watch = watchFor(event->wd);
                // Events of a watch just removed may still be in the buffer. The dot test hides
                // publishing's first half: writing and renaming away ".x.new" gives nothing, and
                // only the move to "x" counts.
                if (watch == nullptr || !isEntryName(name))
                    continue;
                DeviceChangeMessage message;
                message.kind = DeviceChangeMessage::Kind::DeviceChange;
                message.classGuid = watch->classGuid;
                if (event->mask & (IN_MOVED_TO | IN_CLOSE_WRITE))
                {
                    uint32_t shortage = kErrorSuccess;
                    auto entry = readEntry(watch->folder / name, shortage);
                    if (!entry && shortage != kErrorSuccess)
                    {
                        // Not read for want of descriptors or memory: the
                        // arrival still counts, without its path, so that the
                        // listener looks again; the entry stays unknown.
                        message.event = kDbtDeviceArrival;
                        queue.push_back(std::move(message));
                        continue;
                    }
                    // Gone again before it could be read, or without a path: nothing has arrived,
                    // and a deletion has an event of its own.
                    if (!entry)
                        continue;
                    auto known = watch->paths.find(name);
                    if (known != watch->paths.end())
                    {
                        if (known->second == entry->devicePath)
                            continue; // rewritten in place, still the same interface
                        // Replaced by another interface: the old one left first.
                        DeviceChangeMessage removal = message;
                        removal.event = kDbtDeviceRemoveComplete;
                        removal.devicePath = known->second;
                        queue.push_back(std::move(removal));
                    }
                    // Recorded now so that the removal can name the path later.
                    watch->paths[name] = entry->devicePath;
                    message.event = kDbtDeviceArrival;
                    message.devicePath = entry->devicePath;
                }
                else if (event->mask & (IN_DELETE | IN_MOVED_FROM))
                {
                    auto known = watch->paths.find(name);
                    // An entry that was never recorded was never known to the listener as present,
                    // so its leaving is not reported.
                    if (known == watch->paths.end())
                        continue;
                    message.event = kDbtDeviceRemoveComplete;
                    // Copied before the erase, which ends the life of `known`.
                    message.devicePath = known->second;
                    watch->paths.erase(known);
                }
                else
                {
                    continue;
                }
                queue.push_back(std::move(message));
            }
        }
    }
};

DeviceChangeNotifier::DeviceChangeNotifier() : m_impl(std::make_unique<Impl>())
{
    // Non-blocking is required: drainInotify reads until nothing is left and would otherwise hang
    // on its last read.
    m_impl->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_impl->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

DeviceChangeNotifier::~DeviceChangeNotifier()
{
    // Closing the inotify descriptor also drops its watches, so they need no removal one by one.
    if (m_impl->inotifyFd >= 0)
        ::close(m_impl->inotifyFd);
    if (m_impl->wakeFd >= 0)
        ::close(m_impl->wakeFd);
}

bool DeviceChangeNotifier::valid() const
{
    return m_impl->inotifyFd >= 0 && m_impl->wakeFd >= 0;
}

DeviceChangeNotifier::Registration DeviceChangeNotifier::registerClass(const Guid& classGuid)
{
    if (!valid())
    {
        setLastError(kErrorInvalidHandle);
        return 0;
    }
    Impl::Watch watch;
    watch.classGuid = classGuid;
    watch.folder = interfaceClassFolder(classGuid);
    std::error_code ec;
    fs::create_directories(watch.folder, ec);
    // The watch starts before the entries are listed, so a change between the two still leaves an
    // event. If the listing already saw that change, the event matches the record and gives
    // nothing.
    watch.descriptor = ::inotify_add_watch(m_impl->inotifyFd, watch.folder.c_str(),
                                           IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
    if (watch.descriptor < 0)
    {
        // errno is read right after the failed call; causes other than a missing folder are
        // reported as denied access.
        setLastError(errno == ENOENT ? kErrorFileNotFound : kErrorAccessDenied);
        return 0;
    }
    uint32_t shortage = kErrorSuccess; // an entry not read now gives an arrival when it is rewritten
    // Entries already there are recorded without a message; a listener that wants them has to
    // enumerate them.
    for (const auto& name : entryNames(watch.folder, shortage))
        if (auto entry = readEntry(watch.folder / name, shortage))
            watch.paths[name] = entry->devicePath;

    // Taken only now, so that reading the files does not hold up the waiting thread; until here
    // the watch is local.
    std::lock_guard lock(m_impl->mutex);
    const auto registration = m_impl->nextRegistration++;
    m_impl->watches.emplace(registration, std::move(watch));
    setLastError(kErrorSuccess);
    return registration;
}

bool DeviceChangeNotifier::unregisterClass(Registration registration)
{
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->watches.find(registration);
    if (it == m_impl->watches.end())
    {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    // Both values are copied because the erase invalidates the iterator, and watchFor must no
    // longer find this registration.
    const int descriptor = it->second.descriptor;
    const Guid classGuid = it->second.classGuid;
    m_impl->watches.erase(it);
    // inotify gives the same descriptor to two watches of one folder: keep it
    // while another registration still uses it.
    if (m_impl->watchFor(descriptor) == nullptr)
        ::inotify_rm_watch(m_impl->inotifyFd, descriptor);
    bool stillWatched = false;
    // A message names its class, not its registration, so queued ones can be dropped only when no
    // registration of the class is left.
    for (const auto& [other, watch] : m_impl->watches)
        stillWatched = stillWatched || watch.classGuid == classGuid;
    if (!stillWatched)
    {
        auto& queue = m_impl->queue;
        // Keeps the order of the remaining messages. Messages from postMessage that carry this
        // class go too.
        queue.erase(std::remove_if(queue.begin(), queue.end(),
                                   [&](const DeviceChangeMessage& m) { return m.classGuid == classGuid; }),
                    queue.end());
    }
    setLastError(kErrorSuccess);
    return true;
}

DeviceChangeMessage DeviceChangeNotifier::waitMessage()
{
    // A negative time-out means waiting without end.
    return waitMessage(std::chrono::milliseconds(-1));
}

DeviceChangeMessage DeviceChangeNotifier::waitMessage(std::chrono::milliseconds timeout)
{
    DeviceChangeMessage message;
    if (!valid())
    {
        message.kind = DeviceChangeMessage::Kind::Error;
        return message;
    }
    // Fixed once, so that wake-ups giving no message do not lengthen the wait: with 500 ms, one
    // after 200 ms leaves at most 300.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // Tested first in every round, so Quit overtakes messages still in the queue.
        if (m_impl->quit.load())
        {
            message.kind = DeviceChangeMessage::Kind::Quit;
            return message;
        }
        {
            std::lock_guard lock(m_impl->mutex);
            // Looked at before the deadline, so a queued message is delivered even when the time
            // is up.
            if (!m_impl->queue.empty())
            {
                message = std::move(m_impl->queue.front());
                m_impl->queue.pop_front();
                return message;
            }
        }
        int waitMs = -1;
        if (timeout.count() >= 0)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // A time-out of 0 ends here in the first round, before inotify is read, and so
            // delivers only what was already queued.
            if (left.count() <= 0)
            {
                message.kind = DeviceChangeMessage::Kind::Timeout;
                return message;
            }
            // The cap keeps the value within an int. A longer wait takes more rounds: an hour,
            // 3,600,000 ms, is three of 1,000,000 and one of 600,000.
            waitMs = int(std::min<int64_t>(left.count(), 1000 * 1000));
        }
        pollfd fds[2] = {{m_impl->inotifyFd, POLLIN, 0}, {m_impl->wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, waitMs);
        // An interrupted poll is no failure; the loop works out the time left and waits again.
        if (ready < 0 && errno != EINTR)
        {
            message.kind = DeviceChangeMessage::Kind::Error;
            return message;
        }
        // Fills the queue, which the next round looks at; if the events gave no message, the wait
        // goes on.
        if (ready > 0 && (fds[0].revents & POLLIN))
            m_impl->drainInotify();
        // One read resets the count however many wake-ups were written, which is enough because
        // the queue holds the messages themselves. After a quit the count is left alone, as the
        // flag decides.
        if (ready > 0 && (fds[1].revents & POLLIN) && !m_impl->quit.load())
        {
            uint64_t count = 0;
            [[maybe_unused]] auto read = ::read(m_impl->wakeFd, &count, sizeof count);
        }
    }
}

void DeviceChangeNotifier::postMessage(DeviceChangeMessage message)
{
    {
        // Queued before the wake-up is written: in the other order the waiting thread could use up
        // the wake-up, find the queue empty and go back to sleep.
        std::lock_guard lock(m_impl->mutex);
        m_impl->queue.push_back(std::move(message));
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_impl->wakeFd, &one, sizeof one);
}

void DeviceChangeNotifier::postQuit()
{
    // The flag comes before the wake-up for the same reason, so that a woken thread sees it.
    m_impl->quit.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_impl->wakeFd, &one, sizeof one);
}

} // namespace platform::deviceio
