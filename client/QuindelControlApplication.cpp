/*
 * Starts and ends the GUI program around one main controller. Settings and the trace mask are read
 * first, then the command line and environment may override them, and logging and tracing start
 * before the controller so that its failure can be logged.
 */
#include "client/QuindelControlApplication.h"

#include "common/Logging.h"
#include "common/Settings.h"

#include <cstdlib>
#include <filesystem>

QuindelControlApplication::~QuindelControlApplication()
{
    // Does nothing after a normal shutdown, which has already released the controller.
    m_mainController.reset();
}

void QuindelControlApplication::initialise(const juce::String&)
{
    ReadRegistrySettings();
    ApplicationName = L"Client";
    ReadTraceMaskFile();
    // The command line is read anew: "-console" (exactly) logs to the debugger output.
    const auto arguments = juce::JUCEApplicationBase::getCommandLineParameterArray();
    // Set after the settings are read, so the argument has the last word; the log folder below is
    // then not prepared.
    if (arguments.contains("-console"))
        LoggingMode = LoggingDebugger;
    std::uint32_t mask = StartupTraceMask.load();
    if (const char* text = std::getenv("OVERRIDE_TRACEMASK"))
        mask = ParseTraceMaskText(text);
    if (LoggingMode.load() == LoggingFile)
    {
        EnsureLogFolder(ApplicationName);
        InitErrorLog(ApplicationName);
    }
    StartTrace(ApplicationName, mask);
    try
    {
        m_mainController = std::make_unique<MainController>(createAudioSystemModel(), m_views);
    }
    catch (const std::exception& error)
    {
        // Without its discovery socket the program cannot find a server.
        LogError("Failed to start: ", error.what());
        setApplicationReturnValue(1);
        quit();
        // quit() only asks the message loop to end, so the function must return itself.
        return;
    }
    std::error_code ignored;
    TRACE(TraceLifecycle, "pwd: " << std::filesystem::current_path(ignored).string());
}

void QuindelControlApplication::shutdown()
{
    m_mainController.reset();
}

juce::JUCEApplicationBase* createApplication()
{
    return new QuindelControlApplication();
}
