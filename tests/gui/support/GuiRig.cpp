#include "tests/gui/support/GuiRig.h"

#include "tests/support/TempDir.h"

#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace guitest {

namespace {

using testsupport::ChildProcess;

CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& environment, std::chrono::milliseconds timeout)
{
    ChildProcess::Options options;
    options.args = args;
    options.environment = environment;
    ChildProcess child(program, options);
    CommandResult result;
    if (const auto status = child.wait(timeout))
        result.status = *status;
    result.output = child.output();
    result.errors = child.errors();
    return result;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A bare X server has no window manager, so the atoms a window manager
// would have made do not exist yet; JUCE only looks them up and sends the
// server atom 0 in their place, which is a fatal error. Made here once, as
// a window manager would.
bool internWindowManagerAtoms(const std::string& display)
{
    ::Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr)
        return false;
    const char* names[] = {"WM_PROTOCOLS",
                           "WM_TAKE_FOCUS",
                           "WM_DELETE_WINDOW",
                           "WM_CHANGE_STATE",
                           "WM_STATE",
                           "_NET_WM_PING",
                           "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_NORMAL",
                           "_NET_WM_WINDOW_TYPE_COMBO",
                           "_NET_WM_STATE",
                           "_NET_WM_STATE_HIDDEN",
                           "_NET_WM_STATE_FULLSCREEN",
                           "_NET_WM_ALLOWED_ACTIONS",
                           "_NET_FRAME_EXTENTS",
                           "_NET_WORKAREA",
                           "_MOTIF_WM_HINTS"};
    for (const char* name : names)
        XInternAtom(connection, name, False);
    XSync(connection, False);
    XCloseDisplay(connection);
    return true;
}

} // namespace

// The display numbers tests take, above those of desktops and xvfb-run.
constexpr int kFirstDisplay = 200;
constexpr int kDisplays = 800;

XvfbDisplay::DisplayNumber::DisplayNumber()
{
    // Xvfb's own choice of a free display (-displayfd) only looks at the
    // abstract sockets of its network namespace, and writes no lock file:
    // two tests in namespaces of their own both took :0 and shared its
    // socket file in /tmp/.X11-unix, where an X client that falls back to
    // the file reaches the other test's server. An flock in /tmp is seen
    // from every namespace and ends with the process that held it.
    const int start = static_cast<int>(::getpid() % kDisplays);
    for (int i = 0; i < kDisplays && m_number < 0; ++i)
    {
        const int number = kFirstDisplay + (start + i) % kDisplays;
        const std::string path = "/tmp/.sonavir-test-xvfb-" + std::to_string(number) + ".lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        {
            m_fd = fd;
            m_number = number;
        }
        else
            ::close(fd);
    }
    if (m_number < 0)
        throw std::runtime_error("no free display number for Xvfb between :" + std::to_string(kFirstDisplay) +
                                 " and :" + std::to_string(kFirstDisplay + kDisplays - 1));
}

XvfbDisplay::DisplayNumber::~DisplayNumber()
{
    if (m_fd >= 0)
        ::close(m_fd); // releases the lock
}

XvfbDisplay::XvfbDisplay(int width, int height)
{
    ChildProcess::Options options;
    // -displayfd: Xvfb writes the display number to standard output once it
    // accepts connections.
    // setpriv ends the server with the test process, even when that dies
    // without running destructors (killed at a time-out, or exit() from
    // Xlib's error handler); Xvfb replaces it in the same process.
    options.args = {"--pdeathsig",
                    "TERM",
                    "Xvfb",
                    ":" + std::to_string(m_display.number()),
                    "-displayfd",
                    "1",
                    "-screen",
                    "0",
                    std::to_string(width) + "x" + std::to_string(height) + "x24",
                    "-nolisten",
                    "tcp",
                    "-noreset"};
    options.unsetEnvironment = {"DISPLAY", "XAUTHORITY"};
    m_server = std::make_unique<ChildProcess>("setpriv", options);
    if (!testsupport::waitUntil([&] { return m_server->output().find('\n') != std::string::npos; },
                                std::chrono::seconds(30)))
        throw std::runtime_error("Xvfb did not start: " + m_server->errors());
    m_name = ":" + trimmed(m_server->output());
    if (!internWindowManagerAtoms(m_name))
        throw std::runtime_error("cannot connect to Xvfb on " + m_name);
}

XvfbDisplay::~XvfbDisplay()
{
    if (m_server)
    {
        m_server->signal(SIGTERM);
        m_server->wait(std::chrono::seconds(10));
    }
}

CommandResult XvfbDisplay::run(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout) const
{
    return runCommand(program, args, environment(), timeout);
}

