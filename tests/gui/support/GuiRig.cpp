#include "tests/gui/support/GuiRig.h"

#include "tests/support/TempDir.h"

#include <X11/Xlib.h>
#include <png.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdint>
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

// An xdotool window id as X's.
std::optional<xcb_window_t> windowId(const std::string& window)
{
    try
    {
        return static_cast<xcb_window_t>(std::stoul(window, nullptr, 0));
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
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

bool XvfbDisplay::startWindowManager()
{
    if (m_windowManager)
        return true;
    ChildProcess::Options options;
    // Its own configuration folder: nothing of the user's, and no session
    // manager to find.
    options.args = {"--pdeathsig", "TERM", "openbox", "--sm-disable"};
    options.environment = {{"DISPLAY", m_name}, {"XDG_CONFIG_HOME", "/nonexistent"}};
    options.unsetEnvironment = {"XAUTHORITY", "SESSION_MANAGER"};
    m_windowManager = std::make_unique<ChildProcess>("setpriv", options);
    // A window manager announces itself on the root window once it manages
    // the screen (the EWMH check window).
    const auto announced = [&] {
        int screenNumber = 0;
        std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(
            xcb_connect(m_name.c_str(), &screenNumber), xcb_disconnect);
        auto* c = connection.get();
        if (xcb_connection_has_error(c))
            return false;
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
            xcb_screen_next(&screens);
        const char name[] = "_NET_SUPPORTING_WM_CHECK";
        std::unique_ptr<xcb_intern_atom_reply_t, void (*)(void*)> atom(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr), std::free);
        if (!atom || atom->atom == XCB_ATOM_NONE)
            return false;
        std::unique_ptr<xcb_get_property_reply_t, void (*)(void*)> property(
            xcb_get_property_reply(c, xcb_get_property(c, 0, screens.data->root, atom->atom, XCB_ATOM_WINDOW, 0, 1),
                                   nullptr),
            std::free);
        return property && xcb_get_property_value_length(property.get()) == 4;
    };
    if (!testsupport::waitUntil([&] { return announced() || !m_windowManager->running(); }, std::chrono::seconds(30)) ||
        !announced())
    {
        std::fprintf(stderr, "openbox did not start on %s: %s\n", m_name.c_str(), m_windowManager->errors().c_str());
        m_windowManager.reset();
        return false;
    }
    return true;
}

XvfbDisplay::~XvfbDisplay()
{
    m_windowManager.reset();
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
    // xdotool's synchronous move waits until the pointer has moved, which
    // it never does when it is there already (a second click on a button):
    // it gives up only after seconds.
    if (pointerAt(window) == std::pair(x, y))
        return true;
    return run("xdotool", {"mousemove", "--sync", "--window", window, std::to_string(x), std::to_string(y)}).ok();
}

std::optional<std::pair<int, int>> XvfbDisplay::pointerAt(const std::string& window) const
{
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(
        xcb_connect(m_name.c_str(), &screenNumber), xcb_disconnect);
    const auto id = windowId(window);
    if (xcb_connection_has_error(connection.get()) || !id)
        return std::nullopt;
    std::unique_ptr<xcb_query_pointer_reply_t, void (*)(void*)> pointer(
        xcb_query_pointer_reply(connection.get(), xcb_query_pointer(connection.get(), *id), nullptr), std::free);
    if (!pointer || !pointer->same_screen)
        return std::nullopt;
    return std::pair(int(pointer->win_x), int(pointer->win_y));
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

bool XvfbDisplay::holdKey(const std::string& window, const std::string& key) const
{
    return run("xdotool", {"windowfocus", "--sync", window}).ok() && run("xdotool", {"keydown", key}).ok();
}

bool XvfbDisplay::releaseKey(const std::string& key) const
{
    return run("xdotool", {"keyup", key}).ok();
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
    std::string error;
    if (const auto picture = capture(window, error))
    {
        if (picture->save(file))
            return true;
        error = "cannot write " + file.string();
    }
    std::lock_guard lock(m_screenshotMutex);
    m_lastScreenshotError = "screenshot of window " + window + " on " + m_name + ": " + error;
    return false;
}

std::optional<Picture> XvfbDisplay::capture(const std::string& window, std::string& error) const
{
    // XCB answers a request for a window that is gone with an error value,
    // where Xlib would call the process-wide error handler (JUCE's, in
    // tests that show JUCE windows in-process).
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(
        xcb_connect(m_name.c_str(), &screenNumber), xcb_disconnect);
    if (xcb_connection_has_error(connection.get()))
    {
        error = "cannot connect to the display";
        return std::nullopt;
    }
    auto* c = connection.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_window_t id = 0;
    if (window.empty())
    {
        auto screens = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
            xcb_screen_next(&screens);
        id = screens.data->root;
    }
    else if (const auto given = windowId(window))
        id = *given;
    else
    {
        error = "not a window id: '" + window + "'";
        return std::nullopt;
    }
    xcb_generic_error_t* failure = nullptr;
    std::unique_ptr<xcb_get_geometry_reply_t, void (*)(void*)> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, id), &failure), std::free);
    if (!geometry)
    {
        error = "no such window (X error " + std::to_string(failure ? failure->error_code : 0) + ")";
        std::free(failure);
        return std::nullopt;
    }
    std::unique_ptr<xcb_get_image_reply_t, void (*)(void*)> image(
        xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, id, 0, 0, geometry->width, geometry->height, ~0u), &failure),
        std::free);
    if (!image)
    {
        error = "the window could not be read (X error " + std::to_string(failure ? failure->error_code : 0) +
                "; is it mapped?)";
        std::free(failure);
        return std::nullopt;
    }
    // Depth 24 or 32 on this rig's servers: 32 bits a pixel, blue first.
    int bitsPerPixel = 0, pad = 32;
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0; xcb_format_next(&formats))
        if (formats.data->depth == image->depth)
        {
            bitsPerPixel = formats.data->bits_per_pixel;
            pad = formats.data->scanline_pad;
        }
    if (bitsPerPixel != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    {
        error = "unexpected pixel format (depth " + std::to_string(image->depth) + ", " + std::to_string(bitsPerPixel) +
                " bits a pixel)";
        return std::nullopt;
    }
    Picture picture;
    picture.width = geometry->width;
    picture.height = geometry->height;
    const int stride = (picture.width * bitsPerPixel + pad - 1) / pad * pad / 8;
    if (xcb_get_image_data_length(image.get()) < stride * picture.height)
    {
        error = "short image from the X server";
        return std::nullopt;
    }
    const auto* data = xcb_get_image_data(image.get());
    picture.argb.resize(std::size_t(picture.width) * std::size_t(picture.height));
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
        {
            const auto* p = data + y * stride + x * 4;
            picture.argb[std::size_t(y) * picture.width + x] =
                0xff000000u | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
        }
    return picture;
}

