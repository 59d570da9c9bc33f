// The device window's controller, top bar and menus against a device of the
// client model: the exact sets they write, the snapshot files they write and
// read through scripted dialogs, and what follows the echoes. The window is
// not shown, but the firmware window the controller owns is a desktop
// window: each test has an X server of its own.

#include "client/ui/device/DeviceController.h"
#include "platform/OpenUrl.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/gui/device/DeviceTestSupport.h"
#include "tests/gui/device/ScriptedDialogs.h"
#include "tests/gui/support/GuiRig.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

using namespace clienttest;
using namespace devicetest;
using namespace std::chrono_literals;

namespace {

// Runs a DeviceController on a device built from an XML description and checks what comes out:
// messages sent, files written, dialogs shown, log lines and the state of the view. The tests play
// the server: applySet feeds in item values by the numeric ids of the description, and
// model.sent.take() returns and empties the messages the model sent. A test that compares exact
// sets therefore first takes the subscription message sent at construction. Scripted dialogs
// answer through the message loop, so tests with a chooser or question run the loop before they
// check. The ids and their order here are repeated as literals in the tests.
const char* const kDescription =
    R"(<device id="3" model="Quindel QB" class="Quindel">
  <nickname id="1"/>
  <monitoring>
    <hardware-controls>
      <hardware-controls><gain id="10"/><dim id="11"/><mute id="12"/><alt-enable id="13"/><alt id="14"/></hardware-controls>
      <talkback id="18"/>
    </hardware-controls>
  </monitoring>
  <mixer>
    <inputs>
      <input id="30"><source id="31"/><stereo id="32"/></input>
      <input id="34"><source id="35"/><stereo id="36"/></input>
      <input id="37"><source id="38"/><stereo id="39"/></input>
    </inputs>
    <mixes>
      <mix id="50" name="Mix 1"><input><gain id="51"/><pan id="52"/><mute id="53"/><solo id="54"/></input><input><gain id="55"/><pan id="56"/><mute id="57"/><solo id="58"/></input><input><gain id="45"/><pan id="46"/><mute id="47"/><solo id="48"/></input><meter id="59"/><talkback id="60"/></mix>
      <mix id="62" name="Mix 2"><input><gain id="63"/><pan id="64"/><mute id="65"/><solo id="66"/></input><input><gain id="67"/><pan id="68"/><mute id="69"/><solo id="70"/></input><input><gain id="71"/><pan id="72"/><mute id="73"/><solo id="74"/></input><meter id="75"/></mix>
    </mixes>
  </mixer>
  <inputs>
    <analogue id="100" name="Analogue 1"><gain id="103"/></analogue>
    <analogue id="110" name="Analogue 2"><gain id="113"/></analogue>
    <playback id="140" name="Playback 1"/>
  </inputs>
  <outputs>
    <analogue name="Out 1"><source id="205"/><stereo id="206"/><assign-mix id="211"/><assign-talkback-mix id="212"/></analogue>
    <analogue name="Out 2"><source id="220"/><stereo id="221"/><assign-mix id="222"/><assign-talkback-mix id="223"/></analogue>
  </outputs>
  <clocking><sample-rate id="300"><enum value="44100"/><enum value="48000"/><enum value="88200"/><enum value="96000"/><enum value="176400"/><enum value="192000"/><enum value="22050"/></sample-rate><locked id="301"/></clocking>
  <settings>
    <talkback><talkback-available id="404"/></talkback>
    <phantom-persistence id="405"/>
  </settings>
  <snapshot id="500"/>
  <save-snapshot id="501"/>
  <preset id="502"><enum value="Stereo"/><enum value="Surround"/></preset>
  <firmware><restore-factory id="605"/><needs-update id="606"/><firmware-progress id="607"/></firmware>
</device>)";

// Has no outputs, mixer, monitoring or settings, so it shows what the window leaves out when the
// device does not describe them.
const char* const kBareDescription = R"(<device id="3" model="Quindel QB" class="Quindel"><snapshot id="500"/>
  <save-snapshot id="501"/><inputs><analogue id="100" name="Analogue 1"/></inputs></device>)";

