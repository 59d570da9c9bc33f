/*
 * Takes the root folder from the environment, or the default when the variable is unset or empty,
 * and creates folders below it on demand.
 */
#include "platform/SystemRoot.h"

#include <cstdlib>
#include <system_error>

namespace platform {

std::filesystem::path systemRoot()
{
    const char* value = std::getenv(kSystemRootVariable);
    if (value != nullptr && *value != '\0')
        return std::filesystem::path(value);
    return std::filesystem::path(kDefaultSystemRoot);
}

std::filesystem::path systemPath(const std::filesystem::path& relative)
{
    // Must not be absolute: operator/ would then drop the root.
    auto path = systemRoot() / relative;
    std::error_code ec;
    // A failure is not reported; the path is returned regardless.
    std::filesystem::create_directories(path, ec); // an existing folder is fine
    return path;
}

} // namespace platform
