#pragma once

// The messages between the device I/O stand-in (DeviceIo.h) and whoever
// serves a device interface. An open handle is a connection (its primary
// channel), a SOCK_SEQPACKET Unix socket, so every message is one packet,
// and may add further channels: more connections attached to the same open
// file, so that each thread using the handle has replies of its own to
// read. All numbers little-endian.
//
// Every message starts with the same 16-byte header:
//   u32 type, u32 id, u32 a, u32 b
// followed by a body:
//
//   type        direction        id            a              b               body
//   Open        client->server   0             access         share mode      u32 disposition, u32 flags, path bytes
//   Attach      client->server   0             0              0               u64 file token
//   Ioctl       client->server   request id    control code   output size     input bytes
//   Cancel      client->server   request id    0              0               -
//   Close       client->server   request id    0              0               -
//   Reply       server->client   request id    error number   bytes returned  output bytes (bytes returned of them)
//   MappedReply server->client   request id    error number   bytes returned  u32 map count, map entries, output bytes
//
// A MappedReply is a Reply that maps memory into the client: each map entry
// is {u32 output offset, u32 path length, u64 size, path bytes}; the client
// maps `size` bytes of the file at `path` shared (once per open file and
// path) and adds the mapping's address to the u64 at that output offset,
// which the server wrote as an offset into the file.
//
// The Open reply has id 0 and, on success, the open file's token as its 8
// output bytes; an Open answered with an error is followed by the server
// closing the connection. Attach, as the first message of another
// connection, makes it a channel of the open file with that token; its
// reply has id 0, and an error (ERROR_INVALID_HANDLE for a token no open
// file has) closes the connection. Request ids are chosen by the client and
// unique among the pending requests of the open file, whatever the channel;
// a request is answered on the channel it came on, and is cancelled on that
// channel. Replies may come in any order (a pending wait is answered when its
// event comes). A Cancel gets no reply of its own: the cancelled request is
// answered, with ERROR_OPERATION_ABORTED when the server still held it. A
// Close on the primary channel is answered once the server has released the
// file; the server then closes every channel of it. A Close on another
// channel ends that channel only.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace platform::deviceio::protocol {

enum MessageType : uint32_t
{
    kOpen = 1,
    kIoctl = 2,
    kCancel = 3,
    kClose = 4,
    kAttach = 5,
    kReply = 0x80,
    kMappedReply = 0x81,
};

constexpr size_t kHeaderSize = 16;
// Largest packet either side sends; larger requests are refused with
// ERROR_INVALID_PARAMETER before they are sent.
constexpr size_t kMaxPacket = 64 * 1024;
constexpr size_t kMaxPayload = kMaxPacket - kHeaderSize - 8;

struct Header
{
    uint32_t type = 0;
    uint32_t id = 0;
    uint32_t a = 0;
    uint32_t b = 0;
};

inline void putU32(uint8_t* at, uint32_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    at[2] = uint8_t(value >> 16);
    at[3] = uint8_t(value >> 24);
}

inline uint32_t getU32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

inline void putU64(uint8_t* at, uint64_t value)
{
    putU32(at, uint32_t(value));
    putU32(at + 4, uint32_t(value >> 32));
}

inline uint64_t getU64(const uint8_t* at)
{
    return uint64_t(getU32(at)) | uint64_t(getU32(at + 4)) << 32;
}

inline void writeHeader(uint8_t* at, const Header& header)
{
    putU32(at, header.type);
    putU32(at + 4, header.id);
    putU32(at + 8, header.a);
    putU32(at + 12, header.b);
}

// False when the packet is shorter than a header.
inline bool readHeader(const uint8_t* at, size_t size, Header& header)
{
    if (size < kHeaderSize)
        return false;
    header.type = getU32(at);
    header.id = getU32(at + 4);
    header.a = getU32(at + 8);
    header.b = getU32(at + 12);
    return true;
}

// A whole packet: header then body.
inline std::vector<uint8_t> makePacket(const Header& header, const void* body, size_t bodySize)
{
    std::vector<uint8_t> packet(kHeaderSize + bodySize);
    writeHeader(packet.data(), header);
    if (bodySize != 0)
        std::memcpy(packet.data() + kHeaderSize, body, bodySize);
    return packet;
}

} // namespace platform::deviceio::protocol