// The expected text is compared whole with what was sent, so the space before the closing slash
// counts. The devid 3 matches the device id in both descriptions.
std::string subscription(bool on)
{
    return std::string("<device-subscribe devid=\"3\" subscribe=\"") + (on ? "true" : "false") + "\" />";
}

// Members are destroyed in reverse order of declaration: the controller goes first, while the
// model, the message loop and the display it works with still exist. Keep the controller last and
// the display first.
struct DeviceWindow : ::testing::Test
{
    // The configuration directory is redirected into the test's temporary directory before the
    // controller exists, so settings of the user running the tests are neither read nor changed.
    // The directory member is declared before the model, so its path is ready here.
    explicit DeviceWindow(const char* description = kDescription) : model(description)
    {
        ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        // The fixture keeps its own pointer to the installed dialogs, through which a test queues
        // answers and reads what was asked.
        dialogs = std::make_shared<ScriptedDialogs>();
        DeviceDialogs::install(dialogs);
        controller = std::make_unique<DeviceController>(model.device);
        // No window lays the view out, so it gets its size here.
        controller->getDeviceView().setSize(1000, 700);
    }
    // The destructor body runs before the members are destroyed, so the scripted dialogs are
    // uninstalled first and do not stay in place for the next test.
    ~DeviceWindow() override { DeviceDialogs::install(nullptr); }

    // Only builds the name. Neither the file nor a directory inside the name is created, which the
    // failed write test relies on.
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }
    // Hands the command straight to the view, with no key press involved, and returns whether the
    // view handled it.
    bool perform(juce::CommandID command)
    {
        juce::ApplicationCommandTarget::InvocationInfo info(command);
        return controller->getDeviceView().perform(info);
    }
    DeviceController::DeviceMenuBarModel& menus() { return controller->getMenuBarModel(); }
    MenuView& topBar() { return controller->getMenuController().getMenuView(); }

    guitest::XvfbDisplay display{640, 480};
    // Being a member initialiser, the call runs after the display is started and before the
    // message loop and everything graphical is built. Moving this member would change that order.
    bool displayUsed = useDisplay(display);
    clienttest::MessageLoop loop;
    clienttest::LogCapture log{0xffffffffu};
    testsupport::TempDir dir{"device-window"};
    DescribedDevice model;
    std::shared_ptr<ScriptedDialogs> dialogs;
    std::unique_ptr<DeviceController> controller;
};

TEST_F(DeviceWindow, SubscribesForItsLifeAndOpensOnTheOutputPage)
{
    // One subscription and nothing else: constructing the controller must not write any item of
    // the device.
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{subscription(true)});
    EXPECT_EQ(controller->getSelectedPage(), 1);
    controller.reset();
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{subscription(false)});
    // These items are ones the window showed. A listener left behind by the destroyed controller
    // would be called here.
    model.applySet(setItem(500, "QUJD") + setItem(405, "true") + setItem(300, "48000"));
}

// Closing the window leaves nothing of it on a device that lives on: every
// control is back to the listeners the model keeps itself (the mixer follows
// the output sources), also those the controllers watched as they followed
// the model (the mix feeding the selected output, its strips).
TEST_F(DeviceWindow, ClosingTheWindowLeavesNoListenerOnTheDevice)
{
    // The fixture has already built a controller. It is destroyed before counting, so that the
    // baseline holds only the listeners present without a window.
    controller.reset();
    std::map<int, int> modelOwn;
    for (const auto& [id, control] : model.device->getControls())
        modelOwn[id] = control->listenerCount();
    controller = std::make_unique<DeviceController>(model.device);
    // Routes Mix 1 (id 50) to the first output and gives its three mixer inputs the sources 100,
    // 110 and 140, so that the controllers also attach to items they reach only by following the
    // model.
    model.applySet(setItem(205, "50") + setItem(31, "100") + setItem(35, "110") + setItem(38, "140") +
                   setItem(300, "48000"));
    // Guards the check below: if the window had not added listeners to these items, equal counts
    // after closing would prove nothing.
    for (int id : {1, 13, 31, 51, 59, 60, 205, 206, 300, 500, 606})
        EXPECT_GT(model.device->findControl(id)->listenerCount(), modelOwn[id]) << id;
    controller.reset();
    for (const auto& [id, control] : model.device->getControls())
        EXPECT_EQ(control->listenerCount(), modelOwn[id]) << id;
    // Moves the output to Mix 2 (id 62) and changes a meter and a gain of Mix 1, which would call
    // into the destroyed controllers if one were still listening.
    model.applySet(setItem(205, "62") + setItem(59, "-3") + setItem(51, "-6") + setItem(500, "QUJD"));
}

