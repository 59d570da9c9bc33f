#pragma once

#include <filesystem>
#include <vector>

// The whole file as bytes, plus two zero bytes when `addTerminator` is set (so
// a parser may treat it as a zero-terminated 8- or 16-bit text in place; the
// terminator is not part of the file). Throws (ThrowError) "Failed to load " +
// path + ": " + reason on any failure.
std::vector<char> LoadFileBytes(const std::filesystem::path& path, bool addTerminator);
