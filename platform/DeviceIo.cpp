#include "platform/DeviceIo.h"

#include "platform/DeviceInterfaces.h"
#include "platform/DeviceIoProtocol.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::deviceio {

namespace {

thread_local uint32_t t_lastError = 0;

using Clock = std::chrono::steady_clock;

// One socket to the server: the open handle's primary connection, or a
// further connection attached to the same open file (see DeviceIoProtocol.h).
struct Channel
{
    int fd = -1;

    explicit Channel(int socket) : fd(socket) {}
    ~Channel()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool sendPacket(const protocol::Header& header, const void* body, size_t size) const
    {
        uint8_t head[protocol::kHeaderSize];
        protocol::writeHeader(head, header);
        iovec parts[2] = {{head, sizeof head}, {const_cast<void*>(body), size}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size != 0 ? 2 : 1;
        for (;;)
        {
            const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
            if (sent >= 0)
                return size_t(sent) == sizeof head + size;
            if (errno != EINTR)
                return false;
        }
    }
};

// One request on its way: filled in (output copied) by whichever thread
// reads its reply, under the connection's mutex.
struct Request
{
    uint32_t id = 0;
    std::shared_ptr<Channel> channel; // where it was sent; its reply comes there
    void* output = nullptr;
    uint32_t outputSize = 0;
    bool synchronous = false;
    std::thread::id thread;
    bool done = false;
    uint32_t error = 0;
    uint32_t bytes = 0;
    int waiterWake = -1;        // wake-up of the thread waiting for it, while one does
    bool wakeSignalled = false; // that wake-up was written and not read yet
    // An overlapped request's record is used again for the next request on
    // the same Overlapped, with the pending map's node it had: a thread that
    // keeps re-issuing a wait (the ASIO driver's switch thread) allocates
    // nothing after its first request.
    bool reusable = false;
    std::map<uint32_t, std::shared_ptr<Request>>::node_type spareNode; // its value empty
};

void wakeThread(int wakeFd)
{
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
}

// What a thread needs to wait for requests: a wake-up of its own (an
// eventfd) and a receive buffer, made once per thread.
struct ThreadWake
{
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::vector<uint8_t> buffer = std::vector<uint8_t>(protocol::kMaxPacket);
    ~ThreadWake()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

ThreadWake& threadWake()
{
    thread_local ThreadWake wake;
    return wake;
}

// Waits up to `timeoutMs` for one packet on a socket nobody else reads yet:
// its size, 0 or -1 as recv gives them, or kNoAnswer.
constexpr ssize_t kNoAnswer = -2;

ssize_t receiveAlone(int fd, std::vector<uint8_t>& buffer, int timeoutMs)
{
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeoutMs);
    if (ready == 0)
        return kNoAnswer;
    if (ready < 0)
        return -1;
    return ::recv(fd, buffer.data(), buffer.size(), 0);
}

int connectTo(const std::filesystem::path& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto text = socketPath.string();
    if (text.empty() || text.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        const int error = errno; // the caller tells a shortage from a missing server
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// One open handle. Each thread that sends requests on it gets a channel of
// its own (up to kMaxChannels; later threads share the primary one), and
// the thread waiting for a request reads that request's channel. So a reply
// wakes the thread waiting for it and nobody else, even while another
// thread sits in a long wait (the library's driver-event wait) on the same
// handle. Where several threads wait on one channel, each reads it; whoever
// reads a reply that is not its own completes that request and wakes its
// waiter. A channel is an addition of the stand-in that a request on Windows
// does not wait for: a thread's request waits for its attach only briefly,
// and goes on the primary channel while the server has not answered it.
struct Connection
{
    static constexpr size_t kMaxChannels = 8;
    // How long a thread's first request waits for the server to attach its
    // channel, and how long later ones look for that answer before the
    // thread gives the channel up for the primary one.
    static constexpr int kAttachWaitMs = 200;
    static constexpr auto kAttachPatience = std::chrono::seconds(10);

    std::filesystem::path socketPath;
    uint64_t token = 0; // 0: the server takes no further channels
    std::shared_ptr<Channel> primary;
    bool overlappedFile = false;

    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    uint32_t brokenError = 0; // set once the server went away
    uint32_t nextId = 1;
    std::map<uint32_t, std::shared_ptr<Request>> pending;
    std::map<std::thread::id, std::shared_ptr<Channel>> channels; // by the thread sending on it
    // Channels whose attach the server has not answered yet, by the thread
    // they are for, with when the attach went out.
    struct Attaching
    {
        std::shared_ptr<Channel> channel;
        Clock::time_point sent;
    };
    std::map<std::thread::id, Attaching> attaching;

    // Memory the server mapped into the process, by file path.
    struct Section
    {
        void* address = nullptr;
        size_t size = 0;
    };
    std::map<std::string, Section, std::less<>> sections;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection()
    {
        for (auto& [path, section] : sections)
            ::munmap(section.address, section.size);
    }

    // Under the mutex: the address of a mapped file, mapping it on first use;
    // null when it cannot be mapped.
    uint8_t* sectionAddress(std::string_view path, uint64_t size)
    {
        if (auto it = sections.find(path); it != sections.end())
            return it->second.size >= size ? static_cast<uint8_t*>(it->second.address) : nullptr;
        const std::string file(path);
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || size == 0)
        {
            if (fd >= 0)
                ::close(fd);
            return nullptr;
        }
        void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (address == MAP_FAILED)
            return nullptr;
        sections.emplace(file, Section{address, size_t(size)});
        return static_cast<uint8_t*>(address);
    }

    // Under the mutex: applies the map entries of a mapped reply to the
    // output copied; returns where the output bytes start, or 0 when the
    // packet is malformed.
    size_t applyMaps(const uint8_t* body, size_t size, uint8_t* output, uint32_t outputBytes)
    {
        if (size < 4)
            return 0;
        const uint32_t count = protocol::getU32(body);
        size_t at = 4;
        for (uint32_t i = 0; i < count; ++i)
        {
            if (size - at < 16)
                return 0;
            const uint32_t offset = protocol::getU32(body + at);
            const uint32_t pathLength = protocol::getU32(body + at + 4);
            const uint64_t length = protocol::getU64(body + at + 8);
            at += 16;
            if (size - at < pathLength)
                return 0;
            const std::string_view path(reinterpret_cast<const char*>(body + at), pathLength);
            at += pathLength;
            if (output == nullptr || uint64_t(offset) + 8 > outputBytes)
                continue;
            uint8_t* base = sectionAddress(path, length);
            const uint64_t relative = protocol::getU64(output + offset);
            protocol::putU64(output + offset,
                             base != nullptr && relative < length ? uint64_t(uintptr_t(base)) + relative : 0);
        }
        return at;
    }

    // The calling thread's channel, made on first use; the primary channel
    // while the server has not answered its attach. Not under the mutex:
    // attaching waits for the server (kAttachWaitMs at most).
    std::shared_ptr<Channel> channelOfThisThread()
    {
        const auto self = std::this_thread::get_id();
        Attaching waiting;
        {
            std::lock_guard lock(mutex);
            if (auto it = channels.find(self); it != channels.end())
                return it->second;
            if (token == 0 || closed || brokenError != 0)
                return primary;
            if (auto it = attaching.find(self); it != attaching.end())
                waiting = it->second;
            else if (channels.size() + attaching.size() >= kMaxChannels)
                return primary;
        }
        // A channel attached earlier is only looked at: its answer may have come.
        Attach outcome = Attach::Failed;
        if (waiting.channel)
            outcome = awaitAttach(*waiting.channel, 0);
        else if ((waiting.channel = startAttach()))
        {
            waiting.sent = Clock::now();
            outcome = awaitAttach(*waiting.channel, kAttachWaitMs);
        }
        std::lock_guard lock(mutex);
        if (closed)
            return primary;
        if (outcome == Attach::Unanswered && Clock::now() - waiting.sent < kAttachPatience)
        {
            attaching[self] = std::move(waiting);
            return primary;
        }
        attaching.erase(self);
        // A failed attach (or one never answered) shares the primary channel from now on.
        return channels.emplace(self, outcome == Attach::Done ? waiting.channel : primary).first->second;
    }

    enum class Attach
    {
        Done,
        Failed,
        Unanswered
    };

    // A new connection with its attach sent; null when it cannot be made.
    std::shared_ptr<Channel> startAttach() const
    {
        const int fd = connectTo(socketPath);
        if (fd < 0)
            return nullptr;
        auto channel = std::make_shared<Channel>(fd);
        uint8_t body[8];
        protocol::putU64(body, token);
        if (!channel->sendPacket({protocol::kAttach, 0, 0, 0}, body, sizeof body))
            return nullptr;
        return channel;
    }

    // The attach's answer, waited for up to `timeoutMs`; nothing else comes
    // on the channel before it.
    static Attach awaitAttach(const Channel& channel, int timeoutMs)
    {
        auto& buffer = threadWake().buffer;
        const ssize_t received = receiveAlone(channel.fd, buffer, timeoutMs);
        if (received == kNoAnswer)
            return Attach::Unanswered;
        protocol::Header header;
        if (received <= 0 || !protocol::readHeader(buffer.data(), size_t(received), header) ||
            header.type != protocol::kReply || header.id != 0 || header.a != kErrorSuccess)
            return Attach::Failed;
        return Attach::Done;
    }

    // Under the mutex: wakes the thread waiting for `request` in poll(), once.
    static void wakeWaiter(Request& request)
    {
        if (request.waiterWake < 0 || request.wakeSignalled)
            return;
        wakeThread(request.waiterWake);
        request.wakeSignalled = true;
    }

    // Under the mutex: a request has ended; its waiter may sit in poll().
    void complete(Request& request, uint32_t error, uint32_t bytes)
    {
        request.done = true;
        request.error = error;
        request.bytes = bytes;
        if (request.waiterWake != threadWake().fd)
            wakeWaiter(request);
    }

    // Under the mutex: ends every pending request with `error`.
    void failAll(uint32_t error)
    {
        for (auto& [id, request] : pending)
            complete(*request, error, 0);
        pending.clear();
        changed.notify_all();
    }

    // Under the mutex: a packet from the server.
    void dispatch(const uint8_t* data, size_t size)
    {
        protocol::Header header;
        if (!protocol::readHeader(data, size, header) ||
            (header.type != protocol::kReply && header.type != protocol::kMappedReply))
            return;
        auto it = pending.find(header.id);
        if (it == pending.end())
            return; // abandoned or already ended; nothing waits for it
        auto& request = *it->second;
        const uint8_t* body = data + protocol::kHeaderSize;
        size_t payload = size - protocol::kHeaderSize;
        size_t mapsSize = 0;
        if (header.type == protocol::kMappedReply)
        {
            // The map entries come first; measure them, copy, then map.
            mapsSize = applyMaps(body, payload, nullptr, 0);
            if (mapsSize == 0)
                mapsSize = payload;
        }
        body += mapsSize;
        payload -= mapsSize;
        const uint32_t bytes = uint32_t(std::min<size_t>({header.b, payload, request.outputSize}));
        if (bytes != 0 && request.output != nullptr)
            std::memcpy(request.output, body, bytes);
        if (header.type == protocol::kMappedReply)
            applyMaps(data + protocol::kHeaderSize, mapsSize, static_cast<uint8_t*>(request.output), bytes);
        complete(request, header.a, bytes);
        auto node = pending.extract(it);
        const std::shared_ptr<Request> ended = std::move(node.mapped());
        if (ended->reusable)
            ended->spareNode = std::move(node);
        changed.notify_all();
    }

    // Waits for a packet on the request's channel (or this thread's wake-up)
    // and dispatches what arrived. `lock` is released during the wait.
    void readOnce(std::unique_lock<std::mutex>& lock, Request& request, int timeoutMs)
    {
        auto& wake = threadWake();
        if (wake.fd < 0) // no eventfd for this thread: look again now and then instead
            timeoutMs = timeoutMs < 0 ? 10 : std::min(timeoutMs, 10);
        request.waiterWake = wake.fd;
        const auto channel = request.channel;
        lock.unlock();

        pollfd fds[2] = {{wake.fd, POLLIN, 0}, {channel->fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs);
        bool woken = ready > 0 && (fds[0].revents & POLLIN);
        ssize_t received = -2;
        int receiveErrno = 0;
        // Woken: the request has ended; a packet waiting is another's.
        if (!woken && ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
        {
            received = ::recv(channel->fd, wake.buffer.data(), wake.buffer.size(), MSG_DONTWAIT);
            receiveErrno = errno;
        }

        lock.lock();
        // A wake-up written after poll() returned must not end the next wait early.
        woken = woken || request.wakeSignalled;
        request.wakeSignalled = false;
        request.waiterWake = -1;
        if (woken)
        {
            uint64_t count;
            [[maybe_unused]] auto n = ::read(wake.fd, &count, sizeof count);
        }
        if (received > 0)
            dispatch(wake.buffer.data(), size_t(received));
        else if ((received == 0 || (received == -1 && receiveErrno != EAGAIN && receiveErrno != EINTR)) &&
                 brokenError == 0 && !closed)
        {
            brokenError = kErrorDeviceNotConnected;
            failAll(brokenError);
        }
    }

    // Waits until the request is done or the deadline passes (none: forever);
    // a deadline already passed still takes what has arrived. `whileClosing`
    // lets closeHandle read the answer to its close.
    bool waitFor(std::unique_lock<std::mutex>& lock, Request& request, std::optional<Clock::time_point> deadline,
                 bool whileClosing = false)
    {
        bool lastLook = false;
        while (!request.done)
        {
            if (lastLook)
                return false;
            int timeoutMs = -1;
            if (deadline)
            {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                lastLook = left.count() <= 0;
                timeoutMs = int(std::clamp<int64_t>(left.count(), 0, 1000 * 1000));
            }
            if (brokenError != 0 || (closed && !whileClosing))
            {
                // Nothing will answer any more; the request was failed with the rest.
                changed.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 100 : timeoutMs));
                continue;
            }
            readOnce(lock, request, timeoutMs);
        }
        return true;
    }

    // Under the mutex: registers a new request to go out on `channel`, in
    // the record of an ended one when `reuse` is given.
    std::shared_ptr<Request> newRequest(std::shared_ptr<Channel> channel, void* output, uint32_t outputSize,
                                        std::shared_ptr<Request> reuse = nullptr)
    {
        std::shared_ptr<Request> request = reuse ? std::move(reuse) : std::make_shared<Request>();
        do
            request->id = nextId++;
        while (request->id == 0 || pending.count(request->id) != 0);
        request->channel = std::move(channel);
        request->output = output;
        request->outputSize = outputSize;
        request->synchronous = false;
        request->thread = std::this_thread::get_id();
        request->done = false;
        request->error = 0;
        request->bytes = 0;
        request->waiterWake = -1;
        request->wakeSignalled = false;
        if (request->spareNode)
        {
            auto node = std::move(request->spareNode);
            node.key() = request->id;
            node.mapped() = request;
            pending.insert(std::move(node));
        }
        else
            pending.emplace(request->id, request);
        return request;
    }

    // Under the mutex: asks the server to cancel a pending request.
    static void cancel(const Request& request)
    {
        request.channel->sendPacket({protocol::kCancel, request.id, 0, 0}, nullptr, 0);
    }

    // Under the mutex, when the handle closes: every channel stops.
    void shutdownChannels()
    {
        for (auto& [thread, channel] : channels)
            ::shutdown(channel->fd, SHUT_RDWR);
        for (auto& [thread, waiting] : attaching)
            ::shutdown(waiting.channel->fd, SHUT_RDWR);
        ::shutdown(primary->fd, SHUT_RDWR);
    }
};

std::mutex g_handlesMutex;
std::map<DeviceHandle, std::shared_ptr<Connection>> g_handles;
DeviceHandle g_nextHandle = 0x100;

std::shared_ptr<Connection> connectionOf(DeviceHandle handle)
{
    std::lock_guard lock(g_handlesMutex);
    auto it = g_handles.find(handle);
    return it != g_handles.end() ? it->second : nullptr;
}

bool fail(uint32_t error)
{
    t_lastError = error;
    return false;
}

} // namespace

struct Overlapped::State
{
    DeviceHandle handle = kInvalidDeviceHandle;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Request> request;
};

uint32_t lastError()
{
    return t_lastError;
}

void setLastError(uint32_t error)
{
    t_lastError = error;
}

uint32_t shortageError(int code)
{
    if (code == EMFILE || code == ENFILE)
        return kErrorTooManyOpenFiles;
    if (code == ENOMEM || code == ENOBUFS)
        return kErrorNotEnoughMemory;
    return kErrorSuccess;
}

bool isShortageError(uint32_t error)
{
    return error == kErrorTooManyOpenFiles || error == kErrorNotEnoughMemory;
}

std::string errorText(uint32_t error)
{
    switch (error)
    {
    case kErrorSuccess:
        return "The operation completed successfully.";
    case kErrorFileNotFound:
        return "The system cannot find the file specified.";
    case kErrorTooManyOpenFiles:
        return "Too many open files.";
    case kErrorAccessDenied:
        return "Access is denied.";
    case kErrorInvalidHandle:
        return "The handle is invalid.";
    case kErrorNotEnoughMemory:
        return "Not enough memory resources are available to process this command.";
    case kErrorGenFailure:
        return "A device attached to the system is not functioning.";
    case kErrorSharingViolation:
        return "The process cannot access the file because it is being used by another process.";
    case kErrorNotSupported:
        return "The request is not supported.";
    case kErrorInvalidParameter:
        return "The parameter is incorrect.";
    case kErrorInsufficientBuffer:
        return "The data area passed to a system call is too small.";
    case kErrorBusy:
        return "The requested resource is in use.";
    case kErrorMoreData:
        return "More data is available.";
    case kErrorWaitTimeout:
        return "The wait operation timed out.";
    case kErrorNoMoreItems:
        return "No more data is available.";
    case kErrorOperationAborted:
        return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case kErrorIoIncomplete:
        return "Overlapped I/O event is not in a signaled state.";
    case kErrorIoPending:
        return "Overlapped I/O operation is in progress.";
    case kErrorDeviceNotConnected:
        return "The device is not connected.";
    case kErrorNotFound:
        return "Element not found.";
    case kErrorCancelled:
        return "The operation was canceled by the user.";
    default:
        return "Error " + std::to_string(error);
    }
}

DeviceHandle createFile(const std::string& devicePath, uint32_t desiredAccess, uint32_t shareMode,
                        uint32_t creationDisposition, uint32_t flagsAndAttributes)
{
    if (devicePath.empty() || creationDisposition < kCreateNew || creationDisposition > 5)
    {
        fail(kErrorInvalidParameter);
        return kInvalidDeviceHandle;
    }
    auto entry = findDeviceInterface(devicePath);
    if (!entry)
    {
        // A shortage that kept the entry from being read is the failure, not a missing interface.
        fail(isShortageError(lastError()) ? lastError() : kErrorFileNotFound);
        return kInvalidDeviceHandle;
    }
    auto connection = std::make_shared<Connection>();
    connection->socketPath = entry->socketPath;
    const int fd = connectTo(entry->socketPath);
    if (fd < 0)
    {
        // Published, but nobody serves it any more, unless no socket could be made.
        const uint32_t shortage = shortageError(errno);
        fail(shortage != kErrorSuccess ? shortage : kErrorFileNotFound);
        return kInvalidDeviceHandle;
    }
    connection->primary = std::make_shared<Channel>(fd);
    connection->overlappedFile = (flagsAndAttributes & kFileFlagOverlapped) != 0;

    uint8_t body[8];
    protocol::putU32(body, creationDisposition);
    protocol::putU32(body + 4, flagsAndAttributes);
    std::vector<uint8_t> openBody(body, body + 8);
    openBody.insert(openBody.end(), devicePath.begin(), devicePath.end());
    if (!connection->primary->sendPacket({protocol::kOpen, 0, desiredAccess, shareMode}, openBody.data(),
                                         openBody.size()))
    {
        fail(kErrorDeviceNotConnected);
        return kInvalidDeviceHandle;
    }

    // The open's answer: nobody else knows this connection yet.
    auto& buffer = threadWake().buffer;
    const ssize_t received = receiveAlone(fd, buffer, 10000);
    if (received == kNoAnswer)
    {
        fail(kErrorGenFailure);
        return kInvalidDeviceHandle;
    }
    protocol::Header header;
    if (received <= 0 || !protocol::readHeader(buffer.data(), size_t(received), header) ||
        header.type != protocol::kReply || header.id != 0)
    {
        fail(kErrorDeviceNotConnected);
        return kInvalidDeviceHandle;
    }
    if (header.a != kErrorSuccess)
    {
        fail(header.a);
        return kInvalidDeviceHandle;
    }
    if (header.b >= 8 && size_t(received) >= protocol::kHeaderSize + 8)
        connection->token = protocol::getU64(buffer.data() + protocol::kHeaderSize);
    // The opening thread uses the primary channel.
    connection->channels.emplace(std::this_thread::get_id(), connection->primary);

    std::lock_guard lock(g_handlesMutex);
    const DeviceHandle handle = g_nextHandle;
    g_nextHandle += 4;
    g_handles.emplace(handle, std::move(connection));
    t_lastError = kErrorSuccess;
    return handle;
}

bool closeHandle(DeviceHandle handle, std::chrono::milliseconds releaseWait)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(g_handlesMutex);
        auto it = g_handles.find(handle);
        if (it == g_handles.end())
            return fail(kErrorInvalidHandle);
        connection = std::move(it->second);
        g_handles.erase(it);
    }

