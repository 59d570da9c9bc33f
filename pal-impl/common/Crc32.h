#pragma once

#include <cstddef>
#include <cstdint>

namespace Pal {

// CRC-32 as the devices compute it over a memory segment: reflected
// polynomial 0xEDB88320, initial value 0, no final inversion, so a
// computation can be continued from any earlier result. The emulated devices
// compute theirs with this same function.
uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0);

} // namespace Pal
