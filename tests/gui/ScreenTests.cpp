// The full-window screens and the user settings file, headless, with the
// JUCE message loop on the test's thread.

#include "client/ui/foundation/UiConstants.h"
#include "client/ui/foundation/UserSettings.h"
#include "client/ui/screens/InsufficientPower.h"
#include "client/ui/screens/NoHardwareConnected.h"
#include "client/ui/screens/PoweringUp.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

using namespace std::chrono_literals;

namespace {

// Drives three full-window screens and the settings store through their public calls, then
// compares texts, bounds, alpha values and rendered pixels. Timers and posted work advance only
// while a test pumps m_loop, so checks made right after a call see its immediate effect and later
// effects need a pump first. The settings tests build on the same fixture: they share one
// configuration folder for the process, and SetUp clears the settings file there so that no test
// inherits another's values.
class ScreenTest : public ::testing::Test
{
protected:
    clienttest::MessageLoop m_loop;
};

// One screen goes through the whole table, so the order of the rows matters: an unknown state is
// judged by what the row before it left behind. State 7 follows 2 and keeps its text, and -1
// follows 0 and keeps the button hidden.
TEST_F(ScreenTest, NoHardwareScreenShowsEachStateAndIgnoresOthers)
{
    NoHardwareConnected screen;
    screen.setSize(1100, 810);
    EXPECT_EQ(screen.getStatusText(), "No Hardware Detected");
    EXPECT_EQ(screen.getVersionText(), "3.18.0.204");
    // The button sits 10 pixels from the left and the bottom edge: 810 - 770 - 30 = 10.
    EXPECT_EQ(screen.getHelpButton().getBounds(), juce::Rectangle<int>(10, 770, 30, 30));
    EXPECT_EQ(screen.getHelpButton().getTitle(), "Help");

    struct Case
    {
        int state;
        const char* text;
        const char* link;
        bool helpVisible;
    };
    const Case cases[] = {
        {0, "Initialising...", "", false},
        {2, "No Hardware Connected", UiConstants::kNoHardwareHelpUrl, true},
        {7, "No Hardware Connected", UiConstants::kNoHardwareHelpUrl, true}, // unknown: unchanged
        {0, "Initialising...", "", false},
        {-1, "Initialising...", "", false},
        {1, "No Hardware Detected", UiConstants::kNoHardwareHelpUrl, true},
    };
    for (const auto& c : cases)
    {
        screen.setState(c.state);
        EXPECT_EQ(screen.getStatusText(), c.text) << c.state;
        EXPECT_EQ(screen.getHelpButton().getLink(), c.link) << c.state;
        EXPECT_EQ(screen.getHelpButton().isVisible(), c.helpVisible) << c.state;
    }
}

TEST_F(ScreenTest, HelpButtonHidesOutsideTheWindowAndFadesInFiveSecondsAfterShowing)
{
    // This component is not put on the desktop, so isVisible() here reads a component's own flag
    // and says nothing about being on a screen.
    juce::Component window;
    window.setSize(1100, 810);
    NoHardwareConnected screen;
    screen.setSize(1100, 810);
    // State 0 hides the button, so that its later appearance can only come from the screen having
    // been shown.
    screen.setState(0);
    ASSERT_FALSE(screen.getHelpButton().isVisible());

    // Taken before the screen is added, so the measured span cannot come out shorter than the real
    // delay. The check below allows 100 ms less than five seconds.
    const auto shown = std::chrono::steady_clock::now();
    window.addAndMakeVisible(screen);
    ASSERT_TRUE(m_loop.runPosted());
    EXPECT_FALSE(screen.getHelpButton().isVisible()); // not before the five seconds
    ASSERT_TRUE(m_loop.runUntil([&] { return screen.getHelpButton().isVisible(); }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - shown, 4900ms);
    // The button becomes visible before it is opaque; the fade then raises its alpha, which needs
    // more turns of the loop.
    ASSERT_TRUE(m_loop.runUntil([&] { return screen.getHelpButton().getAlpha() >= 1.0f; }, 5s));

    // Removal hides the button at once: the loop does not run between this call and the check.
    window.removeChildComponent(&screen);
    EXPECT_FALSE(screen.getHelpButton().isVisible());
    // Put back and taken out again before the five seconds: nothing fades in.
    // A second screen shown right after it is the marker: its help button
    // fades in five seconds later, after the first one's would have.
    window.addAndMakeVisible(screen);
    // The loop has not run since the screen was added, so a delay started by the adding cannot
    // have ended yet.
    window.removeChildComponent(&screen);
    NoHardwareConnected marker;
    marker.setSize(1100, 810);
    // Hidden first, like the other screen's button, so that visible can be read as faded in.
    marker.setState(0);
    window.addAndMakeVisible(marker);
    ASSERT_TRUE(m_loop.runUntil([&] { return marker.getHelpButton().isVisible(); }, 15s));
    EXPECT_FALSE(screen.getHelpButton().isVisible());
}

// The number of dots is the step plus one, whatever the total: step 7 gives eight and step 15
// gives sixteen. The alpha depends on the ratio, from 127 at step 0 to 255 when the step reaches
// the total, with 186 at 7 of 15.
TEST_F(ScreenTest, PoweringUpCountsDotsAndBrightens)
{
    PoweringUp screen;
    screen.setSize(1100, 810);
    struct Case
    {
        int step;
        int total;
        const char* text;
        int alpha;
    };
    const Case cases[] = {
        {0, 1, "Restoring\n.", 127},
        {7, 15, "Restoring\n........", 186},
        {15, 15, "Restoring\n................", 255},
        {3, 0, "Restoring\n................", 255}, // no total: unchanged
    };
    for (const auto& c : cases)
    {
        screen.setProgress(c.step, c.total);
        EXPECT_EQ(screen.getText(), c.text) << c.step << "/" << c.total;
        EXPECT_EQ(screen.getTextColour().getAlpha(), c.alpha) << c.step << "/" << c.total;
        // With the alpha taken out the colour must still be white, so the brightening comes from
        // opacity alone.
        EXPECT_EQ(screen.getTextColour().withAlpha(1.0f), juce::Colours::white);
    }
}

TEST_F(ScreenTest, InsufficientPowerShowsItsWholePictureCentredAndNeverEnlarged)
{
    InsufficientPower screen;
    const auto& picture = screen.getPicture();
    ASSERT_TRUE(picture.isValid());
    // The expected rectangles below are worked out from this size, so a picture of another size
    // has to stop the test here.
    ASSERT_EQ(picture.getWidth(), 1218);
    ASSERT_EQ(picture.getHeight(), 774);
    ASSERT_EQ(picture.getPixelAt(0, 0).getAlpha(), 255) << "the picture is opaque to its corners";

    // Paints the screen into a cleared, transparent image without a window, so that pixels the
    // screen leaves alone keep alpha 0.
    auto render = [&](int width, int height) {
        screen.setSize(width, height);
        juce::Image image(juce::Image::ARGB, width, height, true);
        juce::Graphics g(image);
        screen.paintEntireComponent(g, true);
        return image;
    };
    // Where the picture was drawn: the opaque pixels' bounds.
    auto drawnArea = [](const juce::Image& image) {
        // An empty rectangle still has its corner at 0,0, and a union with it would stretch the
        // area to the origin. That is why the first opaque pixel replaces it. The threshold of 128
        // leaves out faint edge pixels that scaling may produce.
        juce::Rectangle<int> area;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt(x, y).getAlpha() > 128)
                    area = area.isEmpty() ? juce::Rectangle<int>(x, y, 1, 1)
                                          : area.getUnion(juce::Rectangle<int>(x, y, 1, 1));
        return area;
    };

    // Larger than the picture: drawn as it is, centred.
    auto large = render(1418, 974);
    // 1418 - 1218 and 974 - 774 both leave 200 pixels, 100 on either side.
    EXPECT_EQ(drawnArea(large), juce::Rectangle<int>(100, 100, 1218, 774));
    // This is the middle of the picture. Without scaling the pixel is copied as it is, so exact
    // equality holds.
    EXPECT_EQ(large.getPixelAt(100 + 609, 100 + 387), picture.getPixelAt(609, 387));

    // The window's default (also its smallest) size and smaller ones: the
    // whole picture, scaled down to the width or height that limits it,
    // keeping its proportions, centred.
    struct Size
    {
        int width, height;
    };
    // The width limits the first size (1100 / 1218 is about 0.90, giving a height near 699), the
    // height limits the second (600 / 774 is about 0.78) and the width the third (about 0.49
    // against 0.52).
    for (const auto size : {Size{1100, 810}, Size{1218, 600}, Size{600, 400}})
    {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        const auto area = drawnArea(render(size.width, size.height));
        EXPECT_TRUE(area.getWidth() == size.width || area.getHeight() == size.height) << area.toString();
        // An odd number of spare pixels cannot be halved: 810 - 699 = 111 splits into 55 and 56,
        // hence the tolerance of one.
        EXPECT_LE(std::abs(area.getX() - (size.width - area.getRight())), 1) << area.toString();
        EXPECT_LE(std::abs(area.getY() - (size.height - area.getBottom())), 1) << area.toString();
        EXPECT_NEAR(double(area.getWidth()) / area.getHeight(), 1218.0 / 774.0, 0.01) << area.toString();
    }
}

// ---------------------------------------------------------------------------
// User settings, in an XDG configuration folder of the test program's own
// (the settings file is chosen once per process, on first use).

testsupport::TempDir& configFolder()
{
    // Built on the first call and destroyed at program exit, so it outlives the fixtures, while
    // m_files is new for each test.
    static testsupport::TempDir folder{"user-settings"};
    return folder;
}

class UserSettingsTest : public ScreenTest
{
protected:
    void SetUp() override
    {
        ::setenv("XDG_CONFIG_HOME", configFolder().str().c_str(), 1);
        // The variable has to be set before this line, because settingsFile() follows it. The
        // other way round, this would delete the settings of the person running the tests.
        // Removing a file that does not exist is no error.
        std::filesystem::remove(UserSettings::settingsFile().getFullPathName().toStdString());
    }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

