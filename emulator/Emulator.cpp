#include "emulator/Emulator.h"

#include "platform/DeviceInterfaces.h"
#include "platform/DeviceIo.h"
#include "platform/DeviceIoProtocol.h"
#include "platform/SystemRoot.h"
#include "platform/ThreadName.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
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

const char* const kInterfaceClassGuids[3] = {
    "{429A7462-F176-411E-8DA9-AE6C0A258098}",
    "{AC4D0455-50D7-4498-B3CD-9A41D130B759}",
    "{429A7462-F176-411F-8DA9-AE6C0A258098}",
};

namespace {

constexpr uint32_t kErrorInvalidFunction = 1;
constexpr size_t kEventQueueLimit = 256;
constexpr const char* kInterfaceEntryName = "0000-pal";

uint32_t u32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

uint64_t u64(const uint8_t* at)
{
    return uint64_t(u32(at)) | uint64_t(u32(at + 4)) << 32;
}

void put32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

void put64(uint8_t* at, uint64_t value)
{
    put32(at, uint32_t(value));
    put32(at + 4, uint32_t(value >> 32));
}

std::string hex(const uint8_t* data, size_t size, size_t limit)
{
    std::string text;
    char byte[4];
    for (size_t i = 0; i < size && i < limit; ++i)
    {
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        text += byte;
    }
    if (size > limit)
        text += "...";
    return text;
}

std::string handleText(uint64_t handle)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(handle));
    return text;
}

std::string fileSafe(const std::string& name)
{
    std::string safe;
    for (char c : name)
        safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
    return safe;
}

uint32_t parseNumber(const std::string& text)
{
    if (text.empty() || text[0] == '-')
        throw std::runtime_error("not a number: '" + text + "'");
    size_t used = 0;
    unsigned long long value = 0;
    try
    {
        value = std::stoull(text, &used, 0);
    }
    catch (const std::exception&)
    {
        used = 0;
    }
    if (used != text.size() || value > 0xFFFFFFFFull)
        throw std::runtime_error("not a number: '" + text + "'");
    return uint32_t(value);
}

std::vector<uint8_t> parseHex(const std::string& text)
{
    if (text.size() % 2 != 0)
        throw std::runtime_error("hex bytes need two digits each");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(uint8_t(parseNumber("0x" + text.substr(i, 2))));
    return bytes;
}

int makeListener(const fs::path& path, int type)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const auto text = path.string();
    if (text.size() >= sizeof address.sun_path)
        throw std::runtime_error("Socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fs::remove(path, ec); // a socket left by an emulator that died
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw std::runtime_error("Cannot create socket: " + std::string(std::strerror(errno)));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0)
    {
        const std::string reason = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("Cannot listen on " + text + ": " + reason);
    }
    return fd;
}

} // namespace

struct Emulator::Device
{
    uint64_t handle = 0;
    std::unique_ptr<EmulatedDevice> device;
};

struct Emulator::Root
{
    int interfaceClass = 0;
    bool published = false;
    ClockContext clock;
    uint32_t bufferSize = 256;
    uint32_t minBufferSize = 32;
    uint32_t maxBufferSize = 2048;
    std::vector<uint32_t> sampleRates;
    std::vector<std::shared_ptr<Device>> devices; // in order of arrival
};

struct Emulator::Connection
{
    int fd = -1;
    bool control = false;   // a control-tool connection (text lines)
    std::string input;      // control: the line so far
    bool opened = false;
    bool closing = false;
    int interfaceClass = -1;
    bool shared = false;
    bool attached = false;
    uint64_t token = 0; // an open file's, for its further channels
    int fileFd = -1;    // a further channel: the connection of its open file
    std::deque<std::array<uint8_t, 16>> events;
    // Pending wait requests of an open file: the channel each came on, and its id.
    std::deque<std::pair<int, uint32_t>> waits;
};

Emulator::Emulator(EmulatorOptions options)
    : m_options(std::move(options))
    , m_nextHandle(0x100001000ull) // above 32 bits, so a truncated handle shows
{
    m_stateFolder = m_options.stateFolder.empty() ? platform::systemRoot() / "emulator" : m_options.stateFolder;
    m_socketPath = m_options.socketPath.empty() ? platform::systemRoot() / "run" / "emulator.sock" : m_options.socketPath;
    m_controlSocketPath = m_options.controlSocketPath.empty()
        ? platform::systemRoot() / "run" / "emulator-control.sock" : m_options.controlSocketPath;
    for (int c = 0; c < 3; ++c)
    {
        auto root = std::make_unique<Root>();
        root->interfaceClass = c;
        m_roots.push_back(std::move(root));
    }
}

Emulator::~Emulator()
{
    stop();
}

