#pragma once

#include "pal-impl/common/ByteOrder.h"

#include <array>
#include <cstdint>
#include <string>

// Answer records of the device command protocol, kept as their raw bytes
// with accessors for the fields this library interprets.
namespace Pal {

template <size_t N>
struct RawRecord
{
    static constexpr size_t kSize = N;
    std::array<uint8_t, N> bytes{};

    uint8_t* data() { return bytes.data(); }
    const uint8_t* data() const { return bytes.data(); }
    void clear() { bytes.fill(0); }
};

// System command 2.
struct SystemInfo : RawRecord<88>
{
    uint16_t word() const { return Bytes::getU16(data() + 8); }
    uint32_t longValue() const { return Bytes::getU32(data() + 48); }
    uint32_t productId() const { return Bytes::getU32(data() + 52); }
    uint32_t factorySerial() const { return Bytes::getU32(data() + 72); }
};

// Router command 0.
struct RouterCapabilities : RawRecord<12>
{
    uint16_t tableSize(int range) const { return Bytes::getU16(data() + 2 * range); }
    uint8_t flags() const { return bytes[8]; }
};

// Mixer command 0.
struct MixerCapabilities : RawRecord<8>
{
    uint8_t mixCount() const { return bytes[0]; }
    uint8_t inputsPerMix() const { return bytes[1]; }
    uint8_t thirdCount() const { return bytes[2]; }
    uint8_t gainShift() const { return bytes[3]; }
    uint32_t flags() const { return Bytes::getU32(data() + 4); }
};

// Peak command 0.
struct PeakCapabilities : RawRecord<4>
{
    uint16_t meterCount() const { return Bytes::getU16(data()); }
    uint8_t significantBits() const { return bytes[2]; }
};

// NVM command 0.
struct NvmInfo : RawRecord<16>
{
    uint32_t totalSize() const { return Bytes::getU32(data()); }
    uint32_t segmentCount() const { return Bytes::getU32(data() + 4); }
};

// NVM command 1; the name ends at byte 23 at the latest.
struct NvmSegmentInfo : RawRecord<24>
{
    uint32_t size() const { return Bytes::getU32(data()); }
    std::string name() const { return std::string(reinterpret_cast<const char*>(data() + 8)); }
};

} // namespace Pal
