// The serving thread: listening sockets, connections (open files and their
// further channels), request and reply framing, timers and control lines.

#include "emulator/EmulatorInternals.h"
#include "emulator/streaming/StreamingRoom.h"

#include "platform/DeviceIo.h"
#include "platform/DeviceIoProtocol.h"
#include "platform/ThreadName.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace emulator {

namespace fs = std::filesystem;
namespace dio = platform::deviceio;
namespace proto = platform::deviceio::protocol;
using Clock = std::chrono::steady_clock;

namespace {

// One thread polls the wake descriptor, the two listening sockets and every connection, and on
// each turn runs due timers, accepts clients and then reads input. A client connection becomes an
// open file through handleOpen, or a further channel of one through handleAttach; fileOf leads
// from either to the file that holds the waits and events. The loop holds m_mutex except while it
// polls or runs a control command. Replies only mark a failed connection as closing, and removal
// goes through closeConnection. start() must set everything up before the thread runs, and stop()
// must join it before closing descriptors.
int makeListener(const fs::path& path, int type)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto text = path.string();
    if (text.size() >= sizeof address.sun_path)
        throw std::runtime_error("Socket path too long: " + text);
    // The check above leaves room for the terminator copied here: with Linux's 108-byte sun_path,
    // 107 characters fit and 108 are rejected.
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fs::remove(path, ec); // a socket left by an emulator that died
    // Non-blocking, because the accept loops run until accept4 fails; on a blocking listener they
    // would hang after the last pending client.
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw std::runtime_error("Cannot create socket: " + std::string(std::strerror(errno)));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0)
    {
        // Taken before close(), which may overwrite errno.
        const std::string reason = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("Cannot listen on " + text + ": " + reason);
    }
    return fd;
}

} // namespace

void Emulator::start()
{
    // Held until start() returns, so the new thread waits at its first lock and sees a complete
    // set-up.
    std::lock_guard lock(m_mutex);
    if (m_running)
        return;
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_listenFd = makeListener(m_socketPath, SOCK_SEQPACKET);
    m_controlFd = makeListener(m_controlSocketPath, SOCK_STREAM);
    // Until this moment handleOpen answers otherwise valid opens with a busy error.
    m_faults.busyUntil = Clock::now() + m_options.busyAtStart;
    // Has to precede the loop below, since publish() only marks the root while this is false.
    m_running = true;
    for (auto& root : m_roots)
    {
        // Entries an emulator left when it was killed point at a dead socket.
        withdraw(*root);
        if (!root->devices.empty() || root->published)
            publish(*root);
    }
    m_thread = std::thread([this] {
        platform::setCurrentThreadName("emu-serve");
        serve();
    });
}

// The mutex is released between the two halves because serve() needs it to notice that m_running
// is false; joining while holding it would deadlock.
void Emulator::stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_running)
            return;
        m_running = false;
        for (auto& root : m_roots)
            withdraw(*root);
        m_streaming->withdrawAll();
        wake();
    }
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    // Only after the join can descriptors be closed without the loop still polling them.
    for (auto& [fd, connection] : m_connections)
        ::close(fd);
    m_connections.clear();
    // Resetting to -1 turns wake() back into a no-op, so timers can be scheduled while nothing is
    // being served.
    for (int* fd : {&m_listenFd, &m_controlFd, &m_wakeFd})
    {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    std::error_code ec;
    fs::remove(m_socketPath, ec);
    fs::remove(m_controlSocketPath, ec);
}

// Makes the eventfd readable so that poll() returns and the loop looks at its state afresh. A
// failed write is ignored: if the counter is full, the descriptor is readable already.
void Emulator::wake()
{
    if (m_wakeFd < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_wakeFd, &one, sizeof one);
}

// Takes no lock, so the caller must hold m_mutex. The wake is needed because a poll already under
// way uses a timeout worked out without this timer.
void Emulator::schedule(std::chrono::milliseconds delay, std::function<void()> action)
{
    m_timers.push_back({Clock::now() + delay, std::move(action)});
    wake();
}