std::unique_ptr<ChildProcess> XvfbDisplay::start(const std::filesystem::path& program, std::vector<std::string> args,
                                                 std::map<std::string, std::string> environment) const
{
    ChildProcess::Options options;
    options.args = std::move(args);
    options.environment = std::move(environment);
    options.environment["DISPLAY"] = m_name;
    options.unsetEnvironment = {"XAUTHORITY"};
    return std::make_unique<ChildProcess>(program, options);
}

std::optional<std::string> XvfbDisplay::findWindow(const std::string& pattern) const
{
    const CommandResult result = run("xdotool", {"search", "--onlyvisible", "--name", pattern});
    if (!result.ok())
        return std::nullopt;
    std::istringstream lines(result.output);
    std::string first;
    if (!std::getline(lines, first) || trimmed(first).empty())
        return std::nullopt;
    return trimmed(first);
}

std::optional<std::string> XvfbDisplay::waitForWindow(const std::string& pattern,
                                                      std::chrono::milliseconds timeout) const
{
    std::optional<std::string> window;
    testsupport::waitUntil([&] { return (window = findWindow(pattern)).has_value(); }, timeout);
    return window;
}

std::optional<XvfbDisplay::Geometry> XvfbDisplay::geometry(const std::string& window) const
{
    const CommandResult result = run("xdotool", {"getwindowgeometry", "--shell", window});
    if (!result.ok())
    {
        // Said where the test's output shows it: a test that asserts on the
        // geometry only learns that there is none.
        std::fprintf(stderr, "xdotool getwindowgeometry %s on %s failed (status %d): %s\n", window.c_str(),
                     m_name.c_str(), result.status, trimmed(result.errors).c_str());
        return std::nullopt;
    }
    Geometry geometry;
    std::istringstream lines(result.output);
    std::string line;
    int found = 0;
    while (std::getline(lines, line))
    {
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals);
        const int value = std::atoi(line.c_str() + equals + 1);
        if (key == "X")
            geometry.x = value, ++found;
        else if (key == "Y")
            geometry.y = value, ++found;
        else if (key == "WIDTH")
            geometry.width = value, ++found;
        else if (key == "HEIGHT")
            geometry.height = value, ++found;
    }
    if (found != 4)
        return std::nullopt;
    return geometry;
}

bool XvfbDisplay::moveMouse(const std::string& window, int x, int y) const
{
    return run("xdotool", {"mousemove", "--sync", "--window", window, std::to_string(x), std::to_string(y)}).ok();
}

bool XvfbDisplay::click(const std::string& window, int x, int y, int button) const
{
    return moveMouse(window, x, y) && run("xdotool", {"click", std::to_string(button)}).ok();
}

bool XvfbDisplay::key(const std::string& window, const std::string& keys) const
{
    // Without a window manager the focus is set directly; keys then go to
    // the focused window like a person's typing.
    return run("xdotool", {"windowfocus", "--sync", window}).ok() && run("xdotool", {"key", keys}).ok();
}

bool XvfbDisplay::type(const std::string& window, const std::string& text) const
{
    return run("xdotool", {"windowfocus", "--sync", window}).ok() &&
           run("xdotool", {"type", "--delay", "20", text}).ok();
}

bool XvfbDisplay::screenshot(const std::string& window, const std::filesystem::path& file) const
{
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    const CommandResult result =
        run("import", {"-window", window.empty() ? std::string("root") : window, "png:" + file.string()});
    if (result.ok() && std::filesystem::exists(file))
        return true;
    std::lock_guard lock(m_screenshotMutex);
    m_lastScreenshotError =
        "import of window " + window + " on " + m_name +
        (result.status == -1 ? " did not end in time" : " ended with " + std::to_string(result.status)) + ": " +
        result.errors;
    return false;
}

std::string XvfbDisplay::lastScreenshotError() const
{
    std::lock_guard lock(m_screenshotMutex);
    return m_lastScreenshotError;
}

std::filesystem::path screenshotPath(const std::string& name)
{
    const char* override = std::getenv("SONAVIR_SCREENSHOT_DIR");
    const std::filesystem::path folder = override ? override : SONAVIR_DEFAULT_SCREENSHOT_DIR;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder / (name + ".png");
}

std::optional<std::uint32_t> pixelAt(const std::filesystem::path& png, int x, int y)
{
    if (x < 0 || y < 0)
        return std::nullopt;
    const std::string crop = "1x1+" + std::to_string(x) + "+" + std::to_string(y);
    const CommandResult result = runCommand(
        "convert", {png.string(), "-crop", crop, "+repage", "-depth", "8", "rgba:-"}, {}, std::chrono::seconds(20));
    if (!result.ok() || result.output.size() != 4)
        return std::nullopt;
    const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(result.output[i])); };
    return (byte(3) << 24) | (byte(0) << 16) | (byte(1) << 8) | byte(2);
}

} // namespace guitest
