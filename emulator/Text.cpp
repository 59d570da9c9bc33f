/*
 * Turns bytes, handles and names into text and reads numbers and hex bytes back, throwing on text
 * it cannot take whole.
 */
#include "emulator/Text.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace emulator {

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
    // The cast matters because isalnum is undefined for negative values, which a plain char above
    // 127 can hold.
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
        // The text is not empty here, so zero cannot match its size and the check below reports a
        // failed parse with the same error.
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
    // The 0x prefix makes base detection read "09" as 9 instead of stopping at a bad octal digit.
    for (size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(uint8_t(parseNumber("0x" + text.substr(i, 2))));
    return bytes;
}

} // namespace emulator