// Passes the other description through the default constructor that TEST_F needs; the rest of the
// fixture is unchanged.
struct BareDeviceWindow : DeviceWindow
{
    BareDeviceWindow() : DeviceWindow(kBareDescription) {}
};

TEST_F(BareDeviceWindow, WithoutOutputsOpensOnTheInputPageAndHasAnEmptyDeviceMenu)
{
    EXPECT_EQ(controller->getSelectedPage(), 0);
    // Index 2 is the place of Device among File, Edit, Device and Help. The menu can still be
    // asked for, it just has no items.
    EXPECT_EQ(menus().getMenuForIndex(2, "Device").getNumItems(), 0);
    EXPECT_FALSE(topBar().hasTalkButton());
    EXPECT_FALSE(topBar().hasSpeakerSelector());
}

TEST_F(DeviceWindow, SnapshotSaveWritesTheEchoedTextExactly)
{
    model.sent.take();
    // The scripted chooser will return this name when the save command asks for a file.
    dialogs->files.push_back(path("one.kvx"));
    ASSERT_TRUE(perform(DeviceView::SaveSnapshotCommand));
    // The command only opens the chooser. The save becomes pending once the loop has delivered the
    // chosen name.
    ASSERT_TRUE(loop.runUntil([&] { return controller->isSavePending(); }));
    // A save has two halves: setting item 501 asks for the snapshot, and its text comes back later
    // as a value of item 500.
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{setText(3, {{501, "true"}})});
    EXPECT_TRUE(log.contains("Snapshot requested"));

    model.applySet(setItem(500, "PHNuYXBzaG90Lz4="));
    EXPECT_FALSE(controller->isSavePending());
    // The file holds the item's text as it arrived, without conversion and without a line end
    // added.
    EXPECT_EQ(testsupport::readFile(path("one.kvx")), "PHNuYXBzaG90Lz4=");
    EXPECT_TRUE(log.contains("Snapshot written to file"));
    EXPECT_TRUE(dialogs->errors.empty());

    // The same snapshot again (nothing changed on the device) still arrives.
    controller->saveSnapshot(path("two.kvx"));
    // Item 500 already has this value, so the save completes only if an echo is passed on even
    // when it changes nothing.
    model.applySet(setItem(500, "PHNuYXBzaG90Lz4="));
    EXPECT_EQ(testsupport::readFile(path("two.kvx")), "PHNuYXBzaG90Lz4=");
}

TEST_F(DeviceWindow, SnapshotEchoesWithoutAPendingSaveOrWithEmptyTextWriteNothing)
{
    // With no save pending the text is only logged, since there is no file it belongs to.
    model.applySet(setItem(500, "QUJD")); // the echo of a load
    EXPECT_TRUE(log.contains("Snapshot received from server"));
    controller->saveSnapshot(path("a.kvx"));
    model.applySet(setItem(500, "")); // the server empties the item
    // An empty value does not complete the save. It stays pending and takes the next text that is
    // not empty.
    EXPECT_TRUE(controller->isSavePending());
    EXPECT_FALSE(std::filesystem::exists(path("a.kvx")));
    model.applySet(setItem(500, "QUJD"));
    EXPECT_EQ(testsupport::readFile(path("a.kvx")), "QUJD");
}

TEST_F(DeviceWindow, ANewSaveReplacesOneStillWaiting)
{
    // Both saves send their request, but only one file name is kept. The first echo therefore goes
    // to the newer name and ends the waiting altogether.
    controller->saveSnapshot(path("first.kvx"));
    controller->saveSnapshot(path("second.kvx"));
    EXPECT_EQ(model.sent.take().size(), 3u); // subscription and two requests
    model.applySet(setItem(500, "QUJD"));
    EXPECT_FALSE(std::filesystem::exists(path("first.kvx")));
    EXPECT_EQ(testsupport::readFile(path("second.kvx")), "QUJD");
    EXPECT_FALSE(controller->isSavePending());
}