std::string Emulator::devicePath(int interfaceClass)
{
    std::string guid = kInterfaceClassGuids[interfaceClass];
    std::transform(guid.begin(), guid.end(), guid.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return "\\\\?\\ROOT#KESTROVAN_DICE#000" + std::to_string(interfaceClass) + "#" + guid + "\\pal";
}

void Emulator::start()
{
    std::lock_guard lock(m_mutex);
    if (m_running)
        return;
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_listenFd = makeListener(m_socketPath, SOCK_SEQPACKET);
    m_controlFd = makeListener(m_controlSocketPath, SOCK_STREAM);
    m_busyUntil = Clock::now() + m_options.busyAtStart;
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

void Emulator::stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_running)
            return;
        m_running = false;
        for (auto& root : m_roots)
            withdraw(*root);
        wake();
    }
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    for (auto& [fd, connection] : m_connections)
        ::close(fd);
    m_connections.clear();
    for (int* fd : { &m_listenFd, &m_controlFd, &m_wakeFd })
    {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    std::error_code ec;
    fs::remove(m_socketPath, ec);
    fs::remove(m_controlSocketPath, ec);
}

void Emulator::wake()
{
    if (m_wakeFd < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_wakeFd, &one, sizeof one);
}

void Emulator::schedule(std::chrono::milliseconds delay, std::function<void()> action)
{
    m_timers.push_back({ Clock::now() + delay, std::move(action) });
    wake();
}

// ---------------------------------------------------------------------------
// Serving

void Emulator::serve()
{
    std::vector<pollfd> fds;
    std::vector<uint8_t> buffer(proto::kMaxPacket);
    for (;;)
    {
        int timeoutMs = -1;
        {
            std::lock_guard lock(m_mutex);
            if (!m_running)
                return;
            fds.clear();
            fds.push_back({ m_wakeFd, POLLIN, 0 });
            fds.push_back({ m_listenFd, POLLIN, 0 });
            fds.push_back({ m_controlFd, POLLIN, 0 });
            for (const auto& [fd, connection] : m_connections)
                fds.push_back({ fd, POLLIN, 0 });
            for (const auto& timer : m_timers)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timer.due - Clock::now()).count() + 1;
                timeoutMs = timeoutMs < 0 ? int(std::max<int64_t>(left, 0)) : std::min(timeoutMs, int(std::max<int64_t>(left, 0)));
            }
        }
        const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
        if (ready < 0 && errno != EINTR)
            return;

        std::unique_lock lock(m_mutex);
        if (!m_running)
            return;
        if (fds[0].revents & POLLIN)
        {
            uint64_t count;
            [[maybe_unused]] auto n = ::read(m_wakeFd, &count, sizeof count);
        }
        // Timers that are due (their actions may schedule new ones).
        const auto now = Clock::now();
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
                connection.input.append(text, size_t(n));
                const auto newline = connection.input.find('\n');
                if (newline == std::string::npos)
                {
                    if (connection.input.size() > 64 * 1024)
                        closeConnection(connection.fd);
                    continue;
                }
                std::vector<std::string> arguments;
                std::string line = connection.input.substr(0, newline);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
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
                const ssize_t n = ::recv(connection.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    break;
                if (n <= 0)
                {
                    closeConnection(connection.fd);
                    break;
                }
                handlePacket(connection, buffer.data(), size_t(n));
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
        timeval timeout { 2, 0 }; // a client that stops reading is dropped, not waited for
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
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
        timeval timeout { 2, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->control = true;
        m_connections.emplace(fd, std::move(connection));
    }
}

