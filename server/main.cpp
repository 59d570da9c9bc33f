// Sonavir Server: console program, or service with the single argument "service".

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/Logging.h"
#include "common/Settings.h"
#include "platform/NamedMutex.h"
#include "platform/OwnFile.h"
#include "platform/Registry.h"
#include "server/BrisanePlusControlService.h"
#include "server/SonavirServer.h"
#include "server/model/features/PanTables.h"

namespace {

// The same string names the instance mutex and gives the path of its lock file in the messages
// further down. A server built with another name would not notice this one and would start beside
// it.
constexpr const char* kInstanceMutexName = "Global\\Brisane 149F9408-4389-42F4-972F-A0D4E1429652";
constexpr const char* kAnotherInstanceText = "Failed to start the server - another instance is already running";

// Lets the LOGGING_MODE environment variable replace the mode chosen so far. The match is exact,
// case included: "File" or an unset variable leaves LoggingMode as it was.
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
    platform::NamedMutex instanceMutex(kInstanceMutexName);
    if (!instanceMutex.owned())
    {
        // Logging is not set up yet, so the error line alone would reach
        // nobody: standard error gets it too.
        LogError(kAnotherInstanceText);
        std::cerr << kAnotherInstanceText << std::endl;
        return -1;
    }

    initialisePanTables();
    // Set ahead of the calls below that take it: the trace mask file's path, the error log and the
    // trace are all given this name.
    ApplicationName = L"Server";
    ReadTraceMaskFile();
    ReadRegistrySettings();
    // Comes after the file and the registry have been read, so the environment has the last word,
    // and before StartTrace, which is handed the resulting mask.
    if (const char* mask = std::getenv("OVERRIDE_TRACEMASK"))
        StartupTraceMask = ParseTraceMaskText(mask);

    // The count is tested first, so argv[1] is only read when it exists. "service" followed by a
    // further argument starts console mode.
    const bool serviceMode = argc == 2 && std::strcmp(argv[1], "service") == 0;
    if (!serviceMode)
    {
        // Only a default: ChooseLoggingMode runs next and may replace it. In service mode the mode
        // already set stays the default.
        LoggingMode = LoggingConsole;
        std::cout << "Starting "
                  << "Server"
                  << " - press Ctrl-C to close.\n"
                  << std::flush;
    }
    ChooseLoggingMode();

    InitErrorLog(ApplicationName);
    StartTrace(ApplicationName, StartupTraceMask);
    // Read before the error log was set up: what stood in their way is told now.
    const auto traceMaskFile =
        GetSettingsFolder(kMakerFolderName, kProductFolderName, ApplicationName) / "TraceMask.txt";
    if (const std::string problem = platform::describeNonOwnFile(traceMaskFile, false); !problem.empty())
        LogError("The trace mask file ", traceMaskFile.string(), " is ", problem, ", not a file: it is not read");
    if (const std::string problem = platform::registry::storeFileProblem(platform::registry::Hive::LocalMachine);
        !problem.empty())
        LogError("The registry store ", platform::registry::storeFile(platform::registry::Hive::LocalMachine).string(),
                 " is ", problem, ", not a file: the settings in it are not read");
    // The mutex is owned here, yet something else stood where its lock file belongs. An empty
    // setAsideTo means that it is still there.
    if (!instanceMutex.foundInstead().empty())
    {
        const std::string lockFile = platform::NamedMutex::lockFilePath(kInstanceMutexName);
        if (instanceMutex.setAsideTo().empty())
            LogError("The instance lock ", lockFile, " was ", instanceMutex.foundInstead(),
                     ": it could not be set aside");
        else
            LogError("The instance lock ", lockFile, " was ", instanceMutex.foundInstead(), ": set aside as ",
                     instanceMutex.setAsideTo().string());
    }

    // Either run takes place while instanceMutex is in scope, so a second server is turned away
    // until this one has ended.
    const int exitCode = serviceMode ? RunService() : RunConsole();
    if (exitCode != 0)
        LogError("Exit code ", exitCode);
    return exitCode;
}