TEST_F(DeviceWindow, ASaveWhoseSnapshotNeverComesTimesOutAndTheNextSaveWorks)
{
    // Shortens the wait before the save starts, so the test does not sit through the usual
    // timeout.
    controller->setSnapshotTimeout(100ms);
    controller->saveSnapshot(path("lost.kvx"));
    // The timeout is noticed while the message loop runs; no echo is applied in the meantime.
    ASSERT_TRUE(loop.runUntil([&] { return !controller->isSavePending(); }));
    ASSERT_EQ(dialogs->errors.size(), 1u);
    EXPECT_EQ(dialogs->errors[0].title, "Error saving snapshot");
    EXPECT_TRUE(log.contains(" -ERROR- Snapshot not received from server - not saving: " + path("lost.kvx")));
    model.applySet(setItem(500, "QUJD")); // too late: written nowhere
    EXPECT_FALSE(std::filesystem::exists(path("lost.kvx")));

    // The short timeout still applies here, but the echo follows directly without the loop running
    // in between.
    controller->saveSnapshot(path("next.kvx"));
    model.applySet(setItem(500, "QUJE"));
    EXPECT_EQ(testsupport::readFile(path("next.kvx")), "QUJE");
}

TEST_F(DeviceWindow, AFailedWriteIsShownAndTheNextSaveWorks)
{
    // The directory "missing" does not exist, which makes the write fail after the snapshot has
    // arrived.
    controller->saveSnapshot(path("missing/a.kvx"));
    model.applySet(setItem(500, "QUJD"));
    // A failed write ends the save just as a successful one does. Were it left pending, a later
    // echo would be written to the old name.
    EXPECT_FALSE(controller->isSavePending());
    ASSERT_EQ(dialogs->errors.size(), 1u);
    EXPECT_EQ(dialogs->errors[0].title, "Error saving snapshot");
    EXPECT_TRUE(log.contains(" -ERROR- Unable to write file: " + path("missing/a.kvx")));
    EXPECT_FALSE(log.contains("Snapshot written to file"));

    controller->saveSnapshot(path("b.kvx"));
    model.applySet(setItem(500, "QUJE"));
    EXPECT_EQ(testsupport::readFile(path("b.kvx")), "QUJE");
}

TEST_F(DeviceWindow, CancelledChoosersDoNothing)
{
    model.sent.take();
    // An empty name is how the scripted chooser reports that it was cancelled, one for the save
    // and one for the load.
    dialogs->files = {"", ""};
    perform(DeviceView::SaveSnapshotCommand);
    perform(DeviceView::LoadSnapshotCommand);
    ASSERT_TRUE(loop.runPosted()); // the scripted choosers' answers
    // Proves that both choosers were really opened; otherwise the empty results below would also
    // hold if the commands did nothing.
    EXPECT_EQ(dialogs->purposes.size(), 2u);
    EXPECT_TRUE(model.sent.take().empty());
    EXPECT_FALSE(controller->isSavePending());
    EXPECT_TRUE(dialogs->errors.empty());
}

TEST_F(DeviceWindow, LoadSendsASnapshotFileAndRefusesOthers)
{
    model.sent.take();
    testsupport::writeFile(path("good.kvx"), "PHNuYXBzaG90Lz4=");
    testsupport::writeFile(path("bad.kvx"), "<snapshot/>");
    // The names are handed out in this order, one for each load command below.
    dialogs->files = {path("good.kvx"), path("bad.kvx"), path("absent.kvx")};
    perform(DeviceView::LoadSnapshotCommand);
    ASSERT_TRUE(loop.runUntil([&] { return !model.sent.messages.empty(); }));
    // Loading sends the file's text unchanged as a set of item 500, the same item that delivers a
    // snapshot on saving.
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{setText(3, {{500, "PHNuYXBzaG90Lz4="}})});

    perform(DeviceView::LoadSnapshotCommand);
    // The refused file gives an error box with a title and an empty message, and nothing is sent
    // for it.
    ASSERT_TRUE(loop.runUntil([&] { return !dialogs->errors.empty(); }));
    EXPECT_EQ(dialogs->errors[0].title, "Error loading preset");
    EXPECT_EQ(dialogs->errors[0].message, "");

    perform(DeviceView::LoadSnapshotCommand); // a file that does not exist: no message
    ASSERT_TRUE(loop.runPosted());
    // Still the one error from the refused file before, so the absent file added none.
    EXPECT_EQ(dialogs->errors.size(), 1u);
    EXPECT_TRUE(model.sent.take().empty());
}

