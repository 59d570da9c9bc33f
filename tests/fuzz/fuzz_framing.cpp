// The frame readers: bytes as a client sends them over TCP, and the same
// bytes as a discovery datagram. Every frame the TCP reader returns must be
// exactly the one the header announced, and the reader must stop at the
// first header it refuses.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/Framing.h"
#include "common/Socket.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// The payload a frame at `offset` carries as the reader hands it on (cut at
// a zero byte), or nothing when its header is refused or it is incomplete.
std::optional<std::string> expectedFrame(const char* data, std::size_t size, std::size_t offset)
{
    const auto length = ParseNetworkHeader(data + offset, size - offset);
    if (!length || size - offset - kNetworkHeaderSize < *length)
        return std::nullopt;
    std::string payload(data + offset + kNetworkHeaderSize, *length);
    payload.resize(std::strlen(payload.c_str()));
    return payload;
}

void checkHeaderParser(const char* data, std::size_t size)
{
    const auto length = ParseNetworkHeader(data, size);
    if (!length)
        return;
    FUZZ_CHECK(*length >= 1 && *length <= kMaxNetworkPayload);
    FUZZ_CHECK(std::memcmp(data, kNetworkHeaderTag.data(), kNetworkHeaderTag.size()) == 0);
    // A blank ends the number within the header.
    FUZZ_CHECK(std::find(data + kNetworkHeaderTag.size(), data + kNetworkHeaderSize, ' ') != data + kNetworkHeaderSize);
}

void checkDatagram(const char* data, std::size_t size)
{
    // As the receiver sees it: at most 512 bytes arrive in its buffer.
    char buffer[kDatagramBufferSize] = {};
    const std::size_t received = std::min(size, kDatagramBufferSize);
    std::memcpy(buffer, data, received);
    const auto payload = ParseDatagram(buffer, received);
    if (!payload)
        return;
    FUZZ_CHECK(kNetworkHeaderSize + payload->size() <= kMaxDatagramText);
    FUZZ_CHECK(payload->find('\0') == std::string::npos);
    FUZZ_CHECK(std::memcmp(buffer + kNetworkHeaderSize, payload->data(), payload->size()) == 0);
}

void checkWriter(const char* data, std::size_t size)
{
    const std::string_view payload(data, std::min<std::size_t>(size, 4096));
    const std::string frame = FrameNetworkMessage(payload);
    FUZZ_CHECK(frame.size() == kNetworkHeaderSize + payload.size());
    FUZZ_CHECK(frame.compare(kNetworkHeaderSize, std::string::npos, payload) == 0);
    const auto length = ParseNetworkHeader(frame.data(), frame.size());
    FUZZ_CHECK(payload.empty() ? !length : length && *length == payload.size());
}

void checkStreamReader(const char* data, std::size_t size)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    // The peer writes what the connection takes without blocking, then
    // closes its side; the reader sees exactly those bytes, then the end.
    const int peer = pair[1];
    ::fcntl(peer, F_SETFL, O_NONBLOCK);
    const int bufferSize = 1 << 20;
    ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    std::size_t sent = 0;
    while (sent < size)
    {
        const ssize_t n = ::send(peer, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(peer, SHUT_WR);
    size = sent;

    TcpSocket connection(pair[0], SocketAddress{});
    std::size_t offset = 0;
    std::string payload;
    for (;;)
    {
        // A look at the bytes in hand judges them as the reader does.
        const BufferedFrame look = LookAtBufferedFrame(std::string_view(data + offset, size - offset), {});
        const FrameResult result = ReceiveNetworkMessage(connection, payload);
        if (result == FrameResult::Closed)
            FUZZ_CHECK(look.result == FrameResult::Message && !look.whole);
        else
            FUZZ_CHECK(look.result == result && look.whole == (result == FrameResult::Message) &&
                       look.payload == payload);
        if (result != FrameResult::Message)
        {
            FUZZ_CHECK(payload.empty());
            if (result == FrameResult::Malformed)
                FUZZ_CHECK(size - offset >= kNetworkHeaderSize && !ParseNetworkHeader(data + offset, size - offset));
            else
                FUZZ_CHECK(!expectedFrame(data, size, offset));
            break;
        }
        const auto expected = expectedFrame(data, size, offset);
        FUZZ_CHECK(expected && *expected == payload);
        offset += kNetworkHeaderSize + *ParseNetworkHeader(data + offset, size - offset);
    }
    ::close(peer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const auto* data = reinterpret_cast<const char*>(bytes);
    checkHeaderParser(data, size);
    checkDatagram(data, size);
    checkWriter(data, size);
    checkStreamReader(data, size);
    return 0;
}
