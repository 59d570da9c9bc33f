// Sonavir Server: console program, or service with the single argument "service".

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/Logging.h"
#include "common/Settings.h"
#include "platform/NamedMutex.h"
#include "server/BrisanePlusControlService.h"
#include "server/SonavirServer.h"
#include "server/model/PanTables.h"

namespace {

constexpr const char* cInstanceMutexName = "Global\\Brisane 149F9408-4389-42F4-972F-A0D4E1429652";
constexpr const char* cAnotherInstanceText = "Failed to start the server - another instance is already running";

// An unsigned 32-bit number as the C runtime reads it with base detection
// (decimal, 0x hexadecimal, leading 0 octal): leading blanks and a sign are
// allowed, reading stops at the first character that does not fit, and a
// value out of range reads as the largest one.
std::uint32_t ReadUnsignedAutoBase(const char* text)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = (*p++ == '-');
    errno = 0;
    const unsigned long long value = std::strtoull(p, nullptr, 0);
    if (errno == ERANGE || value > UINT32_MAX)
        return UINT32_MAX;
    const auto result = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

void ChooseLoggingMode()
{
    const char* mode = std::getenv("LOGGING_MODE");
    if (mode == nullptr)
        return;
    if (std::strcmp(mode, "file") == 0)
        LoggingMode = LoggingFile;
    else if (std::strcmp(mode, "debug") == 0)
        LoggingMode = LoggingDebugger;
    else if (std::strcmp(mode, "console") == 0)
        LoggingMode = LoggingConsole;
    else if (std::strcmp(mode, "eventLogger") == 0)
        LoggingMode = LoggingEventLog;
}

} // namespace

int main(int argc, char* argv[])
{
    // Held until the process ends; the system drops it however the process ends.
    platform::NamedMutex instanceMutex(cInstanceMutexName);
    if (!instanceMutex.owned()) {
        // Logging is not set up yet, so the error line alone would reach
        // nobody: standard error gets it too.
        LogError(cAnotherInstanceText);
        std::cerr << cAnotherInstanceText << std::endl;
        return -1;
    }

    initialisePanTables();
    ApplicationName = L"Server";
    ReadTraceMaskFile();
    ReadRegistrySettings();
    if (const char* mask = std::getenv("OVERRIDE_TRACEMASK"))
        StartupTraceMask = ReadUnsignedAutoBase(mask);

    const bool serviceMode = argc == 2 && std::strcmp(argv[1], "service") == 0;
    if (!serviceMode) {
        LoggingMode = LoggingConsole;
        std::cout << "Starting " << "Server" << " - press Ctrl-C to close.\n" << std::flush;
    }
    ChooseLoggingMode();

    InitErrorLog(ApplicationName);
    StartTrace(ApplicationName, StartupTraceMask);

    const int exitCode = serviceMode ? RunService() : RunConsole();
    if (exitCode != 0)
        LogError("Exit code ", exitCode);
    return exitCode;
}
