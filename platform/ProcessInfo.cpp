/*
 * Asks the system for the calling process's id and the dynamic loader for the module an address
 * lies in; it keeps no state.
 */
#include "platform/ProcessInfo.h"

#include <dlfcn.h>
#include <unistd.h>

namespace platform {

int currentProcessId()
{
    return static_cast<int>(::getpid());
}

std::optional<std::filesystem::path> moduleContaining(const void* address)
{
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fbase == nullptr)
        return std::nullopt;
    return std::filesystem::path(info.dli_fname != nullptr ? info.dli_fname : "");
}

} // namespace platform