TEST_F(DeviceWindow, PageCommandsSwitchOnlyToAnotherPage)
{
    EXPECT_TRUE(perform(DeviceView::InputSettingsCommand));
    EXPECT_EQ(controller->getSelectedPage(), 0);
    // Choosing the page that is already shown still counts as handled, though the page stays the
    // same.
    EXPECT_TRUE(perform(DeviceView::InputSettingsCommand));
    EXPECT_EQ(controller->getSelectedPage(), 0);
    EXPECT_TRUE(perform(DeviceView::OutputRoutingCommand));
    EXPECT_EQ(controller->getSelectedPage(), 1);
    // A command id the view does not handle is reported as such, so that it can be passed on.
    EXPECT_FALSE(perform(0x2004));
}

TEST_F(DeviceWindow, TalkbackKeyTogglesFromTheModelValue)
{
    model.sent.take();
    // Not available (the talk button dimmed): the key does nothing either.
    perform(DeviceView::TalkbackCommand);
    EXPECT_TRUE(model.sent.take().empty());
    model.applySet(setItem(404, "true"));
    perform(DeviceView::TalkbackCommand);
    // The key sends the opposite of the talkback value in the model. Item 18 has not been set yet
    // and counts as off, so the first press asks for on.
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{setText(3, {{18, "true"}})});
    model.applySet(setItem(18, "true"));
    EXPECT_TRUE(topBar().getTalkButton().getToggleState());
    perform(DeviceView::TalkbackCommand);
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{setText(3, {{18, "false"}})});
}

// The server refuses a talkback set by answering with the value it keeps:
// the talk button shows that value again, and the next press, by key or by
// click, asks for talkback on once more instead of taking back the refused
// request.
TEST_F(DeviceWindow, APressAfterARefusedTalkbackAsksForItAgain)
{
    auto& talk = topBar().getTalkButton();
    // Both ways of pressing go through the same steps, so key and click cannot drift apart in what
    // they send.
    const std::vector<std::pair<const char*, std::function<void()>>> presses{
        {"key", [&] { perform(DeviceView::TalkbackCommand); }}, {"click", [&] { talk.triggerClick(); }}};
    model.applySet(setItem(404, "true"));
    model.sent.take();
    for (const auto& [way, press] : presses)
    {
        SCOPED_TRACE(way);
        press();
        // JUCE posts a triggered click as a message, so its set appears only once the loop runs.
        // The key's set is already there and the wait ends at once.
        ASSERT_TRUE(loop.runUntil([&] { return !model.sent.messages.empty(); }));
        EXPECT_EQ(model.sent.take(), std::vector<std::string>{setText(3, {{18, "true"}})});
        // The answer repeats the value held before the press. The button must be refreshed from it
        // even though the model's value has not changed.
        model.applySet(setItem(18, "false")); // refused
        EXPECT_FALSE(talk.getToggleState());
        press();
        ASSERT_TRUE(loop.runUntil([&] { return !model.sent.messages.empty(); }));
        // On again, not off: a press that inverted its own unanswered request would send false
        // here.
        EXPECT_EQ(model.sent.take(), std::vector<std::string>{setText(3, {{18, "true"}})});
        model.applySet(setItem(18, "true"));
        EXPECT_TRUE(talk.getToggleState());
        // Back to off for the next way.
        model.applySet(setItem(18, "false"));
        EXPECT_FALSE(talk.getToggleState());
    }
}