    std::unique_lock lock(connection->mutex);
    connection->failAll(kErrorOperationAborted);
    const bool reachable = connection->brokenError == 0;
    connection->closed = true;

    if (reachable)
    {
        // Tell the server and wait (bounded) until it has released the file,
        // so that opening the path again right away finds it free.
        auto request = connection->newRequest(connection->primary, nullptr, 0);
        if (connection->primary->sendPacket({protocol::kClose, request->id, 0, 0}, nullptr, 0))
            connection->waitFor(lock, *request, Clock::now() + releaseWait, true);
        connection->pending.erase(request->id);
    }
    connection->shutdownChannels();
    connection->changed.notify_all();
    t_lastError = kErrorSuccess;
    return true;
}

Overlapped::Overlapped() : m_state(std::make_shared<State>()) {}

Overlapped::~Overlapped()
{
    auto& connection = m_state->connection;
    if (!connection || !m_state->request)
        return;
    std::lock_guard lock(connection->mutex);
    auto& request = *m_state->request;
    request.spareNode = {};
    if (request.done)
        return;
    // Abandon it: its reply (if any comes) will find no request, so the
    // output buffer is never written after this.
    request.done = true;
    request.error = kErrorOperationAborted;
    connection->pending.erase(request.id);
    if (!connection->closed && connection->brokenError == 0)
        Connection::cancel(request);
}

