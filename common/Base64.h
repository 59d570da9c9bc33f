#pragma once

#include <cstddef>
#include <string>

// Base64 of RFC 4648 (standard alphabet, "=" fill, no line breaks).
std::string Base64Encode(const void* bytes, std::size_t count);
inline std::string Base64Encode(const std::string& bytes)
{
    return Base64Encode(bytes.data(), bytes.size());
}

// Decodes up to the first "=" or the first character outside the alphabet;
// never fails (bad input gives a shorter result).
std::string Base64Decode(const std::string& text);