// Online Help that cannot reach a browser says so in the log.
TEST_F(DeviceWindow, OnlineHelpWithoutABrowserLogsWhy)
{
    std::vector<std::string> asked;
    // Replaces the launching of links while it is in scope: it records the link and returns false
    // for failure, so no browser is started.
    platform::ScopedUrlLauncher failing([&](const std::string& url) {
        asked.push_back(url);
        return false;
    });
    EXPECT_TRUE(perform(DeviceView::OnlineHelpCommand));
    ASSERT_EQ(asked.size(), 1u);
    // Exactly one line, which names the link that was asked for.
    EXPECT_EQ(log.count("Unable to open the online help link: " + asked.front()), 1u) << log.text();
}

// While the firmware window is open the device is not ready: the view shows
// nothing of it; the view comes back when the window closes (the update is
// no longer needed, or it ended).
TEST_F(DeviceWindow, TheViewShowsNothingOfTheDeviceWhileTheFirmwareWindowIsOpen)
{
    auto& view = controller->getDeviceView();
    EXPECT_TRUE(view.isReady());
    // Each pass closes the firmware window in a different way, and the second also shows that it
    // can open again after being closed.
    for (const auto& end : {setItem(606, "false"), setItem(607, "101")})
    {
        SCOPED_TRACE(end);
        // The progress is put back to 0 in the same set that asks for the update, so both passes
        // start from the same state.
        ASSERT_TRUE(model.applySet(setItem(607, "0") + setItem(606, "true")));
        EXPECT_TRUE(controller->firmwareWindowVisible());
        EXPECT_FALSE(view.isReady());
        ASSERT_TRUE(model.applySet(end));
        EXPECT_FALSE(controller->firmwareWindowVisible());
        EXPECT_TRUE(view.isReady());
    }
}

TEST_F(DeviceWindow, MenusAreBuiltFromTheDevice)
{
    EXPECT_EQ(menus().getMenuBarNames(), juce::StringArray({"File", "Edit", "Device", "Help"}));
    model.applySet(setItem(405, "true") + setItem(300, "96000"));
    auto device = menus().getMenuForIndex(2, "Device");
    // The second argument makes the iterator descend into submenus, so items are found at whatever
    // depth they sit. Entries with id 0, such as separators, are skipped below.
    juce::PopupMenu::MenuItemIterator items(device, true);
    std::vector<std::tuple<int, juce::String, bool>> seen;
    while (items.next())
        if (items.getItem().itemID != 0)
            seen.emplace_back(items.getItem().itemID, items.getItem().text, items.getItem().isTicked);
    // One item for the 48V setting and seven for the sample rates. Rates are numbered from 4 in
    // the order of the description: 96000 is at index 3, so its id is 4 + 3 = 7, and 22050 at
    // index 6 has id 10.
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[0], std::make_tuple(3, juce::String("Retain 48V"), true));
    EXPECT_EQ(seen[1], std::make_tuple(4, juce::String("44100"), false));
    EXPECT_EQ(seen[4], std::make_tuple(7, juce::String("96000"), true));
    EXPECT_EQ(seen[7], std::make_tuple(10, juce::String("22050"), false));
}

TEST_F(DeviceWindow, MenuItemsSendTheirSets)
{
    model.sent.take();
    // An empty list in sent means that choosing the item must send nothing.
    struct Case
    {
        int id;
        int menu;
        std::vector<std::string> sent;
    };
    // Ids have a meaning only within their menu. In File (0) presets count from 10, so 11 is index
    // 1, "Surround", and 12 would be index 2 of two presets. In Device (2) rates count from 4, so
    // 5 is index 1, 48000.
    const std::vector<Case> cases{
        {11, 0, {setText(3, {{502, "Surround"}})}},
        {12, 0, {}}, // no third preset
        {3, 2, {setText(3, {{405, "true"}})}},
        {5, 2, {setText(3, {{300, "48000"}})}},
        {10, 2, {}}, // the seventh rate is beyond the menu's six
        {1, 0, {}},  // clears meters only
        {4, 1, {}},  // an Edit id that is no command of its own
    };
    for (const auto& c : cases)
    {
        menus().menuItemSelected(c.id, c.menu);
        EXPECT_EQ(model.sent.take(), c.sent) << "item " << c.id << " of menu " << c.menu;
    }
    EXPECT_TRUE(log.contains("menuItemSelected: 11, 0"));
}