void Emulator::closeConnection(int fd)
{
    auto it = m_connections.find(fd);
    if (it == m_connections.end())
        return;
    const int fileFd = it->second->fileFd;
    const bool file = it->second->opened;
    ::close(fd);
    m_connections.erase(it);
    if (fileFd >= 0)
    {
        // A channel: its waits end with it.
        auto owner = m_connections.find(fileFd);
        if (owner != m_connections.end())
            std::erase_if(owner->second->waits, [fd](const auto& wait) { return wait.first == fd; });
    }
    else if (file)
    {
        // An open file's channels end with it.
        std::vector<int> channels;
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
    const uint32_t count = std::min<uint32_t>(bytesReturned, uint32_t(output.size()));
    uint8_t head[proto::kHeaderSize];
    proto::writeHeader(head, { proto::kReply, id, error, count });
    iovec parts[2] = { { head, sizeof head }, { const_cast<uint8_t*>(output.data()), count } };
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = count != 0 ? 2 : 1;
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
    if (connection.opened || size < proto::kHeaderSize + 8)
        error = dio::kErrorInvalidParameter;
    const std::string path(reinterpret_cast<const char*>(data) + std::min(size, proto::kHeaderSize + 8),
                           reinterpret_cast<const char*>(data) + size);
    int interfaceClass = -1;
    for (const auto& root : m_roots)
        if (root->published && devicePath(root->interfaceClass) == path)
            interfaceClass = root->interfaceClass;
    if (error == dio::kErrorSuccess && interfaceClass < 0)
        error = dio::kErrorFileNotFound;
    if (error == dio::kErrorSuccess && Clock::now() < m_busyUntil)
        error = dio::kErrorBusy;
    const bool shared = header.b != 0;
    if (error == dio::kErrorSuccess)
    {
        for (const auto& [fd, other] : m_connections)
            if (other.get() != &connection && other->opened && other->interfaceClass == interfaceClass
                && (!shared || !other->shared))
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
    connection.opened = true;
    connection.interfaceClass = interfaceClass;
    connection.shared = shared;
}

void Emulator::handleAttach(Connection& connection, const uint8_t* body, size_t bodySize)
{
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
void Emulator::handleIoctl(Connection& connection, Connection& channel, uint32_t id, uint32_t code,
                           uint32_t outputSize, const uint8_t* input, size_t inputSize)
{
    switch (code)
    {
    case kIoctlDriverVersion:
    {
        if (outputSize < 16)
            return reply(channel, id, dio::kErrorInsufficientBuffer, {}, 0);
        std::vector<uint8_t> info(16, 0);
        put32(info.data(), kDriverInterfaceVersion);
        put32(info.data() + 4, m_driverMinimum);
        put64(info.data() + 8, 0x0004007700000d0full);
        return reply(channel, id, dio::kErrorSuccess, info, 16);
    }
    case kIoctlCommand:
    {
        uint32_t error = dio::kErrorSuccess;
        uint32_t bytes = 0;
        auto output = command(connection, input, inputSize, outputSize, error, bytes);
        return reply(channel, id, error, output, bytes);
    }
    case kIoctlWaitEvent:
    {
        if (outputSize < 16)
            return reply(channel, id, dio::kErrorInsufficientBuffer, {}, 0);
        if (m_failWaits > 0)
        {
            --m_failWaits;
            return reply(channel, id, dio::kErrorGenFailure, {}, 0);
        }
        if (m_malformWaits > 0)
        {
            --m_malformWaits;
            return reply(channel, id, dio::kErrorSuccess, std::vector<uint8_t>(8, 0xEE), 8);
        }
        connection.waits.emplace_back(channel.fd, id);
        deliverEvents(connection);
        return;
    }
    default:
        return reply(channel, id, kErrorInvalidFunction, {}, 0);
    }
}

void Emulator::deliverEvents(Connection& connection)
{
    while (!connection.waits.empty() && !connection.events.empty())
    {
        const auto [fd, id] = connection.waits.front();
        connection.waits.pop_front();
        auto channel = m_connections.find(fd);
        if (channel == m_connections.end())
            continue; // its channel is gone; the event waits for the next wait
        const auto event = connection.events.front();
        connection.events.pop_front();
        reply(*channel->second, id, dio::kErrorSuccess, std::vector<uint8_t>(event.begin(), event.end()), 16);
    }
}

void Emulator::postEvent(Root& root, uint32_t type, uint32_t value, uint64_t handle)
{
    std::array<uint8_t, 16> event {};
    put32(event.data(), type);
    put32(event.data() + 4, value);
    put64(event.data() + 8, handle);
    log("event type=" + std::to_string(type) + " value=" + handleText(value) + " handle=" + handleText(handle));
    for (auto& [fd, connection] : m_connections)
    {
        if (!connection->opened || !connection->attached || connection->interfaceClass != root.interfaceClass)
            continue;
        if (connection->events.size() >= kEventQueueLimit)
            connection->events.pop_front();
        connection->events.push_back(event);
        deliverEvents(*connection);
    }
}

std::vector<uint8_t> Emulator::rootStatus(const Root& root) const
{
    std::vector<uint8_t> status(kRootStatusSize, 0);
    put32(status.data(), 1); // running
    put32(status.data() + 4, uint32_t(root.devices.size()));
    put32(status.data() + 8, root.clock.clockSource);
    put32(status.data() + 12, root.clock.sampleRate);
    put32(status.data() + 20, root.bufferSize);
    put32(status.data() + 24, root.minBufferSize);
    put32(status.data() + 28, root.maxBufferSize);
    for (size_t i = 0; i < root.devices.size() && i < kMaxDevicesPerRoot; ++i)
        put64(status.data() + 40 + 8 * i, root.devices[i]->handle);
    put32(status.data() + 80, uint32_t(root.devices.size()) + m_extraHandles);
    return status;
}

std::vector<uint8_t> Emulator::command(Connection& connection, const uint8_t* input, size_t inputSize,
                                       uint32_t outputSize, uint32_t& error, uint32_t& bytesReturned)
{
    if (inputSize < 16)
    {
        error = dio::kErrorInvalidParameter;
        return {};
    }
    if (outputSize < 8)
    {
        error = dio::kErrorInsufficientBuffer;
        return {};
    }
    const uint64_t handle = u64(input);
    const uint16_t category = uint16_t(input[8] | input[9] << 8);
    const uint16_t commandNumber = uint16_t(input[10] | input[11] << 8);
    const uint8_t* request = input + 16;
    const size_t requestSize = inputSize - 16;
    const size_t capacity = outputSize - 8;
    Root& root = *m_roots[size_t(connection.interfaceClass)];

    // The faults that match this command, each used once per command.
    std::optional<CommandFault> statusFault, lengthFault, bytesFault, vanishFault;
    for (auto it = m_commandFaults.begin(); it != m_commandFaults.end();)
    {
        const bool matches = (it->category < 0 || it->category == category)
            && (it->command < 0 || it->command == commandNumber);
        std::optional<CommandFault>* slot = nullptr;
        switch (it->kind)
        {
        case CommandFault::Kind::Status: slot = &statusFault; break;
        case CommandFault::Kind::AnswerLength: slot = &lengthFault; break;
        case CommandFault::Kind::IoctlBytes: slot = &bytesFault; break;
        case CommandFault::Kind::Vanish: slot = &vanishFault; break;
        }
        if (!matches || slot->has_value() || (it->kind == CommandFault::Kind::Vanish && handle == 0))
        {
            ++it;
            continue;
        }
        *slot = *it;
        if (it->remaining > 0 && --it->remaining == 0)
            it = m_commandFaults.erase(it);
        else
            ++it;
    }

    std::string line = handleText(handle) + " " + std::to_string(category) + "/" + std::to_string(commandNumber)
        + " [" + hex(request, requestSize, 32) + "]";

    if (vanishFault)
    {
        Root* owner = nullptr;
        if (deviceByHandle(handle, &owner) != nullptr)
            removeDevice(*owner, handle, true);
        log(line + " vanished");
        error = dio::kErrorDeviceNotConnected;
        return {};
    }

    uint32_t status = kStatusSuccess;
    std::vector<uint8_t> answer;
    bool resetRequested = false;
    if (handle == 0)
    {
        if (category == kCategoryRoot)
            answer = rootCommand(root, commandNumber, request, requestSize, status);
        else
            status = kStatusUnsupported;
        // A root command is addressed to the connection's own root driver.
        if (category == kCategoryRoot && commandNumber == 1)
            connection.attached = true;
        else if (category == kCategoryRoot && commandNumber == 2)
            connection.attached = false;
    }
    else if (Device* device = deviceByHandle(handle); device != nullptr)
    {
        auto result = device->device->command(category, commandNumber, request, requestSize, capacity,
                                              root.clock, m_deviceFaults);
        status = result.status;
        answer = std::move(result.answer);
        resetRequested = result.resetRequested;
    }
    else
        status = kStatusNoDevice;

    if (statusFault)
    {
        status = statusFault->value;
        answer.clear();
        resetRequested = false;
    }
    if (lengthFault && answer.size() > lengthFault->value)
        answer.resize(lengthFault->value);
    if (answer.size() > capacity)
        answer.resize(capacity);

    std::vector<uint8_t> output(outputSize, 0);
    put32(output.data(), status);
    put32(output.data() + 4, uint32_t(answer.size()));
    std::copy(answer.begin(), answer.end(), output.begin() + 8);
    bytesReturned = bytesFault ? std::min(bytesFault->value, outputSize) : outputSize;
    error = dio::kErrorSuccess;
    log(line + " status=" + std::to_string(status) + " answer=" + std::to_string(answer.size()));

    if (resetRequested)
    {
        // The device drops off the bus once it has answered, and comes back
        // with a new handle after its restart.
        const int interfaceClass = root.interfaceClass;
        schedule(std::chrono::milliseconds(0), [this, interfaceClass, handle] {
            Root& owner = *m_roots[size_t(interfaceClass)];
            auto it = std::find_if(owner.devices.begin(), owner.devices.end(),
                                   [&](const auto& d) { return d->handle == handle; });
            if (it == owner.devices.end())
                return;
            auto device = *it;
            removeDevice(owner, handle, true);
            schedule(m_options.resetDelay, [this, interfaceClass, device] {
                Root& again = *m_roots[size_t(interfaceClass)];
                if (again.devices.size() >= kMaxDevicesPerRoot)
                    return;
                device->device->powerUp();
                device->handle = m_nextHandle;
                m_nextHandle += 0x100;
                again.devices.push_back(device);
                if (!again.published)
                    publish(again);
                postEvent(again, kEventDevicesChanged, 0, device->handle);
            });
        });
    }
    return output;
}

std::vector<uint8_t> Emulator::rootCommand(Root& root, uint16_t command, const uint8_t* request, size_t size,
                                           uint32_t& status)
{
    status = kStatusSuccess;
    switch (command)
    {
    case 1: // attach
    case 2: // detach
        return {};
    case 4:
        return rootStatus(root);
    case 5: // sample rate
    case 6: // clock source
    case 9: // buffer size
    {
        if (size < 4)
        {
            status = kStatusBadArgument;
            return {};
        }
        const uint32_t value = u32(request);
        uint32_t* target = command == 5 ? &root.clock.sampleRate : command == 6 ? &root.clock.clockSource : &root.bufferSize;
        if (command == 5 && std::find(root.sampleRates.begin(), root.sampleRates.end(), value) == root.sampleRates.end())
            status = kStatusBadArgument;
        if (command == 9 && (value < root.minBufferSize || value > root.maxBufferSize))
            status = kStatusBadArgument;
        if (status != kStatusSuccess || *target == value)
            return {};
        *target = value;
        postEvent(root, kEventStatusChanged, 0, 0);
        if (command != 9)
            for (const auto& device : root.devices)
                postEvent(root, kEventNotification, kNotifyClockChanged, device->handle);
        return {};
    }
    case 11: // sample rate supported
    {
        if (size < 4)
        {
            status = kStatusBadArgument;
            return {};
        }
        const uint32_t rate = u32(request);
        std::vector<uint8_t> out(4, 0);
        put32(out.data(), std::find(root.sampleRates.begin(), root.sampleRates.end(), rate) != root.sampleRates.end() ? 1 : 0);
        return out;
    }
    default:
        status = kStatusUnsupported;
        return {};
    }
}

// ---------------------------------------------------------------------------
// Devices

Emulator::Root& Emulator::root(int interfaceClass)
{
    if (interfaceClass < 0 || interfaceClass > 2)
        throw std::runtime_error("interface class must be 0, 1 or 2");
    return *m_roots[size_t(interfaceClass)];
}

void Emulator::publish(Root& root)
{
    root.published = true;
    if (!m_running)
        return; // published when serving starts
    const auto guid = dio::parseGuid(kInterfaceClassGuids[root.interfaceClass]);
    dio::publishDeviceInterface(*guid, kInterfaceEntryName, devicePath(root.interfaceClass), m_socketPath);
}

void Emulator::withdraw(Root& root)
{
    const auto guid = dio::parseGuid(kInterfaceClassGuids[root.interfaceClass]);
    dio::withdrawDeviceInterface(*guid, kInterfaceEntryName);
    // A driver that goes away ends its open files.
    for (auto& [fd, connection] : m_connections)
    {
        const Connection* file = fileOf(*connection);
        if (file != nullptr && file->interfaceClass == root.interfaceClass)
            ::shutdown(fd, SHUT_RDWR);
    }
}

Emulator::Device* Emulator::deviceByHandle(uint64_t handle, Root** owner)
{
    for (auto& root : m_roots)
        for (auto& device : root->devices)
            if (device->handle == handle)
            {
                if (owner != nullptr)
                    *owner = root.get();
                return device.get();
            }
    return nullptr;
}

const Emulator::Device& Emulator::findDevice(const std::string& name) const
{
    return const_cast<Emulator*>(this)->findDevice(name);
}

Emulator::Device& Emulator::findDevice(const std::string& name)
{
    if (name.rfind("0x", 0) == 0)
    {
        size_t used = 0;
        uint64_t handle = 0;
        try
        {
            handle = std::stoull(name, &used, 16);
        }
        catch (const std::exception&)
        {
            used = 0;
        }
        if (used == name.size())
            if (Device* device = deviceByHandle(handle))
                return *device;
    }
    for (auto& root : m_roots)
        for (auto& device : root->devices)
            if (device->device->model().serial == name && !name.empty())
                return *device;
    for (auto& root : m_roots)
        for (auto& device : root->devices)
            if (device->device->model().modelName == name)
                return *device;
    throw std::runtime_error("No device '" + name + "'");
}

void Emulator::removeDevice(Root& root, uint64_t handle, bool event)
{
    auto it = std::find_if(root.devices.begin(), root.devices.end(), [&](const auto& d) { return d->handle == handle; });
    if (it == root.devices.end())
        return;
    root.devices.erase(it);
    if (event)
        postEvent(root, kEventDevicesChanged, 0, handle);
}

void Emulator::arrive(Root& root, std::unique_ptr<Device> device)
{
    device->handle = m_nextHandle;
    m_nextHandle += 0x100;
    const uint64_t handle = device->handle;
    root.devices.push_back(std::shared_ptr<Device>(std::move(device)));
    if (!root.published)
        publish(root);
    postEvent(root, kEventDevicesChanged, 0, handle);
}

uint64_t Emulator::plug(const std::string& model, const std::string& serial)
{
    auto definition = loadModelDefinition(model, m_options.descriptionsFolder, m_options.profilesFolder);
    if (!serial.empty())
        definition.serial = serial;
    std::lock_guard lock(m_mutex);
    Root& target = root(int(definition.interfaceClass));
    for (const auto& r : m_roots)
        for (const auto& d : r->devices)
            if (d->device->model().modelName == definition.modelName && d->device->model().serial == definition.serial)
                throw std::runtime_error("Device '" + model + "' with serial '" + definition.serial + "' is already plugged in");
    if (target.devices.size() >= kMaxDevicesPerRoot)
        throw std::runtime_error("The root driver already has " + std::to_string(kMaxDevicesPerRoot) + " devices");
    if (target.devices.empty())
    {
        target.clock.sampleRate = definition.sampleRate;
        target.clock.clockSource = definition.clockSource;
        target.bufferSize = definition.bufferSize;
        target.minBufferSize = definition.minBufferSize;
        target.maxBufferSize = definition.maxBufferSize;
        target.sampleRates = definition.sampleRates;
    }
    const auto folder = m_stateFolder / "devices" / (fileSafe(definition.modelName) + "-" + fileSafe(definition.serial.empty() ? "0" : definition.serial));
    auto device = std::make_unique<Device>();
    device->device = std::make_unique<EmulatedDevice>(std::move(definition), folder);
    arrive(target, std::move(device));
    return target.devices.back()->handle;
}

void Emulator::unplug(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    const uint64_t handle = findDevice(name).handle;
    Root* owner = nullptr;
    deviceByHandle(handle, &owner);
    removeDevice(*owner, handle, true);
}

void Emulator::reset(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    Device& device = findDevice(name);
    Root* owner = nullptr;
    deviceByHandle(device.handle, &owner);
    auto shared = *std::find_if(owner->devices.begin(), owner->devices.end(),
                                [&](const auto& d) { return d.get() == &device; });
    removeDevice(*owner, device.handle, true);
    const int interfaceClass = owner->interfaceClass;
    schedule(m_options.resetDelay, [this, interfaceClass, shared] {
        Root& again = *m_roots[size_t(interfaceClass)];
        shared->device->powerUp();
        shared->handle = m_nextHandle;
        m_nextHandle += 0x100;
        again.devices.push_back(shared);
        postEvent(again, kEventDevicesChanged, 0, shared->handle);
    });
}

std::vector<DeviceSummary> Emulator::devices() const
{
    std::lock_guard lock(m_mutex);
    std::vector<DeviceSummary> list;
    for (const auto& root : m_roots)
        for (const auto& device : root->devices)
            list.push_back({ device->handle, device->device->model().modelName, device->device->model().serial,
                             root->interfaceClass });
    return list;
}

void Emulator::loadDriver(int interfaceClass)
{
    std::lock_guard lock(m_mutex);
    Root& target = root(interfaceClass);
    if (!target.published)
        publish(target);
}

void Emulator::unloadDriver(int interfaceClass)
{
    std::lock_guard lock(m_mutex);
    Root& target = root(interfaceClass);
    target.published = false;
    withdraw(target);
}

void Emulator::setField(const std::string& name, const FieldLocation& field, uint32_t value, const std::string& group)
{
    changeFrontPanel(name, group, [&](EmulatedDevice& device) {
        if (!device.writeField(field, value))
            throw std::runtime_error("The field lies outside the application space");
    });
}

void Emulator::setBytes(const std::string& name, uint32_t offset, const std::vector<uint8_t>& bytes, const std::string& group)
{
    changeFrontPanel(name, group, [&](EmulatedDevice& device) {
        if (!device.writeAppSpace(offset, bytes))
            throw std::runtime_error("The bytes lie outside the application space");
    });
}

void Emulator::changeFrontPanel(const std::string& name, const std::string& group,
                                const std::function<void(EmulatedDevice&)>& change)
{
    std::lock_guard lock(m_mutex);
    Device& device = findDevice(name);
    // The group is a notification group of the description, or a mask number.
    uint32_t mask = 0;
    if (!group.empty())
    {
        const auto* g = device.device->model().findGroup(group);
        if (g == nullptr && !std::isdigit(static_cast<unsigned char>(group[0])))
            throw std::runtime_error("No notification group '" + group + "' in the description");
        mask = g != nullptr ? g->mask : parseNumber(group);
    }
    change(*device.device);
    Root* owner = nullptr;
    deviceByHandle(device.handle, &owner);
    if (mask != 0)
        postEvent(*owner, kEventNotification, mask, device.handle);
}

void Emulator::notify(const std::string& name, uint32_t mask)
{
    std::lock_guard lock(m_mutex);
    Device& device = findDevice(name);
    Root* owner = nullptr;
    deviceByHandle(device.handle, &owner);
    postEvent(*owner, kEventNotification, mask, device.handle);
}

void Emulator::setMeter(const std::string& name, int index, uint32_t value)
{
    std::lock_guard lock(m_mutex);
    Device& device = findDevice(name);
    if (index < 0)
        device.device->setAllMeters(value);
    else if (size_t(index) < device.device->model().meterCount)
        device.device->setMeter(size_t(index), value);
    else
        throw std::runtime_error("No meter " + std::to_string(index));
}

void Emulator::setLock(const std::string& name, bool locked)
{
    std::lock_guard lock(m_mutex);
    Device& device = findDevice(name);
    if (device.device->locked() == locked)
        return;
    device.device->setLocked(locked);
    Root* owner = nullptr;
    deviceByHandle(device.handle, &owner);
    postEvent(*owner, kEventNotification, kNotifyLockChanged, device.handle);
}

void Emulator::setSampleRate(int interfaceClass, uint32_t rate)
{
    std::lock_guard lock(m_mutex);
    Root& target = root(interfaceClass);
    uint32_t status = 0;
    uint8_t request[4];
    put32(request, rate);
    // The same path as the root command, so the same events follow; a rate
    // the driver does not list is still taken (an external clock may force it).
    if (std::find(target.sampleRates.begin(), target.sampleRates.end(), rate) == target.sampleRates.end())
        target.sampleRates.push_back(rate);
    rootCommand(target, 5, request, 4, status);
}

void Emulator::setClockSource(int interfaceClass, uint32_t source)
{
    std::lock_guard lock(m_mutex);
    uint32_t status = 0;
    uint8_t request[4];
    put32(request, source);
    rootCommand(root(interfaceClass), 6, request, 4, status);
}

std::vector<uint8_t> Emulator::readAppSpace(const std::string& name, uint32_t offset, uint32_t length) const
{
    std::lock_guard lock(m_mutex);
    const auto& image = findDevice(name).device->appSpace();
    if (uint64_t(offset) + length > image.size())
        throw std::runtime_error("The range lies outside the application space");
    return std::vector<uint8_t>(image.begin() + offset, image.begin() + offset + length);
}

std::vector<uint32_t> Emulator::readRoutes(const std::string& name, int band) const
{
    std::lock_guard lock(m_mutex);
    if (band < 0 || band > 2)
        throw std::runtime_error("band must be 0, 1 or 2");
    return findDevice(name).device->routes(band);
}

std::vector<uint8_t> Emulator::readSegment(const std::string& name, const std::string& segment) const
{
    std::lock_guard lock(m_mutex);
    const auto& device = *findDevice(name).device;
    for (size_t i = 0; i < device.model().segments.size(); ++i)
        if (device.model().segments[i].name == segment)
            return device.segment(i);
    throw std::runtime_error("No segment '" + segment + "'");
}

int16_t Emulator::readGain(const std::string& name, int mix, int input) const
{
    std::lock_guard lock(m_mutex);
    const auto& device = *findDevice(name).device;
    if (mix < 0 || input < 0 || mix >= device.model().mixes || input >= device.model().mixerInputs)
        throw std::runtime_error("No such mixer gain");
    return device.gain(size_t(mix), size_t(input));
}

// ---------------------------------------------------------------------------
// Faults and log

void Emulator::addCommandFault(const CommandFault& fault)
{
    std::lock_guard lock(m_mutex);
    m_commandFaults.push_back(fault);
}

void Emulator::setBusyOpen(std::chrono::milliseconds duration)
{
    std::lock_guard lock(m_mutex);
    m_busyUntil = Clock::now() + duration;
}

void Emulator::setDriverMinimum(uint32_t minimum)
{
    std::lock_guard lock(m_mutex);
    m_driverMinimum = minimum == 0 ? kDriverInterfaceVersion : minimum;
}

void Emulator::failNextWaits(int count)
{
    std::lock_guard lock(m_mutex);
    m_failWaits = count;
}

void Emulator::malformNextWaits(int count)
{
    std::lock_guard lock(m_mutex);
    m_malformWaits = count;
}

void Emulator::setExtraHandles(uint32_t count)
{
    std::lock_guard lock(m_mutex);
    m_extraHandles = count;
}

void Emulator::setEraseNeverCompletes(bool on)
{
    std::lock_guard lock(m_mutex);
    m_deviceFaults.eraseNeverCompletes = on;
}

void Emulator::setCrcMismatch(bool on)
{
    std::lock_guard lock(m_mutex);
    m_deviceFaults.crcMismatch = on;
}

void Emulator::clearFaults()
{
    std::lock_guard lock(m_mutex);
    m_commandFaults.clear();
    m_busyUntil = {};
    m_driverMinimum = kDriverInterfaceVersion;
    m_failWaits = 0;
    m_malformWaits = 0;
    m_extraHandles = 0;
    m_deviceFaults = {};
}

void Emulator::log(const std::string& line)
{
    m_commandLog.push_back(std::to_string(++m_logSequence) + " " + line);
    while (m_commandLog.size() > m_options.commandLogLimit)
        m_commandLog.pop_front();
}

std::vector<std::string> Emulator::commandLog() const
{
    std::lock_guard lock(m_mutex);
    return std::vector<std::string>(m_commandLog.begin(), m_commandLog.end());
}

void Emulator::clearCommandLog()
{
    std::lock_guard lock(m_mutex);
    m_commandLog.clear();
}

// ---------------------------------------------------------------------------
// Control requests

std::string Emulator::control(const std::vector<std::string>& args)
{
    auto need = [&](size_t count, const char* usage) {
        if (args.size() < count)
            throw std::runtime_error(std::string("usage: ") + usage);
    };
    try
    {
        if (args.empty() || args[0].empty())
            throw std::runtime_error("empty request");
        const std::string& verb = args[0];
        std::ostringstream out;
        if (verb == "plug")
        {
            need(2, "plug MODEL [SERIAL]");
            out << handleText(plug(args[1], args.size() > 2 ? args[2] : std::string())) << "\n";
        }
        else if (verb == "unplug")
        {
            need(2, "unplug DEVICE");
            unplug(args[1]);
        }
        else if (verb == "reset")
        {
            need(2, "reset DEVICE");
            reset(args[1]);
        }
        else if (verb == "devices")
        {
            for (const auto& d : devices())
                out << handleText(d.handle) << "\t" << d.model << "\t" << d.serial << "\t" << d.interfaceClass << "\n";
        }
        else if (verb == "driver")
        {
            need(3, "driver load|unload CLASS");
            const int c = int(parseNumber(args[2]));
            if (args[1] == "load")
                loadDriver(c);
            else if (args[1] == "unload")
                unloadDriver(c);
            else
                throw std::runtime_error("driver load|unload CLASS");
        }
        else if (verb == "field")
        {
            need(6, "field DEVICE OFFSET BIT-OFFSET BITS VALUE [GROUP]");
            FieldLocation field { parseNumber(args[2]), parseNumber(args[3]), parseNumber(args[4]) };
            setField(args[1], field, parseNumber(args[5]), args.size() > 6 ? args[6] : std::string());
        }
        else if (verb == "bytes")
        {
            need(4, "bytes DEVICE OFFSET HEX [GROUP]");
            setBytes(args[1], parseNumber(args[2]), parseHex(args[3]), args.size() > 4 ? args[4] : std::string());
        }
        else if (verb == "notify")
        {
            need(3, "notify DEVICE MASK");
            notify(args[1], parseNumber(args[2]));
        }
        else if (verb == "meter")
        {
            need(4, "meter DEVICE INDEX|all VALUE");
            setMeter(args[1], args[2] == "all" ? -1 : int(parseNumber(args[2])), parseNumber(args[3]));
        }
        else if (verb == "lock")
        {
            need(3, "lock DEVICE 0|1");
            setLock(args[1], parseNumber(args[2]) != 0);
        }
        else if (verb == "rate")
        {
            need(3, "rate CLASS HZ");
            setSampleRate(int(parseNumber(args[1])), parseNumber(args[2]));
        }
        else if (verb == "source")
        {
            need(3, "source CLASS ID");
            setClockSource(int(parseNumber(args[1])), parseNumber(args[2]));
        }
        else if (verb == "appspace")
        {
            need(4, "appspace DEVICE OFFSET LENGTH");
            const auto bytes = readAppSpace(args[1], parseNumber(args[2]), parseNumber(args[3]));
            out << hex(bytes.data(), bytes.size(), bytes.size()) << "\n";
        }
        else if (verb == "routes")
        {
            need(3, "routes DEVICE BAND");
            for (uint32_t word : readRoutes(args[1], int(parseNumber(args[2]))))
                out << handleText(word) << "\n";
        }
        else if (verb == "log")
        {
            if (args.size() > 1 && args[1] == "clear")
                clearCommandLog();
            else
                for (const auto& line : commandLog())
                    out << line << "\n";
        }
        else if (verb == "fault")
        {
            need(2, "fault KIND ...");
            const std::string& kind = args[1];
            auto commandFault = [&](CommandFault::Kind k, bool hasValue) {
                need(hasValue ? 5 : 4, "fault KIND CATEGORY|any COMMAND|any [VALUE] [COUNT]");
                CommandFault fault;
                fault.kind = k;
                fault.category = args[2] == "any" ? -1 : int(parseNumber(args[2]));
                fault.command = args[3] == "any" ? -1 : int(parseNumber(args[3]));
                size_t next = 4;
                if (hasValue)
                    fault.value = parseNumber(args[next++]);
                fault.remaining = args.size() > next ? int(parseNumber(args[next])) : -1;
                addCommandFault(fault);
            };
            if (kind == "status")
                commandFault(CommandFault::Kind::Status, true);
            else if (kind == "answer-length")
                commandFault(CommandFault::Kind::AnswerLength, true);
            else if (kind == "ioctl-bytes")
                commandFault(CommandFault::Kind::IoctlBytes, true);
            else if (kind == "vanish")
                commandFault(CommandFault::Kind::Vanish, false);
            else if (kind == "busy-open")
            {
                need(3, "fault busy-open MS");
                setBusyOpen(std::chrono::milliseconds(parseNumber(args[2])));
            }
            else if (kind == "driver-minimum")
            {
                need(3, "fault driver-minimum VERSION");
                setDriverMinimum(parseNumber(args[2]));
            }
            else if (kind == "wait-fail")
                failNextWaits(args.size() > 2 ? int(parseNumber(args[2])) : 1);
            else if (kind == "wait-malformed")
                malformNextWaits(args.size() > 2 ? int(parseNumber(args[2])) : 1);
            else if (kind == "extra-handles")
            {
                need(3, "fault extra-handles COUNT");
                setExtraHandles(parseNumber(args[2]));
            }
            else if (kind == "erase-stuck")
                setEraseNeverCompletes(args.size() < 3 || parseNumber(args[2]) != 0);
            else if (kind == "crc-mismatch")
                setCrcMismatch(args.size() < 3 || parseNumber(args[2]) != 0);
            else if (kind == "clear")
                clearFaults();
            else
                throw std::runtime_error("unknown fault '" + kind + "'");
        }
        else
            throw std::runtime_error("unknown request '" + verb + "'");
        out << "ok\n";
        return out.str();
    }
    catch (const std::exception& e)
    {
        return std::string("error: ") + e.what() + "\n";
    }
}

} // namespace emulator
