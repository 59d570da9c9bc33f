#pragma once

#include <cstddef>
#include <cstdint>

namespace emulator {

// CRC-32 with the reflected polynomial 0xEDB88320, as the devices compute it
// over their memory segments: initial value 0 and no final inversion, so a
// computation can be continued from any earlier result.
uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t size);

} // namespace emulator
