// The firmware update window under Xvfb: it opens modally when the server
// reports that an update is needed, follows the progress, switches to the
// power message on a bus-powered device without enough power, and its
// buttons send the update or quit.

#include "client/model/Clocking.h"
#include "client/model/DeviceSettings.h"
#include "client/model/Firmware.h"
#include "client/ui/panels/FirmwareController.h"
#include "tests/gui/panels/PanelModelHarness.h"
#include "tests/gui/panels/PanelWindowFixture.h"

using namespace paneltest;
using namespace std::chrono_literals;

namespace {

enum Ids
{
    Version = 600,
    NeedsUpdate = 601,
    Progress = 602,
    UpdateFirmware = 603,
    RestoreFactory = 604,
    PowerMode = 700
};

const std::string kFirmware = "<firmware><version id=\"600\"/><needs-update id=\"601\"/><firmware-progress "
                              "id=\"602\"/><update-firmware id=\"603\"/><restore-factory id=\"604\"/></firmware>";
const std::string kState = "<state><power-mode id=\"700\"/></state>";

// Stands in for the application, so that a quit request can be seen.
class QuitProbe : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "probe"; }
    const juce::String getApplicationVersion() override { return "0"; }
    void initialise(const juce::String&) override {}
    void shutdown() override {}
    void systemRequestedQuit() override { ++quits; }
    int quits = 0;
};

struct FirmwareWindowTest : PanelWindowTest
{
    void build(const std::string& sections, const std::string& model = "Quindel QB")
    {
        harness = std::make_unique<DeviceHarness>(sections, model);
        controller = std::make_unique<FirmwareController>(harness->device->getFirmware(), harness->device->getState());
    }
    FirmwareWindow::FirmwareView& view() { return controller->getWindow().getView(); }
    std::vector<Item> sent() { return harness->sent.takeItems(); }

    MainLikeWindow main{"Sonavir"};
    std::unique_ptr<DeviceHarness> harness;
    std::unique_ptr<FirmwareController> controller;
    QuitProbe application;
};

// The button faces are light grey; the window's background black.
constexpr std::uint32_t kButtonFace = 0xffd8d8d8;
constexpr std::uint32_t kBlack = 0xff000000;

} // namespace

TEST_F(FirmwareWindowTest, OpensModallyOverTheMainWindowAndUpdatesOnUpdateNow)
{
    build(kFirmware + kState);
    harness->echo({{NeedsUpdate, "false"}, {Version, "1.2"}});
    EXPECT_FALSE(controller->isWindowVisible());

    harness->echo({{NeedsUpdate, "true"}});
    ASSERT_TRUE(controller->isWindowVisible());
    EXPECT_TRUE(controller->getWindow().isCurrentlyModal());
    EXPECT_EQ(controller->getWindow().getBounds().getCentre(), main.getBounds().getCentre());
    EXPECT_TRUE(view().getUpdateMessage().isVisible());
    EXPECT_TRUE(view().getUpdateNowButton().isVisible());
    EXPECT_TRUE(view().getQuitButton().isVisible());
    EXPECT_FALSE(view().getPowerQuitButton().isVisible());
    EXPECT_FALSE(view().getProgressBar().isVisible());

    const auto id = window("^Firmware Update Required$");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(screenshotWhen(id, "firmware-update-prompt", 375, 165, kButtonFace));
    // The main window is blocked while the dialog is up.
    EXPECT_TRUE(main.isCurrentlyBlockedByAnotherModalComponent());

    ASSERT_TRUE(click(id, 420, 175)); // "Update Now"
    ASSERT_TRUE(runUntil([&] { return !harness->sent.messages.empty(); }));
    EXPECT_EQ(sent(), (std::vector<Item>{{UpdateFirmware, "true"}}));

    harness->echo({{Progress, "40"}});
    EXPECT_TRUE(view().getProgressBar().isVisible());
    EXPECT_DOUBLE_EQ(view().getProgress(), 0.4);
    EXPECT_FALSE(view().getUpdateNowButton().isVisible());
    EXPECT_FALSE(view().getQuitButton().isVisible());
    // The bar is filled up to 40 %: lighter at its start than at its end.
    ASSERT_TRUE(screenshotWhen(id, "firmware-update-progress", [](const std::filesystem::path& file) {
        return guitest::pixelAt(file, 375, 165) == kBlack && guitest::pixelAt(file, 40, 104) &&
               guitest::pixelAt(file, 40, 104) != guitest::pixelAt(file, 460, 104);
    }));

    harness->echo({{Progress, "0"}});
    EXPECT_FALSE(view().getProgressBar().isVisible());
    EXPECT_TRUE(view().getUpdateNowButton().isVisible());
    EXPECT_TRUE(view().getQuitButton().isVisible());

    harness->echo({{Progress, "100"}});
    EXPECT_TRUE(controller->isWindowVisible());
    harness->echo({{Progress, "101"}});
    EXPECT_FALSE(controller->isWindowVisible());
    EXPECT_FALSE(controller->getWindow().isCurrentlyModal(false));
    EXPECT_FALSE(main.isCurrentlyBlockedByAnotherModalComponent());
    EXPECT_EQ(application.quits, 0);
}

