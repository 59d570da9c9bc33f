// The program itself under an X server of the test's own: it opens its
// window, and the window is drawn.

#include "tests/gui/support/GuiRig.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace {

// JUCE keeps its single-instance lock machine-wide; another Sonavir (a
// person's, or another checkout's test) makes ours step aside at once.
bool anotherInstanceHoldsTheLock()
{
    const int fd = ::open("/var/tmp/juceAppLock_Sonavir", O_RDWR);
    if (fd < 0)
        return false;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

TEST(ProgramWindowTest, OpensItsWindowAndDrawsIt)
{
    guitest::XvfbDisplay display;
    testsupport::TempDir root("sonavir-gui");
    auto program = display.start(testsupport::binDir() / "Sonavir", {},
                                 {{"KESTROVAN_SYSROOT", root.str()},
                                  {"HOME", root.str()},
                                  {"XDG_CONFIG_HOME", (root.path() / "config").string()}});
    std::optional<std::string> window;
    testsupport::waitUntil([&] { return (window = display.findWindow("^Sonavir")).has_value() || !program->running(); },
                           std::chrono::seconds(30));
    if (!window && anotherInstanceHoldsTheLock())
        GTEST_SKIP() << "another Sonavir on this machine holds the single-instance lock";
    ASSERT_TRUE(window) << "no window; the program wrote:\n" << program->errors();

    const auto geometry = display.geometry(*window);
    ASSERT_TRUE(geometry);
    EXPECT_GT(geometry->width, 100);
    EXPECT_GT(geometry->height, 100);

    // The screen is drawn once the window is mapped: wait until some pixel
    // is lit (text on the dark background), then keep the picture.
    const auto shot = guitest::screenshotPath("program-window");
    bool drawn = false;
    testsupport::waitUntil(
        [&] {
            if (!display.screenshot(*window, shot))
                return false;
            const auto picture = guitest::Picture::load(shot);
            drawn = picture && picture->pixelsUnlike(0xff000000, 0) > 0;
            return drawn;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(drawn) << "the window stayed blank: " << shot;
    EXPECT_TRUE(program->running());
}

// The error log the program writes under its system root.
std::string errorLog(const testsupport::TempDir& root)
{
    std::string text;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path(), ignored))
        if (entry.path().filename() == "Error.log")
            text += testsupport::readFile(entry.path());
    return text;
}

// Without a display (an X server not there yet, or resetting) the program
// ends at once with a line that says so, never with a crash.
TEST(ProgramWindowTest, WithoutADisplayItEndsWithALine)
{
    testsupport::TempDir root("sonavir-gui");
    testsupport::ChildProcess::Options options;
    // A display number no test server takes (they count from 200 up).
    options.environment = {{"DISPLAY", ":987"},
                           {"KESTROVAN_SYSROOT", root.str()},
                           {"HOME", root.str()},
                           {"XDG_CONFIG_HOME", (root.path() / "config").string()}};
    testsupport::ChildProcess program(testsupport::binDir() / "Sonavir", options);
    const auto status = program.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "still running";
    if (*status == 0 && anotherInstanceHoldsTheLock())
        GTEST_SKIP() << "another Sonavir on this machine holds the single-instance lock";
    EXPECT_EQ(*status, 1) << program.errors();
    EXPECT_NE(errorLog(root).find("Unable to open the display :987"), std::string::npos) << errorLog(root);
}

// A window whose X server goes away ends with a line that says so.
TEST(ProgramWindowTest, LosingTheDisplayEndsTheWindowWithALine)
{
    auto display = std::make_unique<guitest::XvfbDisplay>();
    const auto name = display->name();
    testsupport::TempDir root("sonavir-gui");
    auto program = display->start(testsupport::binDir() / "Sonavir", {},
                                  {{"KESTROVAN_SYSROOT", root.str()},
                                   {"HOME", root.str()},
                                   {"XDG_CONFIG_HOME", (root.path() / "config").string()}});
    std::optional<std::string> window;
    testsupport::waitUntil(
        [&] { return (window = display->findWindow("^Sonavir")).has_value() || !program->running(); },
        std::chrono::seconds(30));
    if (!window && anotherInstanceHoldsTheLock())
        GTEST_SKIP() << "another Sonavir on this machine holds the single-instance lock";
    ASSERT_TRUE(window) << "no window; the program wrote:\n" << program->errors();

    display.reset(); // the X server ends
    const auto status = program->wait(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "still running without its display";
    EXPECT_EQ(*status, 1) << program->errors();
    EXPECT_NE(errorLog(root).find("Lost the connection to the display " + name), std::string::npos) << errorLog(root);
}

} // namespace
