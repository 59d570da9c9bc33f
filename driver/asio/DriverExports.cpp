// The library's exports: the class factory, the unload check, registration
// and unregistration (called by kvregsvr, as a host installer would), and
// the library's entry.

#include "driver/asio/AsioDice.h"
#include "driver/asio/BuildConfig.h"
#include "driver/asio/WorkerThread.h"

#include "platform/Com.h"
#include "platform/DebugOutput.h"

#include <cstdio>

namespace {

namespace com = platform::com;

const com::FactoryTemplate kFactoryTemplates[] = {
    {L"ASIODICE", &asio::kBuild.classId, &asio::AsioDice::createInstance},
};

// A message box without owner: there is no desktop to show it on, so the
// text goes to the debugger output.
void messageBox(const char* text)
{
    platform::debugOutput(std::string(asio::kBuild.driverName) + ": " + text + "\n");
}

} // namespace

#define KESTROVAN_EXPORT extern "C" __attribute__((visibility("default")))

KESTROVAN_EXPORT com::HResult DllGetClassObject(const com::Guid* clsid, const com::Guid* iid, void** object)
{
    if (clsid == nullptr || iid == nullptr)
        return com::kEPointer;
    return com::getClassObject(kFactoryTemplates, std::size(kFactoryTemplates), *clsid, *iid, object);
}

KESTROVAN_EXPORT com::HResult DllCanUnloadNow()
{
    const com::HResult result = com::canUnloadNow();
    // A driver object released inside one of its own callbacks went on its
    // thread, which was then only returning (it was set aside before the
    // object count dropped): it must be out of this library first.
    if (result == com::kSOk)
        asio::WorkerThread::joinFinishedThreads();
    return result;
}

KESTROVAN_EXPORT com::HResult DllRegisterServer()
{
    const int code =
        com::registerDriver(asio::kBuild.classId, asio::kBuild.moduleFileName, asio::kBuild.driverName,
                            asio::kBuild.driverName, "Apartment", reinterpret_cast<const void*>(&DllRegisterServer));
    if (code == 0)
        return 0;
    char text[128];
#ifdef KESTROVAN_ASIO_USB
    std::snprintf(text, sizeof text, "Register KestrovanUSBAsio64.dll Server failed (%d)", code);
#else
    std::snprintf(text, sizeof text, "Register KestrovanPCIeAsio64.dll Server failed (%d)", code);
#endif
    messageBox(text);
    return -1;
}

KESTROVAN_EXPORT com::HResult DllUnregisterServer()
{
    const int code = com::unregisterDriver(asio::kBuild.classId, asio::kBuild.moduleFileName, asio::kBuild.driverName,
                                           reinterpret_cast<const void*>(&DllUnregisterServer));
    if (code == 0)
        return 0;
    char text[64];
    std::snprintf(text, sizeof text, "Unregister Server failed (%d)", code);
    messageBox(text);
    return -1;
}

// The library's entry: nothing to do on load in either build (thread
// notifications do not exist here).
KESTROVAN_EXPORT int DllMain(void*, uint32_t, void*)
{
    return 1;
}
