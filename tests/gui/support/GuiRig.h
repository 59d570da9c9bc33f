#pragma once

// The rig of GUI tests: an X server of the test's own (Xvfb on a free
// display), waiting for a window by name, mouse and keyboard through
// xdotool, and screenshots read from the X server in-process, saved as PNG
// under the build folder.
//
// Every command runs with DISPLAY set to the test's display, never the
// caller's. The display and every helper it started end with the objects.

#include "tests/support/ChildProcess.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace guitest {

// The output and exit status of a command run to its end.
struct CommandResult
{
    int status = -1; // -1: did not end in time
    std::string output;
    std::string errors;
    bool ok() const { return status == 0; }
};

// A window's pixels as 0xAARRGGBB, row by row.
struct Picture
{
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;

    // The pixel at (x, y); nothing outside the picture.
    std::optional<std::uint32_t> at(int x, int y) const;
    // How many pixels differ from `colour` by more than `tolerance` (the
    // root mean square of the red, green and blue differences, 0 to 255).
    int pixelsUnlike(std::uint32_t colour, int tolerance) const;
    // As a PNG file; false when it cannot be written.
    bool save(const std::filesystem::path& file) const;
    static std::optional<Picture> load(const std::filesystem::path& file);
};

class XvfbDisplay
{
public:
    // Starts Xvfb with one screen of that size (24-bit colour) on a display
    // number reserved for it machine-wide. Throws when it does not start.
    explicit XvfbDisplay(int width = 1280, int height = 1024);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // ":N"
    const std::string& name() const { return m_name; }

    // Starts a window manager on this display (openbox, as a small desktop
    // has one) and waits until it manages the screen; false when it does
    // not. Without one, the display has none: windows get no frames, and
    // the focus and the stacking are the programs' own business.
    bool startWindowManager();
    bool hasWindowManager() const { return m_windowManager != nullptr; }
    // The environment a program needs to draw on this display.
    std::map<std::string, std::string> environment() const { return {{"DISPLAY", m_name}}; }

    // Runs `program` with `args` on this display until it ends.
    CommandResult run(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Starts a program on this display; `environment` is added to the
    // display's. The object kills it when it goes.
    std::unique_ptr<testsupport::ChildProcess> start(const std::filesystem::path& program,
                                                     std::vector<std::string> args = {},
                                                     std::map<std::string, std::string> environment = {}) const;

    // The id of the first visible window whose name matches `pattern` (an
    // extended regular expression, as xdotool takes it).
    std::optional<std::string> findWindow(const std::string& pattern) const;
    // Waits until such a window is visible.
    std::optional<std::string> waitForWindow(const std::string& pattern,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The window's position and size on the screen.
    struct Geometry
    {
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::optional<Geometry> geometry(const std::string& window) const;

    // Mouse and keyboard, at window-relative coordinates.
    bool moveMouse(const std::string& window, int x, int y) const;
    // Where the pointer is, relative to the window; nothing when it is on
    // another screen or the window is gone.
    std::optional<std::pair<int, int>> pointerAt(const std::string& window) const;
    bool click(const std::string& window, int x, int y, int button = 1) const;
    // Gives the window the keyboard focus, then presses `keys` (xdotool
    // key names, e.g. "ctrl+o", "Return").
    bool key(const std::string& window, const std::string& keys) const;
    // Gives the window the keyboard focus, then presses `key` and holds it
    // until `releaseKey`. The toolkit learns of a modifier only from its own
    // key events: one pressed while another window had the focus would not
    // count for the keys that follow.
    bool holdKey(const std::string& window, const std::string& key) const;
    bool releaseKey(const std::string& key) const;
    bool type(const std::string& window, const std::string& text) const;

    // The window's pixels (the whole screen's, for an empty id), read from
    // the X server in-process; nothing, and why in `error`, when the window
    // cannot be read.
    std::optional<Picture> capture(const std::string& window, std::string& error) const;
    // Saves the window (or the whole screen, for an empty id) as a PNG.
    bool screenshot(const std::string& window, const std::filesystem::path& file) const;
    // Why the last screenshot that failed did (empty when none did), for
    // the message of a test that gave up waiting for one.
    std::string lastScreenshotError() const;

private:
    // Holds a display number for this object: an flock on
    // /tmp/.sonavir-test-xvfb-<N>.lock, which every test's Xvfb takes,
    // whatever network namespace it runs in.
    class DisplayNumber
    {
    public:
        DisplayNumber();
        ~DisplayNumber();
        DisplayNumber(const DisplayNumber&) = delete;
        DisplayNumber& operator=(const DisplayNumber&) = delete;
        int number() const { return m_number; }

    private:
        int m_fd = -1;
        int m_number = -1;
    };

    DisplayNumber m_display;
    std::unique_ptr<testsupport::ChildProcess> m_server;
    std::string m_name;
    // Ends before the X server.
    std::unique_ptr<testsupport::ChildProcess> m_windowManager;
    mutable std::mutex m_screenshotMutex;
    mutable std::string m_lastScreenshotError;
};

// build/screenshots/<name>.png, the folder created on the way.
std::filesystem::path screenshotPath(const std::string& name);

// JUCE installs its X error handler only in a standalone application; in a
// test that shows JUCE windows in its own process the default handler would
// end the process on the first harmless error (a property naming an atom a
// display without a window manager lacks, a window frame that went while
// JUCE walked the window tree for the focus). From here on X errors are
// ignored, as the application ignores them.
void ignoreXErrors();

// The RGBA pixel at (x, y) of a PNG screenshot, as 0xAARRGGBB; nothing when
// the file cannot be read or the point lies outside it.
std::optional<std::uint32_t> pixelAt(const std::filesystem::path& png, int x, int y);

} // namespace guitest