bool Overlapped::pending() const
{
    const auto& connection = m_state->connection;
    if (!connection || !m_state->request)
        return false;
    std::lock_guard lock(connection->mutex);
    return !m_state->request->done;
}

bool deviceIoControl(DeviceHandle handle, uint32_t ioControlCode, const void* input, uint32_t inputSize, void* output,
                     uint32_t outputSize, uint32_t* bytesReturned, Overlapped* overlapped)
{
    // An Overlapped used on this handle before knows its connection: no
    // look-up under the process-wide handle mutex (handle numbers are never
    // given out twice, and a closed connection says so).
    auto connection = overlapped != nullptr && overlapped->m_state->connection && overlapped->m_state->handle == handle
                          ? overlapped->m_state->connection
                          : connectionOf(handle);
    if (!connection)
        return fail(kErrorInvalidHandle);
    if ((input == nullptr && inputSize != 0) || (output == nullptr && outputSize != 0) ||
        inputSize > protocol::kMaxPayload || outputSize > protocol::kMaxPayload)
        return fail(kErrorInvalidParameter);

    const bool asynchronous = overlapped != nullptr && connection->overlappedFile;
    if (overlapped != nullptr && overlapped->pending())
        return fail(kErrorInvalidParameter); // still in use by an earlier request

    auto channel = connection->channelOfThisThread();
    std::unique_lock lock(connection->mutex);
    if (connection->closed)
        return fail(kErrorInvalidHandle);
    if (connection->brokenError != 0)
        return fail(connection->brokenError);
    std::shared_ptr<Request> reuse;
    if (asynchronous && overlapped->m_state->connection == connection && overlapped->m_state->request &&
        overlapped->m_state->request->done && overlapped->m_state->request->reusable)
        reuse = overlapped->m_state->request;
    auto request = connection->newRequest(std::move(channel), output, outputSize, std::move(reuse));
    request->synchronous = !asynchronous;
    request->reusable = asynchronous;
    if (!request->channel->sendPacket({protocol::kIoctl, request->id, ioControlCode, outputSize}, input, inputSize))
    {
        connection->pending.erase(request->id);
        return fail(kErrorDeviceNotConnected);
    }
    if (bytesReturned != nullptr)
        *bytesReturned = 0;

    if (asynchronous)
    {
        overlapped->m_state->handle = handle;
        overlapped->m_state->connection = connection;
        overlapped->m_state->request = request;
        return fail(kErrorIoPending);
    }

    connection->waitFor(lock, *request, std::nullopt);
    if (overlapped != nullptr)
    {
        overlapped->m_state->handle = handle;
        overlapped->m_state->connection = connection;
        overlapped->m_state->request = request;
    }
    if (bytesReturned != nullptr)
        *bytesReturned = request->bytes;
    if (request->error != kErrorSuccess)
        return fail(request->error);
    t_lastError = kErrorSuccess;
    return true;
}

