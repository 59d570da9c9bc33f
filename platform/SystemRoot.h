#pragma once

#include <filesystem>

namespace platform {

// The folder that holds every piece of state Windows would keep machine-wide
// (registry, ProgramData, device interfaces, named mutexes). Taken from the
// environment variable KESTROVAN_SYSROOT, else the default of an installed
// system. Read on every call so tests can point a process at its own root.
std::filesystem::path systemRoot();

// A folder below the system root, created (with its parents) if missing.
std::filesystem::path systemPath(const std::filesystem::path& relative);

constexpr const char* kSystemRootVariable = "KESTROVAN_SYSROOT";
constexpr const char* kDefaultSystemRoot = "/var/lib/kestrovan";

} // namespace platform