TEST_F(DeviceWindow, RestoreFactoryDefaultsAsksFirst)
{
    model.sent.take();
    // The first question is declined and the second accepted, so the same menu item is seen both
    // to hold back and to send.
    dialogs->answers = {false, true};
    menus().menuItemSelected(2, 0);
    // The question is recorded before its answer is delivered, so the loop runs once more before
    // the test looks for a message that must not be there.
    loop.runUntil([&] { return dialogs->questions.size() == 1; });
    ASSERT_TRUE(loop.runPosted()); // the scripted answer
    EXPECT_TRUE(model.sent.take().empty());
    menus().menuItemSelected(2, 0);
    ASSERT_TRUE(loop.runUntil([&] { return !model.sent.messages.empty(); }));
    // Only the accepted question leads to a set, and that set is a single item, 605.
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{setText(3, {{605, "true"}})});
    EXPECT_EQ(dialogs->questions[0].title, "Restore factory defaults");
    EXPECT_EQ(dialogs->questions[0].message, "Choosing this option will erase all settings on your device. Your device "
                                             "will reset when complete.");
}

TEST_F(DeviceWindow, TopBarFollowsTheModel)
{
    EXPECT_FALSE(topBar().isClockLocked());
    model.applySet(setItem(301, "true"));
    EXPECT_TRUE(topBar().isClockLocked());
    EXPECT_EQ(topBar().getSyncLabel().getTooltip(), "Device is locked to a valid clock source");
    model.applySet(setItem(301, "false"));
    EXPECT_EQ(topBar().getSyncLabel().getTooltip(), "Device isn't locked to a valid clock source");

    model.applySet(setItem(404, "false"));
    // JUCE stores a component's alpha in eight bits, so 0.25 reads back as 64/255, about 0.251.
    // The tolerance allows for that.
    EXPECT_NEAR(topBar().getTalkButton().getAlpha(), 0.25f, 0.01f);
    EXPECT_FALSE(topBar().getTalkButton().isEnabled());
    EXPECT_EQ(topBar().getTalkButton().getTooltip(), "Talkback is not available at 176.4kHz and 192kHz sample rates.");
    // Becoming available must undo all three signs: the dimming, the disabled state and the
    // tooltip giving the reason.
    model.applySet(setItem(404, "true"));
    EXPECT_NEAR(topBar().getTalkButton().getAlpha(), 1.0f, 0.01f);
    EXPECT_EQ(topBar().getTalkButton().getTooltip(), "");

    // Item 13 decides whether the selector can be used, while item 14, left alone here, holds
    // which speakers are chosen.
    model.applySet(setItem(13, "false"));
    EXPECT_FALSE(topBar().getSpeakerSelector().isEnabled());
    model.applySet(setItem(13, "true"));
    EXPECT_TRUE(topBar().getSpeakerSelector().isEnabled());
}

TEST_F(DeviceWindow, SpeakerChoiceSendsOnlyAChange)
{
    model.sent.take();
    auto& controllerOfBar = controller->getMenuController();
    // The alternative speakers are off in the model as it starts, so choosing the main ones is no
    // change.
    controllerOfBar.altSpeakersSelected(false);
    EXPECT_TRUE(model.sent.take().empty());
    controllerOfBar.altSpeakersSelected(true);
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{setText(3, {{14, "true"}})});
    model.applySet(setItem(14, "true"));
    // Once the echo has made the model agree, the same choice is no change either and must not be
    // sent again.
    controllerOfBar.altSpeakersSelected(true);
    EXPECT_TRUE(model.sent.take().empty());
}