    // The content is arbitrary; what counts for the recent list is that the file exists.
    std::filesystem::path makeFile(const std::string& name)
    {
        const auto path = m_files.path() / name;
        testsupport::writeFile(path, "snapshot");
        return path;
    }
    std::filesystem::path settingsPath() const { return UserSettings::settingsFile().getFullPathName().toStdString(); }

    testsupport::TempDir m_files{"snapshots"};
};

TEST_F(UserSettingsTest, LivesInTheXdgConfigurationFolder)
{
    EXPECT_EQ(settingsPath(), configFolder().path() / "Kestrovan" / "Sonavir" / "Settings" / "Sonavir.settings");
    ::setenv("XDG_CONFIG_HOME", "relative/folder", 1); // ignored, as the XDG rules say
    // A relative value falls back to .config in the home folder. The test just asks for the path
    // here and writes nothing to it.
    EXPECT_EQ(UserSettings::settingsFile().getParentDirectory().getFullPathName(),
              juce::File::getSpecialLocation(juce::File::userHomeDirectory)
                  .getChildFile(".config/Kestrovan/Sonavir/Settings")
                  .getFullPathName());
}

TEST_F(UserSettingsTest, RecentFilesKeepTheNewestTenWithoutDuplicatesOrDeletedFiles)
{
    std::vector<std::filesystem::path> files;
    // One more than the list holds, so that exactly s0 falls out.
    for (int i = 0; i < 11; ++i)
        files.push_back(makeFile("s" + std::to_string(i) + ".kvx"));
    for (const auto& file : files)
        UserSettings::addRecentFile(file.string());
    // Saved at once, not three seconds later.
    ASSERT_TRUE(std::filesystem::exists(settingsPath()));
    // Looks at the file's text rather than asking UserSettings, which could answer from memory.
    EXPECT_NE(testsupport::readFile(settingsPath()).find("recentFiles"), std::string::npos);

    auto list = UserSettings::recentFiles();
    ASSERT_EQ(list.size(), 10);
    EXPECT_EQ(list[0], juce::String(files[10].string()));
    EXPECT_EQ(list[9], juce::String(files[1].string())); // the oldest went

    UserSettings::addRecentFile(files[5].string()); // moves to the front, once
    list = UserSettings::recentFiles();
    EXPECT_EQ(list.size(), 10);
    EXPECT_EQ(list[0], juce::String(files[5].string()));
    int copies = 0;
    for (const auto& entry : list)
        copies += entry == juce::String(files[5].string()) ? 1 : 0;
    EXPECT_EQ(copies, 1);

    std::filesystem::remove(files[9]);
    std::filesystem::remove(files[8]);
    const auto unwritten = (m_files.path() / "failed.kvx").string(); // a save that failed is listed too
    UserSettings::addRecentFile(unwritten);
    list = UserSettings::recentFiles();
    // Ten entries less the two deleted files plus the new one make nine. The deleted ones must go
    // before the list is cut to ten: cutting first would have dropped s1 as well and left eight.
    EXPECT_EQ(list.size(), 9);
    EXPECT_EQ(list[0], juce::String(unwritten));
    EXPECT_EQ(list.indexOf(files[9].string()), -1);
    EXPECT_EQ(list.indexOf(files[8].string()), -1);
}

TEST_F(UserSettingsTest, ShowHardwareInputsIsTrueOnlyForANonZeroNumber)
{
    struct Case
    {
        const char* stored; // null: no key
        bool expected;
    };
    // The whole text must be a number, so "1abc" is false, and it is not cut to an integer, so
    // "0.5" is true.
    const Case cases[] = {{nullptr, false}, {"1", true}, {"2", true},     {"-1", true},   {"0", false},
                          {"true", false},  {"", false}, {"1abc", false}, {"0.0", false}, {"0.5", true}};
    for (const auto& c : cases)
    {
        // SetUp removes the file but does not create its folder, which may not exist yet when this
        // test runs first.
        std::filesystem::create_directories(settingsPath().parent_path());
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n";
        if (c.stored != nullptr)
            xml += std::string("  <VALUE name=\"showHardwareInputs\" val=\"") + c.stored + "\"/>\n";
        xml += "</PROPERTIES>\n";
        // The file is replaced behind the back of UserSettings for each row, so the value has to
        // be read from disk again on every pass.
        testsupport::writeFile(settingsPath(), xml);
        EXPECT_EQ(UserSettings::showHardwareInputs(), c.expected) << (c.stored ? c.stored : "(missing)");
    }
}

TEST_F(UserSettingsTest, ABrokenFileReadsAsEmptyAndIsWrittenAnew)
{
    std::filesystem::create_directories(settingsPath().parent_path());
    // The text breaks off inside the tag. Its value is 1, so a reader that salvaged the entry
    // would return true below.
    testsupport::writeFile(settingsPath(), "<PROPERTIES><VALUE name=\"showHardwareInputs\" val=\"1\"");
    EXPECT_FALSE(UserSettings::showHardwareInputs());
    EXPECT_EQ(UserSettings::recentFiles().size(), 0);
    const auto file = makeFile("after.kvx");
    UserSettings::addRecentFile(file.string());
    EXPECT_EQ(UserSettings::recentFiles(), juce::StringArray(file.string()));
    EXPECT_NE(testsupport::readFile(settingsPath()).find("<PROPERTIES>"), std::string::npos);
}

} // namespace
