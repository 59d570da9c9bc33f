#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

#include "common/Logging.h"

// What LoadFileBytes throws: its text ("Failed to load " + path + ": " + the
// system's reason) and the system's error behind it.
class FileLoadError : public LoggedError
{
public:
    FileLoadError(const LoggedError& error, std::error_code code) : LoggedError(error), m_code(code) {}
    std::error_code Code() const { return m_code; }
    // The process ran out of what the load needs (file descriptors, memory),
    // not the file: the same load can work once some are free again.
    bool IsShortage() const;

private:
    std::error_code m_code;
};

// The whole file as bytes, plus two zero bytes when `addTerminator` is set (so
// a parser may treat it as a zero-terminated 8- or 16-bit text in place; the
// terminator is not part of the file). Throws (logged as ThrowError does)
// FileLoadError "Failed to load " + path + ": " + the system's reason on any
// failure.
std::vector<char> LoadFileBytes(const std::filesystem::path& path, bool addTerminator);
