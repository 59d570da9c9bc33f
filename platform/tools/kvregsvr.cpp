// kvregsvr: registers or unregisters an in-process COM server, as an
// installer does: loads the library and calls its DllRegisterServer (or,
// with -u, DllUnregisterServer).
//
//   kvregsvr [-u] LIBRARY

#include "platform/Com.h"

#include <cstdio>
#include <cstring>

#include <dlfcn.h>

int main(int argc, char** argv)
{
    const bool unregister = argc == 3 && std::strcmp(argv[1], "-u") == 0;
    if (argc != 2 && !unregister)
    {
        std::fprintf(stderr, "usage: kvregsvr [-u] LIBRARY\n");
        return 2;
    }
    const char* library = argv[argc - 1];
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        std::fprintf(stderr, "kvregsvr: cannot load %s: %s\n", library, ::dlerror());
        return 1;
    }
    const char* name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto function = reinterpret_cast<platform::com::DllRegisterServerFunction>(::dlsym(handle, name));
    if (function == nullptr)
    {
        std::fprintf(stderr, "kvregsvr: %s exports no %s\n", library, name);
        ::dlclose(handle);
        return 1;
    }
    const platform::com::HResult result = function();
    ::dlclose(handle);
    if (result != 0)
    {
        std::fprintf(stderr, "kvregsvr: %s failed (%d)\n", name, result);
        return 1;
    }
    std::printf("%s: %s succeeded\n", library, name);
    return 0;
}
