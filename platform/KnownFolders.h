#pragma once

#include <filesystem>

namespace platform {

// The ProgramData known folder: <system root>/ProgramData, created when
// missing. Empty when it does not exist and cannot be created.
std::filesystem::path programDataFolder();

// The full path of the running program file, or empty when it cannot be read.
std::filesystem::path executablePath();

} // namespace platform
