/*
 * Runs a table-driven CRC-32 one byte at a time; the 256-entry table, built at compile time,
 * replaces eight single-bit steps per byte with one lookup, and the final register is returned as
 * it stands.
 */
#include "pal-impl/common/Crc32.h"

#include <array>

namespace Pal {

namespace {

constexpr std::array<uint32_t, 256> makeTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) != 0 ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        table[i] = value;
    }
    return table;
}

constexpr auto kTable = makeTable();

} // namespace

uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc)
{
    for (size_t i = 0; i < size; ++i)
        crc = (crc >> 8) ^ kTable[(crc ^ data[i]) & 0xFF];
    return crc;
}

} // namespace Pal
