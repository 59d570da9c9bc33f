#include "client/app/QuindelControlApplication.h"

#include "client/ui/foundation/CommandManager.h"
#include "client/ui/foundation/DisplayConnection.h"
#include "common/Logging.h"
#include "common/Settings.h"

#include <cstdlib>
#include <filesystem>

QuindelControlApplication::~QuindelControlApplication()
{
    // No window may keep a look-and-feel that is about to go.
    if (&juce::LookAndFeel::getDefaultLookAndFeel() == &m_lookAndFeel)
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    m_mainController.reset();
}

void QuindelControlApplication::initialise(const juce::String&)
{
    // A second start while one runs ends at once and leaves the first alone.
    m_instanceMutex = std::make_unique<platform::NamedMutex>(kInstanceMutexName);
    if (!m_instanceMutex->owned())
    {
        m_instanceMutex.reset();
        setApplicationReturnValue(0);
        quit();
        return;
    }

    ReadRegistrySettings();
    ApplicationName = L"Client";
    ReadTraceMaskFile();
    // The command line is read anew: "-console" (exactly) logs to the debugger output.
    const auto arguments = juce::JUCEApplicationBase::getCommandLineParameterArray();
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
    // Installed before the main window is built: a window told of a new
    // look-and-feel after it is on screen may be rebuilt as a new desktop
    // window.
    juce::LookAndFeel::setDefaultLookAndFeel(&m_lookAndFeel);
    // No display (an X server starting or resetting): no window can be
    // built, and JUCE would fail on the first one.
    if (!displayIsOpen())
    {
        setApplicationReturnValue(1);
        quit();
        return;
    }
    endOnLostDisplay();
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
        return;
    }
    std::error_code ignored;
    TRACE(TraceLifecycle, "pwd: " << std::filesystem::current_path(ignored).string());
    CommandManager::getInstance().registerAllCommandsForTarget(this);
}

void QuindelControlApplication::shutdown()
{
    m_mainController.reset();
}

juce::JUCEApplicationBase* createApplication()
{
    return new QuindelControlApplication();
}
