#pragma once

// Numbers and bytes as the command log and the control requests write and
// read them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emulator {

// Lower-case hex digits of up to `limit` bytes, "..." when there are more.
std::string hex(const uint8_t* data, size_t size, size_t limit);
// "0x..." in lower case.
std::string handleText(uint64_t handle);
// The name with every character but letters, digits, '_' and '-' made '_'.
std::string fileSafe(const std::string& name);
// A 32-bit number, decimal, 0x hex or 0 octal; throws std::runtime_error
// for anything else (a sign, trailing text, too large).
uint32_t parseNumber(const std::string& text);
// Two hex digits per byte; throws std::runtime_error otherwise.
std::vector<uint8_t> parseHex(const std::string& text);

} // namespace emulator