namespace {

bool overlappedResult(Overlapped& overlapped, uint32_t* bytesReturned, std::optional<Clock::time_point> deadline,
                      uint32_t notDoneError)
{
    auto connection = overlapped.m_state->connection;
    auto request = overlapped.m_state->request;
    if (!connection || !request)
        return fail(kErrorInvalidParameter);
    std::unique_lock lock(connection->mutex);
    if (!connection->waitFor(lock, *request, deadline))
        return fail(notDoneError);
    if (bytesReturned != nullptr)
        *bytesReturned = request->bytes;
    if (request->error != kErrorSuccess)
        return fail(request->error);
    t_lastError = kErrorSuccess;
    return true;
}

} // namespace

bool getOverlappedResult(DeviceHandle, Overlapped& overlapped, uint32_t* bytesReturned, bool wait)
{
    if (wait)
        return overlappedResult(overlapped, bytesReturned, std::nullopt, kErrorIoIncomplete);
    return overlappedResult(overlapped, bytesReturned, Clock::now(), kErrorIoIncomplete);
}

bool getOverlappedResultEx(DeviceHandle, Overlapped& overlapped, uint32_t* bytesReturned,
                           std::chrono::milliseconds timeout)
{
    return overlappedResult(overlapped, bytesReturned, Clock::now() + timeout, kErrorWaitTimeout);
}

