#include "common/Framing.h"

#include <algorithm>

#include "common/Logging.h"
#include "common/Socket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>

void BeginNetworkMessage(std::ostringstream& stream)
{
    stream.str(std::string());
    stream.clear();
    stream << std::setw(static_cast<int>(kNetworkHeaderSize)) << ' ';
}

std::string FinishNetworkMessage(std::ostringstream& stream)
{
    std::string frame = stream.str();
    if (frame.size() < kNetworkHeaderSize)
        frame.insert(0, kNetworkHeaderSize - frame.size(), ' ');
    const std::size_t length = frame.size() - kNetworkHeaderSize;
    if (length > kMaxNetworkPayload)
        ThrowError(BeginError() << "Invalid network data length: " << length);

    char header[kNetworkHeaderSize + 1];
    std::snprintf(header, sizeof header, "Length=%06zx ", length);
    frame.replace(0, kNetworkHeaderSize, header, kNetworkHeaderSize);

    // Leave the stream holding the finished frame, as its writer expects.
    stream.seekp(0);
    stream.write(header, kNetworkHeaderSize);
    stream.seekp(0, std::ios::end);
    return frame;
}

std::string FrameNetworkMessage(std::string_view payload)
{
    std::ostringstream stream;
    BeginNetworkMessage(stream);
    stream.write(payload.data(), static_cast<std::streamsize>(payload.size()));
    return FinishNetworkMessage(stream);
}

std::optional<std::size_t> ParseNetworkHeader(const char* header, std::size_t size)
{
    if (header == nullptr || size < kNetworkHeaderSize)
        return std::nullopt;
    if (std::memcmp(header, kNetworkHeaderTag.data(), kNetworkHeaderTag.size()) != 0)
        return std::nullopt;
    // The number is read as strtoul reads base 16, but only from the header's
    // own bytes: a copy ended by a terminator keeps it from running on.
    constexpr std::size_t kNumberSize = kNetworkHeaderSize - kNetworkHeaderTag.size();
    char number[kNumberSize + 1] = {};
    std::memcpy(number, header + kNetworkHeaderTag.size(), kNumberSize);
    char* end = nullptr;
    errno = 0;
    const unsigned long length = std::strtoul(number, &end, 16);
    if (end == number + kNumberSize || *end != ' ' || errno == ERANGE)
        return std::nullopt;
    // A sign makes strtoul wrap a negative number to a huge one: refused
    // with everything else above what a writer may announce.
    if (length == 0 || length > kMaxNetworkPayload)
        return std::nullopt;
    return length;
}

namespace {

// The payload travels on as a text: a zero byte ends it.
void endTextAtZero(std::string& payload)
{
    if (const auto zero = payload.find('\0'); zero != std::string::npos)
        payload.resize(zero);
}

// Message when the 14 bytes of `header` begin a frame the reader takes
// (`length` set); Malformed or TooLarge when not.
FrameResult judgeHeader(const char* header, const FrameSizeLimit* size, std::size_t& length)
{
    const auto announced = ParseNetworkHeader(header, kNetworkHeaderSize);
    if (!announced)
        return FrameResult::Malformed;
    length = *announced;
    if (size != nullptr && length > size->payload && !(size->allowLarger && size->allowLarger(length)))
        return FrameResult::TooLarge;
    return FrameResult::Message;
}

// Reads into `buffer` until `count` bytes are in: by `deadline` when given,
// else for as long as the socket's own time-out lets it.
FrameResult receiveExactly(TcpSocket& socket, char* buffer, std::size_t count,
                           const std::optional<std::chrono::steady_clock::time_point>& deadline)
{
    const long received = deadline ? socket.ReceiveAll(buffer, count, *deadline) : socket.ReceiveAll(buffer, count);
    if (received == static_cast<long>(count))
        return FrameResult::Message;
    return received == TcpSocket::kTimedOut ? FrameResult::TooSlow : FrameResult::Closed;
}

FrameResult receiveFrame(TcpSocket& socket, std::string& payload, const FrameTimeLimit* limit,
                         const FrameSizeLimit* size)
{
    payload.clear();
    char header[kNetworkHeaderSize];
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limit != nullptr)
        deadline = limit->deadline;
    // The first byte may be long in coming (an idle client); from then on the
    // frame runs against its time.
    FrameResult result = receiveExactly(socket, header, 1, deadline);
    if (result != FrameResult::Message)
        return result;
    if (limit != nullptr)
    {
        const auto frameDeadline = std::chrono::steady_clock::now() + limit->frame;
        deadline = deadline ? std::min(*deadline, frameDeadline) : frameDeadline;
    }
    result = receiveExactly(socket, header + 1, sizeof header - 1, deadline);
    if (result != FrameResult::Message)
        return result;
    std::size_t length = 0;
    result = judgeHeader(header, size, length);
    if (result != FrameResult::Message)
        return result;
    // The buffer grows with the bytes that actually arrive, so a header that
    // announces 16 MiB costs nothing until the peer sends them. It doubles,
    // but never past the announced length: the last growth takes exactly
    // what is left, not the next power of two.
    constexpr std::size_t kChunkSize = 64 * 1024;
    while (payload.size() < length)
    {
        const std::size_t received = payload.size();
        const std::size_t step = std::min(kChunkSize, length - received);
        if (received + step > payload.capacity())
            payload.reserve(std::min(length, std::max(received + step, 2 * payload.capacity())));
        payload.resize(received + step);
        result = receiveExactly(socket, payload.data() + received, step, deadline);
        if (result != FrameResult::Message)
        {
            payload.clear();
            return result;
        }
    }
    endTextAtZero(payload);
    return FrameResult::Message;
}

} // namespace

BufferedFrame LookAtBufferedFrame(std::string_view bytes, const FrameSizeLimit& size)
{
    BufferedFrame frame;
    if (bytes.size() < kNetworkHeaderSize)
        return frame;
    frame.result = judgeHeader(bytes.data(), &size, frame.length);
    if (frame.result != FrameResult::Message || bytes.size() - kNetworkHeaderSize < frame.length)
        return frame;
    frame.whole = true;
    frame.payload.assign(bytes.substr(kNetworkHeaderSize, frame.length));
    endTextAtZero(frame.payload);
    return frame;
}

FrameResult ReceiveNetworkMessage(TcpSocket& socket, std::string& payload)
{
    return receiveFrame(socket, payload, nullptr, nullptr);
}

FrameResult ReceiveNetworkMessage(TcpSocket& socket, std::string& payload, const FrameTimeLimit& limit)
{
    return receiveFrame(socket, payload, &limit, nullptr);
}

FrameResult ReceiveNetworkMessage(TcpSocket& socket, std::string& payload, const FrameTimeLimit& limit,
                                  const FrameSizeLimit& size)
{
    return receiveFrame(socket, payload, &limit, &size);
}

std::optional<std::string> ParseDatagram(const char* data, std::size_t received)
{
    if (data == nullptr)
        return std::nullopt;
    const std::size_t size = std::min(received, kMaxDatagramText);
    const auto length = ParseNetworkHeader(data, size);
    if (!length || kNetworkHeaderSize + *length != size)
        return std::nullopt;
    std::string payload(data + kNetworkHeaderSize, *length);
    endTextAtZero(payload);
    return payload;
}
