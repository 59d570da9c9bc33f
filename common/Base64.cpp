/*
 * Converts bytes to padded Base64 text and back. Both directions move 24 bits at a time through
 * one integer, as three bytes or four 6-bit characters, and treat a shorter last group separately.
 * Decoding reports no error: it returns what was read before the first character outside the
 * alphabet.
 */
#include "common/Base64.h"

#include <array>
#include <cstdint>

namespace {

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Position of each character in the alphabet, -1 for the others.
std::array<int, 256> makeDecodeTable()
{
    std::array<int, 256> table{};
    // 0 is the valid value of "A", so unused entries need -1.
    table.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    return table;
}

} // namespace

std::string Base64Encode(const void* bytes, std::size_t count)
{
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((count + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= count; i += 3)
    {
        const std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += kAlphabet[(group >> 18) & 0x3F];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += kAlphabet[(group >> 6) & 0x3F];
        out += kAlphabet[group & 0x3F];
    }
    const std::size_t rest = count - i;
    if (rest > 0)
    {
        // Missing bytes count as zero bits. The single byte 0x4D gives the values 19 and 16, so
        // "TQ" and two "=".
        std::uint32_t group = in[i] << 16;
        if (rest == 2)
            group |= in[i + 1] << 8;
        out += kAlphabet[(group >> 18) & 0x3F];
        out += kAlphabet[(group >> 12) & 0x3F];
        if (rest == 2)
            out += kAlphabet[(group >> 6) & 0x3F];
        out.append(3 - rest, '=');
    }
    return out;
}

std::string Base64Decode(const std::string& text)
{
    static const std::array<int, 256> kTable = makeDecodeTable();
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int filled = 0;
    for (char c : text)
    {
        // char may be signed, so the cast keeps the index within 0 to 255.
        const int value = kTable[static_cast<unsigned char>(c)];
        if (value < 0)
            break; // "=", a blank, a line break or any other character ends the data
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++filled == 4)
        {
            out += static_cast<char>((group >> 16) & 0xFF);
            out += static_cast<char>((group >> 8) & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
            filled = 0;
        }
    }
    // A final group of j characters gives j - 1 bytes.
    if (filled >= 2)
    {
        // Moves the bits to where a full group would have them: "TQ" is shifted by 12 to 0x4D0000,
        // whose top byte is 0x4D. A lone character holds only 6 bits and gives nothing.
        group <<= 6 * (4 - filled);
        out += static_cast<char>((group >> 16) & 0xFF);
        if (filled == 3)
            out += static_cast<char>((group >> 8) & 0xFF);
    }
    return out;
}