bool cancelIoEx(DeviceHandle handle, Overlapped* overlapped)
{
    auto connection = connectionOf(handle);
    if (!connection)
        return fail(kErrorInvalidHandle);
    std::lock_guard lock(connection->mutex);
    bool any = false;
    for (auto& [id, request] : connection->pending)
    {
        if (overlapped != nullptr && overlapped->m_state->request != request)
            continue;
        Connection::cancel(*request);
        any = true;
    }
    if (!any)
        return fail(kErrorNotFound);
    t_lastError = kErrorSuccess;
    return true;
}

int waitForOverlapped(Overlapped* const* requests, size_t count, const int* fds, size_t fdCount,
                      std::optional<std::chrono::milliseconds> timeout)
{
    constexpr size_t kMaxWaits = 64;
    if (count + fdCount == 0 || count + fdCount > kMaxWaits)
        return (void)fail(kErrorInvalidParameter), -1;
    std::shared_ptr<Connection> connection;
    for (size_t i = 0; i < count; ++i)
    {
        const auto& state = requests[i]->m_state;
        if (!state->connection || !state->request)
            continue;
        if (connection && connection != state->connection)
            return (void)fail(kErrorInvalidParameter), -1;
        connection = state->connection;
    }
    const bool hasDeadline = timeout.has_value();
    const auto deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    auto& wake = threadWake();
    for (;;)
    {
        pollfd polled[kMaxWaits + 2];
        size_t polledCount = 0;
        size_t channelIndex = 0;
        std::shared_ptr<Channel> channel;
        std::unique_lock<std::mutex> lock;
        if (connection)
        {
            lock = std::unique_lock(connection->mutex);
            for (size_t i = 0; i < count; ++i)
            {
                const auto& request = requests[i]->m_state->request;
                if (request && requests[i]->m_state->connection == connection && request->done)
                    return int(i);
            }
            // Read the channel of a pending request; a reply that another
            // thread reads for us wakes us through the thread's wake-up.
            for (size_t i = 0; i < count; ++i)
            {
                const auto& request = requests[i]->m_state->request;
                if (!request || request->done || requests[i]->m_state->connection != connection)
                    continue;
                request->waiterWake = wake.fd;
                if (!channel && connection->brokenError == 0 && !connection->closed)
                    channel = request->channel;
            }
            lock.unlock();
        }
        for (size_t j = 0; j < fdCount; ++j)
            polled[polledCount++] = {fds[j], POLLIN, 0};
        polled[polledCount++] = {wake.fd, POLLIN, 0};
        if (channel)
        {
            channelIndex = polledCount;
            polled[polledCount++] = {channel->fd, POLLIN, 0};
        }
        int timeoutMs = -1;
        if (hasDeadline)
            timeoutMs = int(std::clamp<int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0, 1000 * 1000));
        const int ready = ::poll(polled, polledCount, timeoutMs);
        if (ready < 0 && errno != EINTR)
            return (void)fail(kErrorInvalidParameter), -1;
        ssize_t received = -2;
        int receiveErrno = 0;
        if (ready > 0 && channel && (polled[channelIndex].revents & (POLLIN | POLLHUP | POLLERR)))
        {
            received = ::recv(channel->fd, wake.buffer.data(), wake.buffer.size(), MSG_DONTWAIT);
            receiveErrno = errno;
        }
        if (ready > 0 && (polled[fdCount].revents & POLLIN))
        {
            uint64_t value;
            [[maybe_unused]] auto n = ::read(wake.fd, &value, sizeof value);
        }
        if (connection)
        {
            lock.lock();
            for (size_t i = 0; i < count; ++i)
            {
                const auto& request = requests[i]->m_state->request;
                if (request && requests[i]->m_state->connection == connection)
                {
                    request->waiterWake = -1;
                    request->wakeSignalled = false;
                }
            }
            if (received > 0)
                connection->dispatch(wake.buffer.data(), size_t(received));
            else if ((received == 0 || (received == -1 && receiveErrno != EAGAIN && receiveErrno != EINTR)) &&
                     connection->brokenError == 0 && !connection->closed)
            {
                connection->brokenError = kErrorDeviceNotConnected;
                connection->failAll(connection->brokenError);
            }
            for (size_t i = 0; i < count; ++i)
            {
                const auto& request = requests[i]->m_state->request;
                if (request && requests[i]->m_state->connection == connection && request->done)
                    return int(i);
            }
            lock.unlock();
        }
        for (size_t j = 0; j < fdCount; ++j)
            if (ready > 0 && (polled[j].revents & POLLIN))
                return int(count + j);
        if (hasDeadline && Clock::now() >= deadline)
            return int(count + fdCount);
    }
}

bool cancelSynchronousIo(std::thread::id thread)
{
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(g_handlesMutex);
        for (auto& [handle, connection] : g_handles)
            connections.push_back(connection);
    }
    bool any = false;
    for (auto& connection : connections)
    {
        std::lock_guard lock(connection->mutex);
        for (auto& [id, request] : connection->pending)
        {
            if (request->synchronous && request->thread == thread)
            {
                Connection::cancel(*request);
                any = true;
            }
        }
    }
    if (!any)
        return fail(kErrorNotFound);
    t_lastError = kErrorSuccess;
    return true;
}

} // namespace platform::deviceio
