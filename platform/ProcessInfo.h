#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The id of the calling process.
int currentProcessId();

// The file of the loaded module (program or shared library) that holds
// `address`; nothing when no loaded module holds it.
std::optional<std::filesystem::path> moduleContaining(const void* address);

} // namespace platform
