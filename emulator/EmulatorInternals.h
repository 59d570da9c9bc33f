#pragma once

// What the emulator's own source files share: the root drivers, their
// devices and the connections of the socket loop. Not for the emulator's
// users, who see Emulator.h only. Everything here is used under the
// emulator's mutex.

#include "emulator/Emulator.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace emulator {

struct Emulator::Device
{
    uint64_t handle = 0;
    std::unique_ptr<EmulatedDevice> device;
};

// A root driver. Up to kMaxDevicesPerRoot devices sit behind one; a class
// whose root drivers are full gets another (as a second card of the same kind
// would), published under an entry and a device path of its own.
struct Emulator::Root
{
    int interfaceClass = 0;
    int instance = 0; // 0: the class's first root driver
    size_t index = 0; // in m_roots, which only grows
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
    bool control = false; // a control-tool connection (text lines)
    std::string input;    // control: the line so far
    bool opened = false;
    bool closing = false;
    int interfaceClass = -1;
    int rootIndex = -1; // the root driver of an open "\\pal" file
    bool asio = false; // opened on a streaming interface (streaming/StreamingRoom.h)
    bool shared = false;
    bool attached = false;
    uint64_t token = 0; // an open file's, for its further channels
    int fileFd = -1;    // a further channel: the connection of its open file
    std::deque<std::array<uint8_t, 16>> events;
    // Pending wait requests of an open file: the channel each came on, and its id.
    std::deque<std::pair<int, uint32_t>> waits;
};

// Little-endian fields of requests, answers and events.
inline uint32_t u32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

inline uint64_t u64(const uint8_t* at)
{
    return uint64_t(u32(at)) | uint64_t(u32(at + 4)) << 32;
}

inline void put32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

inline void put64(uint8_t* at, uint64_t value)
{
    put32(at, uint32_t(value));
    put32(at + 4, uint32_t(value >> 32));
}

} // namespace emulator