std::string XvfbDisplay::lastScreenshotError() const
{
    std::lock_guard lock(m_screenshotMutex);
    return m_lastScreenshotError;
}

namespace {

int ignoreXError(::Display*, ::XErrorEvent*)
{
    return 0;
}

} // namespace

// This program links the X library JUCE opens later by name, so the handler
// set here is the one JUCE's connection uses.
void ignoreXErrors()
{
    XSetErrorHandler(&ignoreXError);
}

std::filesystem::path screenshotPath(const std::string& name)
{
    const char* override = std::getenv("SONAVIR_SCREENSHOT_DIR");
    const std::filesystem::path folder = override ? override : SONAVIR_DEFAULT_SCREENSHOT_DIR;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder / (name + ".png");
}

std::optional<std::uint32_t> Picture::at(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return std::nullopt;
    return argb[std::size_t(y) * std::size_t(width) + std::size_t(x)];
}

int Picture::pixelsUnlike(std::uint32_t colour, int tolerance) const
{
    const auto channel = [](std::uint32_t value, int shift) { return int((value >> shift) & 0xff); };
    int count = 0;
    for (const auto pixel : argb)
    {
        const int red = channel(pixel, 16) - channel(colour, 16);
        const int green = channel(pixel, 8) - channel(colour, 8);
        const int blue = channel(pixel, 0) - channel(colour, 0);
        count += red * red + green * green + blue * blue > 3 * tolerance * tolerance;
    }
    return count;
}

bool Picture::save(const std::filesystem::path& file) const
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_BGRA;
    // Written beside, then renamed: a reader never sees half a file. The
    // part file is this process's own, so two runs of a suite in one build
    // folder never rename each other's.
    const auto part = file.string() + ".part-" + std::to_string(::getpid());
    if (!png_image_write_to_file(&image, part.c_str(), 0, argb.data(), 0, nullptr))
        return false;
    std::error_code failed;
    std::filesystem::rename(part, file, failed);
    return !failed;
}

std::optional<Picture> Picture::load(const std::filesystem::path& file)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str()))
        return std::nullopt;
    image.format = PNG_FORMAT_BGRA;
    Picture picture;
    picture.width = int(image.width);
    picture.height = int(image.height);
    picture.argb.resize(std::size_t(image.width) * image.height);
    if (!png_image_finish_read(&image, nullptr, picture.argb.data(), 0, nullptr))
    {
        png_image_free(&image);
        return std::nullopt;
    }
    return picture;
}

std::optional<std::uint32_t> pixelAt(const std::filesystem::path& png, int x, int y)
{
    const auto picture = Picture::load(png);
    return picture ? picture->at(x, y) : std::nullopt;
}

} // namespace guitest
