#pragma once

// The panels' window tests: an X server of the test's own, opened by JUCE
// in this process, a main window like the program's, and the JUCE message
// loop on the test's thread. xdotool runs to its end while the loop waits;
// the X server queues the input until the loop takes it (guitest::catchUp
// waits for that).

#include "client/ui/foundation/QuindelLookAndFeel.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/gui/panels/PanelScreenRig.h"
#include "tests/gui/support/GuiRig.h"
#include "tests/gui/support/JuceWindows.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace paneltest {

// Sets DISPLAY before JUCE first connects to X.
struct DisplayFirst
{
    DisplayFirst()
    {
        ::setenv("DISPLAY", display.name().c_str(), 1);
        guitest::ignoreXErrors();
    }
    guitest::XvfbDisplay display;
};

// A main window like the program's, with a content component of its own.
class MainLikeWindow : public HostWindow
{
public:
    explicit MainLikeWindow(const juce::String& title, int width = 1100, int height = 810) : HostWindow(title)
    {
        setContentNonOwned(&m_content, false);
        centreWithSize(width, height);
        setVisible(true);
    }
    juce::Component& content() { return m_content; }

private:
    juce::Component m_content;
};

// Everything is drawn as the program draws it while this lives.
class ProgramLook
{
public:
    ProgramLook() { juce::LookAndFeel::setDefaultLookAndFeel(&m_look); }
    ~ProgramLook() { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }
    ProgramLook(const ProgramLook&) = delete;
    ProgramLook& operator=(const ProgramLook&) = delete;

private:
    QuindelLookAndFeel m_look;
};

struct PanelWindowTest : ::testing::Test
{
    // Runs the loop until `done`; the loop keeps painting meanwhile.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return loop.runUntil(done, timeout);
    }
    // The X window of that name, once mapped.
    std::string window(const std::string& pattern)
    {
        std::optional<std::string> found;
        runUntil([&] { return (found = screen.display.findWindow(pattern)).has_value(); });
        return found.value_or("");
    }
    // Saves the window once the pixel at (x, y) has the colour `argb`;
    // whether it came to that.
    bool screenshotWhen(const std::string& windowId, const std::string& name, int x, int y, std::uint32_t argb)
    {
        return screenshotWhen(windowId, name,
                              [&](const std::filesystem::path& file) { return guitest::pixelAt(file, x, y) == argb; });
    }
    // Saves the window once `drawn` holds for the picture. Each shot is
    // taken with the windows painted as they are (guitest::paintNow); the
    // picture is polled for what arrives later (an echo, a timer).
    bool screenshotWhen(const std::string& windowId, const std::string& name,
                        const std::function<bool(const std::filesystem::path&)>& drawn)
    {
        const auto file = guitest::screenshotPath(name);
        return runUntil(
            [&] { return guitest::paintNow(loop) && screen.display.screenshot(windowId, file) && drawn(file); },
            std::chrono::seconds(10));
    }
    bool click(const std::string& windowId, int x, int y) { return screen.display.click(windowId, x, y); }
    bool moveMouse(const std::string& windowId, int x, int y) { return screen.display.moveMouse(windowId, x, y); }

    DisplayFirst screen;
    clienttest::MessageLoop loop;
    ProgramLook look;
};

} // namespace paneltest