TEST_F(FirmwareWindowTest, QuitAndTheCloseButtonCloseTheWindowAndQuit)
{
    build(kFirmware + kState);
    harness->echo({{NeedsUpdate, "true"}});
    const auto id = window("^Firmware Update Required$");
    ASSERT_TRUE(screenshotWhen(id, "firmware-before-quit", 265, 165, kButtonFace));
    // Escape does not close it. A key nothing uses, pressed after it, is the
    // marker: once the window has heard it, Escape has been handled, and
    // what that posted is run by runPosted.
    struct KeyHeard : juce::KeyListener
    {
        bool keyPressed(const juce::KeyPress& key, juce::Component*) override
        {
            heard = heard || key.getKeyCode() == juce::KeyPress::F12Key;
            return false;
        }
        bool heard = false;
    } marker;
    controller->getWindow().addKeyListener(&marker);
    ASSERT_TRUE(screen.display.key(id, "Escape"));
    ASSERT_TRUE(screen.display.key(id, "F12"));
    // (A window that Escape closed never hears the marker.)
    EXPECT_TRUE(runUntil([&] { return marker.heard || !controller->isWindowVisible(); }));
    ASSERT_TRUE(loop.runPosted());
    controller->getWindow().removeKeyListener(&marker);
    EXPECT_TRUE(controller->isWindowVisible());

    ASSERT_TRUE(click(id, 310, 175)); // the first "Quit"
    ASSERT_TRUE(runUntil([&] { return application.quits == 1; }));
    EXPECT_FALSE(controller->isWindowVisible());

    harness->echo({{NeedsUpdate, "false"}});
    harness->echo({{NeedsUpdate, "true"}});
    ASSERT_TRUE(controller->isWindowVisible());
    // Xvfb has no window manager to draw a title bar: the close button's
    // press is delivered as the window manager would.
    controller->getWindow().closeButtonPressed();
    EXPECT_EQ(application.quits, 2);
    EXPECT_FALSE(controller->isWindowVisible());
    EXPECT_TRUE(sent().empty());
}

TEST_F(FirmwareWindowTest, ABusPoweredDeviceWithoutPowerOffersOnlyQuit)
{
    build(kFirmware + kState, "Quindel QA USB");
    harness->echo({{PowerMode, "0"}, {NeedsUpdate, "true"}});
    ASSERT_TRUE(controller->isWindowVisible());
    EXPECT_TRUE(view().getPowerMessage().isVisible());
    EXPECT_FALSE(view().getUpdateMessage().isVisible());
    EXPECT_TRUE(view().getPowerQuitButton().isVisible());
    EXPECT_FALSE(view().getUpdateNowButton().isVisible());
    EXPECT_FALSE(view().getQuitButton().isVisible());
    const auto id = window("^Firmware Update Required$");
    ASSERT_TRUE(screenshotWhen(id, "firmware-not-enough-power", 375, 165, kButtonFace));
    EXPECT_EQ(guitest::pixelAt(guitest::screenshotPath("firmware-not-enough-power"), 265, 165), kBlack);

    // An update request without power does nothing.
    controller->getWindow().buttonClicked(&view().getUpdateNowButton());
    EXPECT_TRUE(sent().empty());

    harness->echo({{PowerMode, "1"}});
    EXPECT_TRUE(view().getUpdateMessage().isVisible());
    EXPECT_TRUE(view().getUpdateNowButton().isVisible());
    EXPECT_TRUE(view().getQuitButton().isVisible());
    EXPECT_FALSE(view().getPowerQuitButton().isVisible());
    ASSERT_TRUE(click(id, 420, 175));
    ASSERT_TRUE(runUntil([&] { return !harness->sent.messages.empty(); }));
    EXPECT_EQ(sent(), (std::vector<Item>{{UpdateFirmware, "true"}}));

    // Power lost again during the choice: back to the power message.
    harness->echo({{PowerMode, "0"}});
    EXPECT_TRUE(view().getPowerMessage().isVisible());
    harness->echo({{Progress, "0"}});
    EXPECT_FALSE(view().getUpdateNowButton().isVisible());
}

TEST_F(FirmwareWindowTest, ADeviceThatNeedsAnUpdateWhenTheWindowIsBuiltGetsItAtOnce)
{
    harness = std::make_unique<DeviceHarness>(kFirmware + kState, "Quindel QA USB");
    harness->echo({{NeedsUpdate, "true"}, {PowerMode, "2"}});
    controller = std::make_unique<FirmwareController>(harness->device->getFirmware(), harness->device->getState());
    EXPECT_TRUE(controller->isWindowVisible());
    EXPECT_TRUE(view().getUpdateNowButton().isVisible());
    controller.reset();
    EXPECT_EQ(juce::Component::getCurrentlyModalComponent(), nullptr);
}

TEST_F(FirmwareWindowTest, DevicesWithoutFirmwareOrStateAreHandled)
{
    // No firmware section: nothing to watch, the window never shows.
    build(kState, "Quindel QA USB");
    EXPECT_FALSE(controller->isWindowVisible());
    controller->updateNowClicked();
    EXPECT_TRUE(sent().empty());

    // No state section: not bus-powered, so the update prompt and Update Now work.
    build(kFirmware);
    harness->echo({{NeedsUpdate, "true"}});
    ASSERT_TRUE(controller->isWindowVisible());
    EXPECT_TRUE(view().getUpdateNowButton().isVisible());
    controller->getWindow().buttonClicked(&view().getUpdateNowButton());
    EXPECT_EQ(sent(), (std::vector<Item>{{UpdateFirmware, "true"}}));
}