TEST_F(DeviceWindow, TopBarLayout)
{
    auto& bar = topBar();
    bar.setSize(1000, 46);
    // The tabs are centred in the bar: (1000 - 328) / 2 = 336 across and (46 - 32) / 2 = 7 down.
    EXPECT_EQ(bar.getPageTabs().getBounds(), juce::Rectangle<int>(336, 7, 328, 32));
    // The controls left of the tabs form a row with gaps of 10: 95 + 48 + 10 = 153 for the
    // selector, and 153 + 116 + 10 = 279 for the talk button, which ends at 327, 9 before the
    // tabs.
    EXPECT_EQ(bar.getSettingsToggle().getBounds(), juce::Rectangle<int>(95, 7, 48, 32));
    EXPECT_EQ(bar.getSpeakerSelector().getBounds(), juce::Rectangle<int>(153, 7, 116, 32));
    EXPECT_EQ(bar.getTalkButton().getBounds(), juce::Rectangle<int>(279, 7, 48, 32));
    // Placed from the right edge: 862 + 128 = 990 leaves a margin of 10, and 3 + 40 + 3 fills the
    // height of 46.
    EXPECT_EQ(bar.getLogo().getBounds(), juce::Rectangle<int>(862, 3, 128, 40));
}

} // namespace

namespace {

// Out 1 is fed by Mix 1 (id 50); mixer inputs 30, 34, 37 carry sources
// 100, 110, 140, the second one stereo.
struct MixWindow : DeviceWindow
{
    MixWindow()
    {
        // Several items, among them 46, 47, 48 and 54, are left unset on purpose of the paste
        // test, which expects their defaults to be copied too. Output 2 takes input 100 directly
        // and has no mix.
        model.applySet(setItem(205, "50") + setItem(220, "100") + setItem(31, "100") + setItem(35, "110") +
                       setItem(36, "true") + setItem(38, "140") + setItem(51, "-6") + setItem(52, "-20") +
                       setItem(53, "true") + setItem(55, "-12") + setItem(56, "30") + setItem(58, "true") +
                       setItem(45, "0") + setItem(60, "true"));
        // Drops the subscription message, so each test on this fixture starts with nothing sent.
        model.sent.take();
    }
};

TEST_F(MixWindow, PasteBeforeAnyCopyDoesNothing)
{
    // With an output selected there is a target, so the paste sends nothing only because there is
    // no copy.
    ASSERT_TRUE(controller->selectedOutput());
    controller->pasteMix();
    EXPECT_TRUE(model.sent.take().empty());
}

TEST_F(MixWindow, PasteAppliesMatchingEntriesAndTheAssignInOneSet)
{
    perform(DeviceView::CopyMixCommand);
    ASSERT_TRUE(controller->getCopiedMix());
    EXPECT_TRUE(controller->getCopiedMix()->talkback);
    // One entry for each of the three mixer inputs, since each has a source.
    ASSERT_EQ(controller->getCopiedMix()->entries.size(), 3u);

    // The second mixer input changes its source since the copy: skipped.
    model.applySet(setItem(35, "150"));
    // Entries are matched by source. The copied entry for source 110 finds no input carrying it
    // any more, so ids 55 to 58 are missing from the set.
    perform(DeviceView::PasteMixCommand);
    // The order is part of the check: for each strip gain, pan, solo and mute, then the talkback
    // assignment. Values are sent even where the mix already holds them, as 51 at -6, and unset
    // items go out as "0" or "false". The copied talkback of the mix (item 60) becomes item 212,
    // the assignment of the selected output.
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{setText(3, {{51, "-6"},
                                                                     {52, "-20"},
                                                                     {54, "false"},
                                                                     {53, "true"},
                                                                     {45, "0"},
                                                                     {46, "0"},
                                                                     {48, "false"},
                                                                     {47, "false"},
                                                                     {212, "true"}})});
}

TEST_F(MixWindow, CopyFromAnOutputFedByAnInputKeepsThePreviousCopy)
{
    perform(DeviceView::CopyMixCommand);
    const auto copied = controller->getCopiedMix();
    ASSERT_TRUE(copied);
    // The selected output is now fed by input 100 instead of a mix, so there is nothing to copy
    // from.
    model.applySet(setItem(205, "100"));
    perform(DeviceView::CopyMixCommand);
    ASSERT_TRUE(controller->getCopiedMix());
    // A copy that finds no mix must leave the earlier entries as they were, not clear them.
    EXPECT_EQ(controller->getCopiedMix()->entries, copied->entries);
    perform(DeviceView::PasteMixCommand); // no mix to paste onto
    EXPECT_TRUE(model.sent.take().empty());
}

} // namespace