// ---------------------------------------------------------------------------
// Serving

void Emulator::serve()
{
    std::vector<pollfd> fds;
    // Big enough for the largest packet; the client socket keeps packet boundaries, so one recv
    // yields one whole packet.
    std::vector<uint8_t> buffer(proto::kMaxPacket);
    for (;;)
    {
        // Without timers this stays -1 and poll() waits for input or a wake.
        int timeoutMs = -1;
        {
            std::lock_guard lock(m_mutex);
            if (!m_running)
                return;
            // Rebuilt on each turn because connections come and go. The first three places are
            // fixed, and the code below counts on connections starting at index 3.
            fds.clear();
            fds.push_back({m_wakeFd, POLLIN, 0});
            fds.push_back({m_listenFd, POLLIN, 0});
            fds.push_back({m_controlFd, POLLIN, 0});
            for (const auto& [fd, connection] : m_connections)
                fds.push_back({fd, POLLIN, 0});
            for (const auto& timer : m_timers)
            {
                // The cast drops fractions, so one is added to avoid waking just before the timer
                // is due and spinning: 2.7 ms left becomes 3. A timer 5 ms overdue gives -4, which
                // is raised to 0.
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(timer.due - Clock::now()).count() + 1;
                timeoutMs = timeoutMs < 0 ? int(std::max<int64_t>(left, 0))
                                          : std::min(timeoutMs, int(std::max<int64_t>(left, 0)));
            }
        }
        // Called without the mutex so that other threads can get at the state meanwhile.
        const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
        // After an interrupted poll the turn goes on: the entries still have revents 0, so only
        // the timers get attention.
        if (ready < 0 && errno != EINTR)
            return;

        std::unique_lock lock(m_mutex);
        if (!m_running)
            return;
        if (fds[0].revents & POLLIN)
        {
            // One read resets the counter, however many wakes have piled up.
            uint64_t count;
            [[maybe_unused]] auto n = ::read(m_wakeFd, &count, sizeof count);
        }
        // Timers that are due (their actions may schedule new ones).
        const auto now = Clock::now();
        // Due timers are moved out first, since an action that calls schedule() appends to
        // m_timers and would invalidate the iterator. A timer added by an action waits for the
        // next turn, even with zero delay.
        std::vector<Timer> due;
        for (auto it = m_timers.begin(); it != m_timers.end();)
        {
            if (it->due <= now)
            {
                due.push_back(std::move(*it));
                it = m_timers.erase(it);
            }
            else
                ++it;
        }
        for (auto& timer : due)
            timer.action();

        if (fds[1].revents & POLLIN)
            acceptClient();
        if (fds[2].revents & POLLIN)
            acceptControl();
        for (size_t i = 3; i < fds.size(); ++i)
        {
            if (fds[i].revents == 0)
                continue;
            // Looked up again because a timer or an earlier packet in this turn may have closed
            // it; closing a file, for instance, also removes its channels.
            auto it = m_connections.find(fds[i].fd);
            if (it == m_connections.end())
                continue;
            Connection& connection = *it->second;
            if (connection.control)
            {
                char text[4096];
                const ssize_t n = ::recv(connection.fd, text, sizeof text, MSG_DONTWAIT);
                if (n <= 0)
                {
                    if (n == 0 || (errno != EAGAIN && errno != EINTR))
                        closeConnection(connection.fd);
                    continue;
                }
                // A stream socket may deliver a line in pieces, so text collects here until a
                // newline arrives, or until more than 64 KiB without one ends the connection.
                connection.input.append(text, size_t(n));
                const auto newline = connection.input.find('\n');
                if (newline == std::string::npos)
                {
                    if (connection.input.size() > 64 * 1024)
                        closeConnection(connection.fd);
                    continue;
                }
                // Only the first line counts, as the connection is closed after its answer.
                std::vector<std::string> arguments;
                std::string line = connection.input.substr(0, newline);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                // Empty fields are kept: "a", two tabs and "b" give three arguments, the middle
                // one empty, and an empty line gives a single empty argument.
                size_t start = 0;
                for (;;)
                {
                    const auto tab = line.find('\t', start);
                    arguments.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
                    if (tab == std::string::npos)
                        break;
                    start = tab + 1;
                }
                // control() takes the mutex itself.
                lock.unlock();
                const std::string answer = control(arguments);
                lock.lock();
                // While the mutex was free the connection may have been removed, leaving
                // `connection` dangling. From here on only the descriptor number saved in `fds` is
                // used, after checking that it is still known.
                if (m_connections.count(fds[i].fd) != 0)
                {
                    [[maybe_unused]] auto sent = ::send(fds[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                    closeConnection(fds[i].fd);
                }
                if (!m_running)
                    return;
                continue;
            }
            for (;;)
            {
                // Accepted sockets are blocking, so MSG_DONTWAIT is what ends this loop once the
                // queued packets are read.
                const ssize_t n = ::recv(connection.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    break;
                if (n <= 0)
                {
                    closeConnection(connection.fd);
                    break;
                }
                handlePacket(connection, buffer.data(), size_t(n));
                // Checked after each packet; closeConnection destroys the object, so the loop must
                // be left at once.
                if (connection.closing)
                {
                    closeConnection(connection.fd);
                    break;
                }
            }
        }
    }
}

void Emulator::acceptClient()
{
    for (;;)
    {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        timeval timeout{2, 0}; // a client that stops reading is dropped, not waited for
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        // Keyed by descriptor, which is how waits and channels refer to connections. It is not in
        // this turn's poll set and is first read on the next one.
        m_connections.emplace(fd, std::move(connection));
    }
}

void Emulator::acceptControl()
{
    for (;;)
    {
        const int fd = ::accept4(m_controlFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        timeval timeout{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        // Makes serve() read text lines from this connection instead of framed packets.
        connection->control = true;
        m_connections.emplace(fd, std::move(connection));
    }
}

// Does nothing for an unknown descriptor. Waits and channels refer to connections by number, and
// the system reuses numbers, so whatever refers to the closed one has to go in the same call.
void Emulator::closeConnection(int fd)
{
    auto it = m_connections.find(fd);
    if (it == m_connections.end())
        return;
    // Copied out first, since the erase below destroys the connection.
    const int fileFd = it->second->fileFd;
    const bool file = it->second->opened;
    ::close(fd);
    m_connections.erase(it);
    if (fileFd >= 0)
    {
        // A channel: its waits end with it.
        auto owner = m_connections.find(fileFd);
        // A wait left behind could later match a new connection with the same descriptor number
        // and send it an event it never asked for.
        if (owner != m_connections.end())
            std::erase_if(owner->second->waits, [fd](const auto& wait) { return wait.first == fd; });
        m_streaming->channelClosed(fileFd, fd);
    }
    else if (file)
    {
        m_streaming->fileClosed(fd);
        // An open file's channels end with it.
        std::vector<int> channels;
        // Collected first, because erasing from the map while iterating over it would invalidate
        // the iterator.
        for (const auto& [other, connection] : m_connections)
            if (connection->fileFd == fd)
                channels.push_back(other);
        for (int channel : channels)
        {
            ::close(channel);
            m_connections.erase(channel);
        }
    }
}

// Gives the connection itself if it is an open file, the owner if it is a channel, and null if it
// is neither or the owner is gone.
Emulator::Connection* Emulator::fileOf(Connection& connection)
{
    if (connection.opened)
        return &connection;
    if (connection.fileFd < 0)
        return nullptr;
    auto owner = m_connections.find(connection.fileFd);
    return owner != m_connections.end() ? owner->second.get() : nullptr;
}

void Emulator::reply(Connection& connection, uint32_t id, uint32_t error, const std::vector<uint8_t>& output,
                     uint32_t bytesReturned)
{
    // The header's count never exceeds the data at hand: 16 bytes claimed with an empty output are
    // announced as 0.
    const uint32_t count = std::min<uint32_t>(bytesReturned, uint32_t(output.size()));
    uint8_t head[proto::kHeaderSize];
    proto::writeHeader(head, {proto::kReply, id, error, count});
    // Header and payload go out in one sendmsg call, so the client receives them as a single
    // packet.
    iovec parts[2] = {{head, sizeof head}, {const_cast<uint8_t*>(output.data()), count}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count != 0 ? 2 : 1;
    // Only marked, not closed: callers such as postEvent are iterating over the connections or
    // still hold references to this one.
    if (::sendmsg(connection.fd, &message, MSG_NOSIGNAL) < 0)
        connection.closing = true;
}

void Emulator::handlePacket(Connection& connection, const uint8_t* data, size_t size)
{
    proto::Header header;
    if (!proto::readHeader(data, size, header))
    {
        connection.closing = true;
        return;
    }
    const uint8_t* body = data + proto::kHeaderSize;
    const size_t bodySize = size - proto::kHeaderSize;
    switch (header.type)
    {
    case proto::kOpen:
        handleOpen(connection, data, size);
        break;
    case proto::kAttach:
        handleAttach(connection, body, bodySize);
        break;
    case proto::kIoctl:
        if (Connection* file = fileOf(connection))
            handleIoctl(*file, connection, header.id, header.a, header.b, body, bodySize);
        else
            reply(connection, header.id, dio::kErrorInvalidHandle, {}, 0);
        break;
    case proto::kCancel:
    {
        Connection* file = fileOf(connection);
        if (file == nullptr)
            break;
        // Waits on a streaming file are kept by the streaming side, so the cancel has to be passed
        // on there.
        if (file->asio)
        {
            if (m_streaming->cancelWait(file->fd, connection.fd, header.id))
                reply(connection, header.id, dio::kErrorOperationAborted, {}, 0);
            break;
        }
        // Matching on descriptor and id limits a channel to its own waits. The abort reply answers
        // the wait itself; if the wait was already answered, nothing is sent, so each id gets one
        // reply.
        const auto wait = std::pair(connection.fd, header.id);
        auto it = std::find(file->waits.begin(), file->waits.end(), wait);
        if (it != file->waits.end())
        {
            file->waits.erase(it);
            reply(connection, header.id, dio::kErrorOperationAborted, {}, 0);
        }
        break;
    }
    case proto::kClose:
        // Closing the file drops the waits of all its channels, closing a channel only its own.
        // They get no reply, and the close is acknowledged before the loop removes the connection.
        if (connection.opened)
            connection.waits.clear();
        else if (Connection* file = fileOf(connection))
            std::erase_if(file->waits, [&](const auto& wait) { return wait.first == connection.fd; });
        reply(connection, header.id, dio::kErrorSuccess, {}, 0);
        connection.closing = true;
        break;
    default:
        connection.closing = true;
        break;
    }
}

void Emulator::handleOpen(Connection& connection, const uint8_t* data, size_t size)
{
    proto::Header header;
    proto::readHeader(data, size, header);
    uint32_t error = dio::kErrorSuccess;
    // Each check below runs only while there is no error yet, so the first one found is reported:
    // an unknown path says "not found" even during the busy period.
    if (connection.opened || size < proto::kHeaderSize + 8)
        error = dio::kErrorInvalidParameter;
    // The path follows 8 bytes that are skipped here. The minimum keeps the start from passing the
    // end in a short packet, which gives an empty path.
    const std::string path(reinterpret_cast<const char*>(data) + std::min(size, proto::kHeaderSize + 8),
                           reinterpret_cast<const char*>(data) + size);
    int interfaceClass = -1;
    int rootIndex = -1;
    for (const auto& root : m_roots)
        if (root->published && devicePath(root->interfaceClass, root->instance) == path)
        {
            interfaceClass = root->interfaceClass;
            rootIndex = int(root->index);
        }
    // A streaming interface: each open is a stream of its own.
    uint64_t streamingDevice = 0;
    // The streaming side is asked only if no published root driver has this path; on a match it
    // fills in the device and the class.
    const bool asio = interfaceClass < 0 && m_streaming->findInterface(path, streamingDevice, interfaceClass);
    if (error == dio::kErrorSuccess && interfaceClass < 0)
        error = dio::kErrorFileNotFound;
    if (error == dio::kErrorSuccess &&
        (Clock::now() < m_faults.busyUntil || (asio && m_streaming->busy(streamingDevice))))
        error = dio::kErrorBusy;
    // A root driver's file is one open at a time unless both share it: one
    // server per root driver. Streams are files of the streaming interface
    // and never hold it, so a server starting beside a running audio
    // application finds it free.
    const bool shared = header.b != 0;
    if (error == dio::kErrorSuccess && !asio)
    {
        // Both sides must agree to share: if the first open is shared and the second is not, the
        // second fails, and the same holds the other way round.
        for (const auto& [fd, other] : m_connections)
            if (other.get() != &connection && other->opened && !other->asio && other->rootIndex == rootIndex &&
                (!shared || !other->shared))
                error = dio::kErrorSharingViolation;
    }
    log("open " + path + " error=" + std::to_string(error));
    if (error != dio::kErrorSuccess)
    {
        reply(connection, 0, error, {}, 0);
        connection.closing = true;
        return;
    }
    // Only this client learns the token: another process cannot guess its
    // way into the file.
    do
        connection.token = (uint64_t(m_random()) << 32) | m_random();
    while (connection.token == 0);
    std::vector<uint8_t> token(8);
    proto::putU64(token.data(), connection.token);
    reply(connection, 0, error, token, 8);
    // From now on fileOf() returns this connection and other connections can attach by its token.
    // Root driver events still wait for the attach command.
    connection.opened = true;
    connection.interfaceClass = interfaceClass;
    // A stream belongs to no root, and -1 matches no root's index.
    connection.rootIndex = asio ? -1 : rootIndex;
    connection.shared = shared;
    connection.asio = asio;
    if (asio)
        m_streaming->fileOpened(connection.fd, streamingDevice, interfaceClass);
}

void Emulator::handleAttach(Connection& connection, const uint8_t* body, size_t bodySize)
{
    // Only a fresh connection may become a channel: it must be neither an open file nor already
    // attached, and the body must be exactly the 8-byte token.
    if (connection.opened || connection.fileFd >= 0 || bodySize != 8)
    {
        reply(connection, 0, dio::kErrorInvalidParameter, {}, 0);
        connection.closing = true;
        return;
    }
    const uint64_t token = proto::getU64(body);
    for (const auto& [fd, other] : m_connections)
    {
        if (other->opened && other->token == token)
        {
            // The owner is stored as a number, not a pointer, and fileOf() looks it up on each
            // use.
            connection.fileFd = fd;
            reply(connection, 0, dio::kErrorSuccess, {}, 0);
            return;
        }
    }
    reply(connection, 0, dio::kErrorInvalidHandle, {}, 0);
    connection.closing = true;
}

// `connection` is the open file; `channel` the connection the request came
// on, which gets the reply.
void Emulator::deliverEvents(Connection& connection)
{
    // Pairs the oldest wait with the oldest event until one queue is empty. With three waits and
    // one event, the first wait is answered and two stay parked.
    while (!connection.waits.empty() && !connection.events.empty())
    {
        const auto [fd, id] = connection.waits.front();
        connection.waits.pop_front();
        auto channel = m_connections.find(fd);
        if (channel == m_connections.end())
            continue; // its channel is gone; the event waits for the next wait
        // Taken from the queue only once a live channel is found, so a stale wait costs no event.
        const auto event = connection.events.front();
        connection.events.pop_front();
        reply(*channel->second, id, dio::kErrorSuccess, std::vector<uint8_t>(event.begin(), event.end()), 16);
    }
}

} // namespace emulator
