/*
 * Finds folders and files by asking the system on each call, without caching.
 */
#include "platform/KnownFolders.h"

#include "platform/SystemRoot.h"

#include <climits>
#include <unistd.h>

namespace platform {

std::filesystem::path programDataFolder()
{
    auto folder = systemPath("ProgramData");
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return {};
    return folder;
}

std::filesystem::path executablePath()
{
    char buffer[PATH_MAX + 1];
    ssize_t length = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (length <= 0)
        return {};
    // readlink adds no terminating zero, so the path is built from the returned length.
    return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(length)));
}

} // namespace platform
