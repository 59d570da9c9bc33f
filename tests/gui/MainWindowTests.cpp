// The program under an X server of the test's own: the no-hardware screen
// against the real server, the power screens of a bus-powered interface
// emulated behind it, the main window's commands through xdotool, one
// instance per system root, "-console" and OVERRIDE_TRACEMASK.

#include "client/model/AudioSystemModel.h"
#include "client/ui/foundation/CommandManager.h"
#include "client/ui/foundation/UiConstants.h"
#include "client/ui/screens/MainWindow.h"
#include "common/Framing.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/client/DescribedDevice.h"
#include "tests/client/FakeServer.h"
#include "tests/gui/support/GuiRig.h"
#include "tests/gui/support/JuceWindows.h"
#include "tests/support/Ports.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/RepeatingThread.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ServerRig.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>

using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kBackground = 0xff1c1c1c;

// A window manager interns the atoms of its protocols before any program
// starts; JUCE asks for the close request only when they exist already. The
// connection stays open for the rest of the test, as a window manager's
// would: an X server whose last client leaves resets and forgets its atoms.
void internWindowManagerAtoms(const std::string& displayName)
{
    static std::map<std::string, Display*> connections;
    Display*& x = connections[displayName];
    if (x != nullptr)
        return;
    x = XOpenDisplay(displayName.c_str());
    if (x == nullptr)
        return;
    for (const char* name :
         {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING", "WM_STATE", "WM_CHANGE_STATE",
          "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_FRAME_EXTENTS"})
        XInternAtom(x, name, False);
    XSync(x, False);
}

// The program in a system root, with a home and an XDG configuration
// folder inside it.
std::unique_ptr<testsupport::ChildProcess> startSonavir(const guitest::XvfbDisplay& display,
                                                        const std::filesystem::path& root,
                                                        std::vector<std::string> args = {},
                                                        std::map<std::string, std::string> environment = {})
{
    environment["KESTROVAN_SYSROOT"] = root.string();
    environment["HOME"] = root.string();
    environment["XDG_CONFIG_HOME"] = (root / "config").string();
    internWindowManagerAtoms(display.name());
    return display.start(testsupport::binDir() / "Sonavir", std::move(args), std::move(environment));
}

// The program, asking only `responder` for servers.
std::unique_ptr<testsupport::ChildProcess> startAsking(const clienttest::FakeResponder& responder,
                                                       const guitest::XvfbDisplay& display,
                                                       const std::filesystem::path& root,
                                                       std::vector<std::string> args = {},
                                                       std::map<std::string, std::string> environment = {})
{
    testsupport::setRegistryValue(root, testsupport::kProductKey, "DiscoveryPort", "dword",
                                  std::to_string(responder.port()));
    return startSonavir(display, root, std::move(args), std::move(environment));
}

std::string waitForMainWindow(const guitest::XvfbDisplay& display, testsupport::ChildProcess& program)
{
    std::optional<std::string> window;
    testsupport::waitUntil([&] { return (window = display.findWindow("^Sonavir$")).has_value() || !program.running(); },
                           30s);
    if (!window)
        throw std::runtime_error("no window; the program wrote:\n" + program.errors());
    return *window;
}

// How many pixels of a screenshot differ from the window's background (by
// more than 2 %).
int litPixels(const guitest::XvfbDisplay&, const std::filesystem::path& png)
{
    const auto picture = guitest::Picture::load(png);
    return picture ? picture->pixelsUnlike(kBackground, 5) : -1;
}

// Whether the program has painted the window: one it has not painted yet
// reads black. The screens of no hardware show the background at the
// window's left edge.
bool painted(const std::filesystem::path& png)
{
    return guitest::pixelAt(png, 2, 400) == kBackground;
}

// Whether a screenshot shows a device window: the top bar's selected page
// button, orange, where the no-hardware and power screens are background.
bool showsDeviceView(const std::filesystem::path& png)
{
    const auto pixel = guitest::pixelAt(png, 440, 46);
    if (!pixel)
        return false;
    const int red = (*pixel >> 16) & 0xff, green = (*pixel >> 8) & 0xff, blue = *pixel & 0xff;
    return red > 200 && green > 100 && green < 190 && blue < 80;
}

// The output page's tab in the top bar, and whether a screenshot shows it
// selected (green beside its text; the input page's, selected, is orange).
constexpr int kOutputTabX = 632;
constexpr int kOutputTabY = 46;
// The talk button in the top bar, of a device without speaker switching.
constexpr int kTalkX = 187;
constexpr int kTalkY = 46;

bool showsOutputPage(const std::filesystem::path& png)
{
    const auto pixel = guitest::pixelAt(png, kOutputTabX + 68, kOutputTabY);
    if (!pixel)
        return false;
    const int red = (*pixel >> 16) & 0xff, green = (*pixel >> 8) & 0xff, blue = *pixel & 0xff;
    return red < 80 && green > 200 && blue > 80 && blue < 180;
}

// Saves screenshots of the window until `check` accepts one.
// Fails with why the last screenshot could not be taken, if one could not.
::testing::AssertionResult screenshotUntil(const guitest::XvfbDisplay& display, const std::string& window,
                                           const std::string& name,
                                           const std::function<bool(const std::filesystem::path&)>& check,
                                           std::chrono::milliseconds timeout = 20s)
{
    const auto shot = guitest::screenshotPath(name);
    bool taken = false;
    if (testsupport::waitUntil([&] { return (taken = display.screenshot(window, shot)) && check(shot); }, timeout))
        return ::testing::AssertionSuccess();
    if (taken)
        return ::testing::AssertionFailure() << "the last screenshot (" << shot << ") did not show it";
    return ::testing::AssertionFailure() << "no screenshot: " << display.lastScreenshotError();
}

// What the window manager would send for the title bar's close button.
bool sendCloseRequest(const std::string& displayName, const std::string& window)
{
    Display* x = XOpenDisplay(displayName.c_str());
    if (x == nullptr)
        return false;
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(std::stoul(window));
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(x, event.xclient.window, False, NoEventMask, &event) != 0;
    XCloseDisplay(x);
    return sent;
}

// The program also pings the fixed second discovery port, where a server of
// someone else's on this machine may answer: tests that count on which
// server the program finds run in a network namespace of their own (the X
// server they start is inside it too).
#define ENTER_OWN_NETWORK_OR_SKIP()                                                                                    \
    do                                                                                                                 \
    {                                                                                                                  \
        std::string why;                                                                                               \
        if (!testsupport::enterOwnNetworkNamespace(why))                                                               \
            GTEST_SKIP() << "needs a network namespace of its own: " << why;                                           \
    } while (false)

// ---------------------------------------------------------------------------

TEST(MainWindowScreens, NoHardwareScreenFollowsTheServerAndEveryMessageIsTraced)
{
    ENTER_OWN_NETWORK_OR_SKIP();
    guitest::XvfbDisplay display;
    testsupport::ServerRig rig;
    auto program = startSonavir(display, rig.root(), {"-console"}, {{"OVERRIDE_TRACEMASK", "0x20000"}});
    const auto window = waitForMainWindow(display, *program);
    const auto geometry = display.geometry(window);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 1100);
    EXPECT_EQ(geometry->height, 810);

    // No server: "No Hardware Detected", the help button and the version.
    int detectedPixels = 0;
    ASSERT_TRUE(screenshotUntil(display, window, "no-hardware-detected", [&](const auto& shot) {
        return painted(shot) && (detectedPixels = litPixels(display, shot)) > 0;
    }));
    const auto detected = guitest::screenshotPath("no-hardware-detected");
    EXPECT_NE(guitest::pixelAt(detected, 25, 785).value_or(kBackground), kBackground); // help button
    EXPECT_NE(guitest::pixelAt(detected, 10, 10).value_or(0), 0u);

    // A server without interfaces: "No Hardware Connected".
    rig.startServer({});
    ASSERT_TRUE(program->waitForError("++++++++ Server to Client ++++++++", 30s)) << program->errors();
    ASSERT_TRUE(screenshotUntil(display, window, "no-hardware-connected", [&](const auto& shot) {
        const int lit = litPixels(display, shot);
        return painted(shot) && lit > 0 && lit != detectedPixels;
    })) << "the status text did not change";

    // OVERRIDE_TRACEMASK 0x20000 (no TraceMask.txt): both directions, whole.
    const auto traces = program->errors();
    EXPECT_NE(traces.find("-------- Client to Server --------\n<client-details"), std::string::npos) << traces;
    EXPECT_NE(traces.find("++++++++ Server to Client ++++++++\n<client-details"), std::string::npos) << traces;
    EXPECT_TRUE(program->waitForError("-------- Client to Server --------\n<keep-alive", 20s));
    // "-console": the debugger output, and no log files.
    const auto logFolder = rig.root() / "ProgramData" / "Kestrovan" / "Sonavir" / "Client";
    EXPECT_FALSE(std::filesystem::exists(logFolder / "Error.log"));
    EXPECT_FALSE(std::filesystem::exists(logFolder / "Trace.log"));
    EXPECT_TRUE(program->running());
}

// The server does not read a device's power mode after it mounted it, so a
// scripted server plays the bus-powered interface whose power comes and goes.
TEST(MainWindowScreens, ABusPoweredInterfaceWalksThroughThePowerScreens)
{
    ENTER_OWN_NETWORK_OR_SKIP();
    guitest::XvfbDisplay display;
    testsupport::TempDir root("sonavir-gui");
    clienttest::FakeServer server;
    clienttest::FakeResponder responder;
    responder.setAnnouncement("<server-announcement app=\"BRISANE-CONTROL\" version=\"4\" hostname=\"studio\" port=\"" +
                              std::to_string(server.port()) + "\"/>");

    auto program = startAsking(responder, display, root.path(), {"-console"}, {{"OVERRIDE_TRACEMASK", "0x60000"}});
    const auto window = waitForMainWindow(display, *program);
    auto peer = server.accept(30s);
    ASSERT_TRUE(peer) << program->errors();
    EXPECT_EQ(peer->nextNonKeepAlive().rfind("<client-details", 0), 0u);
    peer->send("<device-arrival><device id=\"1\" model=\"Quindel QA USB\"><state><power-mode id=\"700\"/></state>"
               "</device></device-arrival>");
    // Each change of the power mode waits for its own trace line (the same
    // mode comes twice) and returns the time it was sent: the program times
    // its screens from when it took the change, never before that.
    auto power = [&](int mode) {
        const std::string line = "Power: " + std::to_string(mode);
        const auto before = testsupport::occurrences(program->errors(), line);
        const auto sent = std::chrono::steady_clock::now();
        peer->send("<set devid=\"1\"><item id=\"700\" value=\"" + std::to_string(mode) + "\"/></set>");
        EXPECT_TRUE(
            testsupport::waitUntil([&] { return testsupport::occurrences(program->errors(), line) > before; }, 20s))
            << program->errors();
        return sent;
    };
    // The device window subscribes the device; the trace shows it sent.
    EXPECT_EQ(peer->nextNonKeepAlive(), "<device-subscribe devid=\"1\" subscribe=\"true\" />");
    EXPECT_TRUE(program->waitForError("-------- Client to Server --------\n<device-subscribe", 20s));
    power(1);
    // The device view, once it is drawn whole: two screenshots in a row
    // alike. Its lit pixels are what the view shows again later, give or
    // take what may legitimately change meanwhile (the sync light, a meter).
    int deviceViewPixels = 0;
    int previous = -1;
    ASSERT_TRUE(screenshotUntil(display, window, "power-device-view", [&](const auto& shot) {
        const int lit = showsDeviceView(shot) ? litPixels(display, shot) : -1;
        const bool settled = lit > 0 && lit == previous;
        previous = deviceViewPixels = lit;
        return settled;
    })) << "no device view";
    const auto deviceView = [&](const std::filesystem::path& shot, int lit) {
        return showsDeviceView(shot) && std::abs(lit - deviceViewPixels) <= deviceViewPixels / 50;
    };

    // Power lost: the no-hardware screen at once, the picture 2.5 s later.
    // The in-between screens last only seconds; a machine too loaded to take
    // a screenshot in that time misses them (the order of the screens is
    // checked without a display in MainControllerTest), so they are kept
    // when seen and noted when not.
    using ShotCheck = std::function<bool(const std::filesystem::path&, int)>;
    const auto screenIs = [&](const std::string& name, const ShotCheck& wanted, const ShotCheck& later) {
        bool seen = false;
        const auto shot = guitest::screenshotPath(name);
        testsupport::waitUntil(
            [&] {
                if (!display.screenshot(window, shot))
                    return false;
                const int lit = litPixels(display, shot);
                seen = wanted(shot, lit);
                return seen || later(shot, lit);
            },
            10s);
        if (!seen)
            std::cout << "note: the " << name << " screen passed before a screenshot was taken\n";
        return seen;
    };
    // The picture fills most of the window; a text screen lights a little of
    // it and has no top bar.
    const auto picture = [](const std::filesystem::path&, int lit) { return lit > 100000; };
    const auto text = [&](const std::filesystem::path& shot, int lit) {
        return lit > 0 && lit < 100000 && !showsDeviceView(shot);
    };
    const auto lost = power(0);
    screenIs("power-lost", text, picture);
    ASSERT_TRUE(screenshotUntil(display, window, "power-insufficient", [&](const auto& shot) {
        return picture(shot, litPixels(display, shot));
    })) << "no insufficient-power picture";
    EXPECT_GE(std::chrono::steady_clock::now() - lost, 2400ms);

    // Power back: "Restoring" for 5 s, then the device view again.
    const auto back = power(1);
    screenIs("power-restoring", text, deviceView);
    ASSERT_TRUE(screenshotUntil(display, window, "power-device-view-again",
                                [&](const auto& shot) { return deviceView(shot, litPixels(display, shot)); }))
        << "the device view did not come back as it was (" << deviceViewPixels << " lit pixels)";
    EXPECT_GE(std::chrono::steady_clock::now() - back, 4500ms);
}

TEST(MainWindowScreens, TheHelpButtonOpensTheSupportArticle)
{
    guitest::XvfbDisplay display;
    testsupport::TempDir root("sonavir-gui");
    // A stand-in browser launcher records the address it is given.
    const auto launcher = root.path() / "bin" / "xdg-open";
    std::filesystem::create_directories(launcher.parent_path());
    testsupport::writeFile(launcher, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n");
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    const std::string path = launcher.parent_path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");

    auto program = startSonavir(display, root.path(), {"-console"}, {{"OVERRIDE_TRACEMASK", "0x1"}, {"PATH", path}});
    waitForMainWindow(display, *program);
    ASSERT_TRUE(program->waitForError("pwd: ", 20s));
    const auto window = waitForMainWindow(display, *program);
    // The window is mapped before the screen is painted: the help button is
    // clicked once it shows, and again as a person would when a click came
    // before the button took clicks.
    ASSERT_TRUE(screenshotUntil(display, window, "help-button", [&](const auto& shot) {
        return painted(shot) && guitest::pixelAt(shot, 25, 785).value_or(kBackground) != kBackground;
    })) << "no help button";
    const auto args = launcher.parent_path() / "xdg-open.args";
    const auto opened = [&] { return std::filesystem::exists(args); };
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return opened() || (display.click(window, 25, 785) && testsupport::waitUntil(opened, 3s)); }, 30s));
    EXPECT_EQ(testsupport::readFile(args), std::string(UiConstants::kNoHardwareHelpUrl) + "\n");
}

// ---------------------------------------------------------------------------
// The main window's commands.

TEST(MainWindowCommands, CtrlQQuitsAndTheCloseRequestQuitsWithoutAQuestion)
{
    guitest::XvfbDisplay display;
    testsupport::TempDir root("sonavir-gui");
    for (const bool byKey : {true, false})
    {
        auto program = startSonavir(display, root.path(), {"-console"}, {{"OVERRIDE_TRACEMASK", "0x1"}});
        waitForMainWindow(display, *program);
        ASSERT_TRUE(program->waitForError("pwd: ", 20s)); // initialised
        // Events sent from now on are handled after the start-up has ended.
        const auto window = waitForMainWindow(display, *program);
        std::optional<int> status;
        if (byKey)
        {
            // Ctrl is pressed in the window and held as a person holds it,
            // until the program has ended: the toolkit may read the
            // keyboard's state anew when it handles the q, long after a
            // quick ctrl+q has been let go.
            ASSERT_TRUE(display.holdKey(window, "ctrl"));
            ASSERT_TRUE(display.key(window, "q"));
            status = program->wait(20s);
            EXPECT_TRUE(display.releaseKey("ctrl"));
        }
        else
        {
            // Under a heavily loaded machine a request can reach the window
            // before its protocols are set; a person would click again.
            for (int attempt = 0; attempt < 10 && !status; ++attempt)
            {
                ASSERT_TRUE(sendCloseRequest(display.name(), window));
                status = program->wait(2s);
            }
        }
        ASSERT_TRUE(status) << (byKey ? "ctrl+q" : "close") << " did not end the program; it wrote:\n"
                            << program->errors();
        EXPECT_EQ(*status, 0);
        EXPECT_FALSE(display.findWindow("^Sonavir$"));
    }
}

// A server announcement naming a port whose listener never answers (a
// wedged server, or another program with a full backlog): while the program
// waits for that connect, the window still sends what the user asks of the
// device it shows, and Ctrl+Q ends it without waiting the connect out.
TEST(MainWindowCommands, APortThatNeverAnswersLeavesTheWindowAnsweringAndQuitting)
{
    ENTER_OWN_NETWORK_OR_SKIP();
    guitest::XvfbDisplay display;
    testsupport::ServerRig rig;
    rig.startEmulator({testsupport::kQuindelQB.name});
    rig.startServer({});
    // The program asks a responder of the test's, which names the real
    // server, and later the wedged port too.
    clienttest::FakeResponder responder;
    responder.setAnnouncement("<server-announcement app=\"BRISANE-CONTROL\" version=\"4\" hostname=\"studio\" port=\"" +
                              std::to_string(rig.port()) + "\"/>");
    auto program = startAsking(responder, display, rig.root(), {"-console"},
                               {{"OVERRIDE_TRACEMASK", "0x5"}}); // life cycle, connections
    const auto window = waitForMainWindow(display, *program);
    ASSERT_TRUE(rig.waitForServerOutput("Device subscribe request for device", 1, 60s)) << program->errors();
    ASSERT_TRUE(program->waitForError("pwd: ", 20s));
    // The key waits for the device to be shown, as a person's would: until
    // the window has the device's values, talkback is not offered.
    ASSERT_TRUE(screenshotUntil(display, window, "wedged-port-device-view", [](const auto& shot) {
        return showsDeviceView(shot) || showsOutputPage(shot);
    })) << "no device view";

    clienttest::WedgedListener wedged;
    responder.sendToLastSender(clienttest::frame("<server-announcement app=\"BRISANE-CONTROL\" version=\"4\" "
                                                 "hostname=\"wedged\" port=\"" +
                                                 std::to_string(wedged.port()) + "\"/>"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return wedged.pendingConnects() == 1; }, 20s));

    // Ctrl+T asks the server to switch talkback on: it gets there while the
    // connect still waits (it would wait minutes for the kernel's retries,
    // and seven seconds for the program's own deadline).
    const auto sets = [&] {
        return testsupport::occurrences(rig.server().output(), "Client to Server --------\n<set");
    };
    const auto before = sets();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(display.key(window, "ctrl+t"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return sets() > before; }, 20s)) << program->errors();
    const auto answered = std::chrono::steady_clock::now() - asked;
    EXPECT_FALSE(program->errors().find("Failed to connect to wedged") != std::string::npos)
        << "the key was answered only once the connect had ended";

    // Ctrl+Q, ctrl held until the program has ended (as in the test above).
    ASSERT_EQ(wedged.pendingConnects(), 1u);
    ASSERT_TRUE(display.holdKey(window, "ctrl"));
    const auto quit = std::chrono::steady_clock::now();
    ASSERT_TRUE(display.key(window, "q"));
    const auto status = program->wait(20s);
    const auto ended = std::chrono::steady_clock::now() - quit;
    EXPECT_TRUE(display.releaseKey("ctrl"));
    ASSERT_TRUE(status) << "ctrl+q did not end the program";
    EXPECT_EQ(*status, 0);
    // The connect was given up, not waited out.
    EXPECT_NE(program->errors().find("Failed to connect to wedged: Operation canceled"), std::string::npos)
        << program->errors();
    std::printf("[ figures  ] talkback set at the server %.0f ms after ctrl+t; program ended %.0f ms after ctrl+q\n",
                std::chrono::duration<double, std::milli>(answered).count(),
                std::chrono::duration<double, std::milli>(ended).count());
}

std::string announcementOf(const std::string& host, std::uint16_t port)
{
    return "<server-announcement app=\"BRISANE-CONTROL\" version=\"4\" hostname=\"" + host + "\" port=\"" +
           std::to_string(port) + "\"/>";
}

// A second server the program found by discovery, next to the one whose
// device it shows, sends what no server sends: within a frame a server may
// send, a set of more elements than any server message holds and tags nested
// far deeper than any description; then, each on a connection of its own, a
// frame of one 16 MB nickname value, one of a set of 645,000 items and one
// of 2,000,000 nested tags. Each is refused with an error line (the large
// frames before a byte of them is read), the program stays under 128 MB and
// gives back what it took, and the window answers a click within a second.
TEST(MainWindowScreens, AHostileServerLeavesTheWindowSmallAndAnswering)
{
    ENTER_OWN_NETWORK_OR_SKIP();
    guitest::XvfbDisplay display;
    testsupport::TempDir root("sonavir-gui");
    clienttest::FakeServer studio;
    clienttest::FakeServer hostile;
    clienttest::FakeResponder responder;
    responder.setAnnouncement(announcementOf("studio", studio.port()));
    auto program = startAsking(responder, display, root.path(), {"-console"});
    const auto window = waitForMainWindow(display, *program);
    auto peer = studio.accept(30s);
    ASSERT_TRUE(peer) << program->errors();
    EXPECT_EQ(peer->nextNonKeepAlive().rfind("<client-details", 0), 0u);
    peer->send("<device-arrival><device id=\"1\" model=\"Quindel QA USB\"><nickname id=\"2\"/><state>"
               "<power-mode id=\"700\"/></state></device></device-arrival>");
    EXPECT_EQ(peer->nextNonKeepAlive(), "<device-subscribe devid=\"1\" subscribe=\"true\" />");
    peer->send("<set devid=\"1\"><item id=\"700\" value=\"1\"/></set>");
    ASSERT_TRUE(screenshotUntil(display, window, "hostile-server-before", [&](const auto& shot) {
        return showsDeviceView(shot) && !showsOutputPage(shot);
    })) << "no device view";
    const long before = program->statusKb("VmRSS");

    // The hostile server: found by an announcement of its own, again after
    // each connection it lost.
    auto connectHostile = [&] {
        responder.sendToLastSender(clienttest::frame(announcementOf("hostile", hostile.port())));
        auto connection = hostile.accept(30s);
        if (connection)
            connection->nextNonKeepAlive(); // the client details
        return connection;
    };
    auto attacker = connectHostile();
    ASSERT_TRUE(attacker) << program->errors();
    attacker->send("<device-arrival><device id=\"1\" model=\"Quindel QB\" protocol=\"USB\"><nickname id=\"2\"/>"
                   "</device></device-arrival>");
    const auto elements = AudioSystemModel::kMaxServerMessageElements + 1;
    attacker->send("<set devid=\"1\">" + clienttest::repeated("<item id=\"2\" value=\"\"/>", elements - 1) + "</set>");
    attacker->send(clienttest::repeated("<a>", 50000) + clienttest::repeated("</a>", 50000));
    EXPECT_TRUE(program->waitForError("Server message refused: elements nested deeper than 64", 30s))
        << program->errors();
    EXPECT_NE(program->errors().find("Server message refused: " + std::to_string(elements) + " elements"),
              std::string::npos);

    const std::string head = "<set devid=\"1\"><item id=\"2\" value=\"";
    const std::vector<std::string> frames{head + std::string(kMaxNetworkPayload - head.size() - 10, 'n') + "\"/></set>",
                                          "<set devid=\"1\">" +
                                              clienttest::repeated("<item id=\"2\" value=\"\"/>", 645000) + "</set>",
                                          clienttest::repeated("<a>", 2000000) + clienttest::repeated("</a>", 2000000)};
    const std::string refusal = "Frame too large from server hostile:";
    for (const auto& payload : frames)
    {
        if (!attacker)
            attacker = connectHostile();
        ASSERT_TRUE(attacker) << program->errors();
        const auto refused = testsupport::occurrences(program->errors(), refusal);
        attacker->send(payload);
        if (testsupport::waitUntil([&] { return testsupport::occurrences(program->errors(), refusal) > refused; }, 30s))
            attacker.reset(); // the program ended that connection
        else
            ADD_FAILURE() << "a frame of " << payload.size() << " bytes was taken";
    }

    // A click on the output page's tab is answered at once.
    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(display.click(window, kOutputTabX, kOutputTabY));
    ASSERT_TRUE(screenshotUntil(display, window, "hostile-server-after", showsOutputPage));
    const auto answered = std::chrono::steady_clock::now() - clicked;
    // (The window that parsed what a hostile server sent answered after a
    // minute and more.)
    EXPECT_LT(answered, testsupport::answeredWithin(1s));

    const long peak = program->statusKb("VmHWM");
    long kept = program->statusKb("VmRSS");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer's allocator keeps what is freed for a while, and its
    // shadow takes more.)
    EXPECT_LT(peak, 128 * 1024) << "kB at the peak";
    EXPECT_TRUE(testsupport::waitUntil([&] { return (kept = program->statusKb("VmRSS")) - before < 16 * 1024; }, 30s))
        << kept - before << " kB still held";
#endif
    std::printf("[ figures  ] resident %.1f MB before, %.1f MB after (peak %.1f MB); click answered in %.0f ms\n",
                static_cast<double>(before) / 1024.0, static_cast<double>(kept) / 1024.0,
                static_cast<double>(peak) / 1024.0, std::chrono::duration<double, std::milli>(answered).count());
    EXPECT_TRUE(program->running());
}

// A server found by discovery that sends value changes for its device as
// fast as TCP takes them. What waits for the window stays small (a newer
// value of a control replaces the one waiting), so the program stays under
// 128 MB; a click on the device it shows is sent within a second, whether
// that device is another server's or the flooding server's own; and once the
// flood ends the program goes quiet within seconds.
TEST(MainWindowScreens, AServerFloodingValuesLeavesTheWindowSmallAndAnswering)
{
    ENTER_OWN_NETWORK_OR_SKIP();
    guitest::XvfbDisplay display;
    testsupport::TempDir root("sonavir-gui");
    clienttest::FakeServer studio;
    clienttest::FakeServer flooding;
    clienttest::FakeResponder responder;
    responder.setAnnouncement(announcementOf("studio", studio.port()));
    auto program = startAsking(responder, display, root.path(), {"-console"});
    const auto window = waitForMainWindow(display, *program);

    // Each server describes a device with the talk button (available) and
    // eight inputs with their gains (ids 1001 to 1008).
    std::string inputs;
    for (int n = 1; n <= 8; ++n)
        inputs += "<analogue id=\"" + std::to_string(100 * n) + "\" name=\"Analogue " + std::to_string(n) +
                  "\"><gain id=\"" + std::to_string(1000 + n) + "\"/></analogue>";
    const std::string arrival = R"(<device-arrival><device id="3" model="Quindel QB" protocol="USB">
  <nickname id="1"/>
  <monitoring><hardware-controls><talkback id="18"/></hardware-controls></monitoring>
  <inputs>)" + inputs + R"(</inputs>
  <settings><talkback><talkback-available id="404"/></talkback></settings>
</device></device-arrival>)";
    const std::string values = R"(<set devid="3"><item id="18" value="false"/><item id="404" value="true"/></set>)";
    const std::string talkOn = clienttest::oneItemSet(3, 18, "true");
    const std::string subscribe = "<device-subscribe devid=\"3\" subscribe=\"true\" />";
    auto studioPeer = studio.accept(30s);
    ASSERT_TRUE(studioPeer) << program->errors();
    EXPECT_EQ(studioPeer->nextNonKeepAlive().rfind("<client-details", 0), 0u);
    studioPeer->send(arrival);
    studioPeer->send(values);
    EXPECT_EQ(studioPeer->nextNonKeepAlive(), subscribe);
    ASSERT_TRUE(screenshotUntil(display, window, "flooding-server-before", showsDeviceView)) << "no device view";

    responder.sendToLastSender(clienttest::frame(announcementOf("flooding", flooding.port())));
    auto floodPeer = flooding.accept(30s);
    ASSERT_TRUE(floodPeer) << program->errors();
    EXPECT_EQ(floodPeer->nextNonKeepAlive().rfind("<client-details", 0), 0u);
    floodPeer->send(arrival);
    floodPeer->send(values);

    // The flood: the device's input gains, ever changing.
    std::string chunk;
    for (int i = 0; i < 500; ++i)
    {
        std::string gains;
        for (int n = 1; n <= 8; ++n)
            gains += "<item id=\"" + std::to_string(1000 + n) + "\" value=\"" + std::to_string((i + n) % 60) + "\"/>";
        chunk += clienttest::frame("<set devid=\"3\">" + gains + "</set>");
    }
    std::atomic<std::size_t> flooded{0};
    testsupport::RepeatingThread flood([&] {
        floodPeer->sendRaw(chunk);
        flooded += chunk.size();
        return true;
    });
    // Well under way: as much as a quiet window takes in a few seconds.
    const auto underWay = [&](std::size_t bytes) {
        const auto from = flooded.load();
        return testsupport::waitUntil([&] { return flooded.load() - from >= bytes; }, 60s);
    };

    // The talk button in the top bar sends at once, to the server of the
    // device shown: first the studio's, then, once the studio's device has
    // gone, the flooding server's own.
    const auto clickTalk = [&](clienttest::FakePeer& peer, const std::string& shot) {
        const auto clicked = std::chrono::steady_clock::now();
        EXPECT_TRUE(display.click(window, kTalkX, kTalkY));
        std::string sent;
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return (sent = peer.nextNonKeepAlive(10ms)) == talkOn || !program->running(); }, 30s))
            << "the click was never sent";
        const auto answered = std::chrono::steady_clock::now() - clicked;
        EXPECT_TRUE(display.screenshot(window, guitest::screenshotPath(shot))) << display.lastScreenshotError();
        return answered;
    };
    ASSERT_TRUE(underWay(16u << 20)) << "the flood stalled";
    const auto toStudio = clickTalk(*studioPeer, "flooding-server-studio-clicked");

    studioPeer->send("<device-removal id=\"3\"/>");
    EXPECT_TRUE(testsupport::waitUntil([&] { return floodPeer->nextNonKeepAlive(10ms) == subscribe; }, 30s))
        << "the flooding server's device was not shown";
    // The click waits for the window to show that device, as a person's would.
    ASSERT_TRUE(screenshotUntil(display, window, "flooding-server-own-shown", showsDeviceView)) << "no device view";
    ASSERT_TRUE(underWay(16u << 20)) << "the flood stalled";
    const auto toFlooding = clickTalk(*floodPeer, "flooding-server-own-clicked");
    const auto clickBound = testsupport::answeredWithin(1s);
    EXPECT_LT(toStudio, clickBound);
    EXPECT_LT(toFlooding, clickBound);
    const long peak = program->statusKb("VmHWM");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer's allocator keeps what is freed for a while, and its
    // shadow takes more.)
    EXPECT_LT(peak, 128 * 1024) << "kB at the peak";
#endif

    // The flood ends: within seconds the program uses less than a tenth of
    // a processor. (A share of processor time is measured over time: half a
    // second of it at a time.)
    flood.stop();
    const auto ended = std::chrono::steady_clock::now();
    auto since = ended;
    auto used = program->cpuTime();
    double share = 1;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (now - since < 500ms)
                return false;
            const auto cpu = program->cpuTime();
            share = (cpu - used) / std::chrono::duration<double>(now - since);
            since = now;
            used = cpu;
            return share < 0.1;
        },
        10s))
        << "still " << share * 100 << " % of a processor";
    const auto quiet = std::chrono::steady_clock::now() - ended;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(quiet, 3s);
#endif
    EXPECT_TRUE(program->running());
    ASSERT_TRUE(screenshotUntil(display, window, "flooding-server-after", showsDeviceView));
    std::printf("[ figures  ] peak %.1f MB; clicks sent in %.0f ms (studio) and %.0f ms (flooding server); "
                "quiet %.1f s after the flood (%.0f MB sent)\n",
                static_cast<double>(peak) / 1024.0, std::chrono::duration<double, std::milli>(toStudio).count(),
                std::chrono::duration<double, std::milli>(toFlooding).count(),
                std::chrono::duration<double>(quiet).count(), static_cast<double>(flooded.load()) / (1 << 20));
}

// The window itself, in this process, on a display of the test's own: the
// limits a window manager enforces when the user resizes it.
TEST(MainWindowCommands, TheWindowKeepsWithinItsSizeLimits)
{
    guitest::XvfbDisplay display(2400, 2300);
    internWindowManagerAtoms(display.name());
    ::setenv("DISPLAY", display.name().c_str(), 1);
    guitest::ignoreXErrors();
    clienttest::MessageLoop loop;
    {
        MainWindow window;
        EXPECT_EQ(window.getName(), "Sonavir");
        EXPECT_EQ(window.getBackgroundColour(), juce::Colour(0xff1c1c1c));
        EXPECT_EQ(window.getWidth(), 1100);
        EXPECT_EQ(window.getHeight(), 810);
        EXPECT_TRUE(window.isUsingNativeTitleBar());
        EXPECT_TRUE(window.isResizable());
        const int flags = window.getDesktopWindowStyleFlags();
        EXPECT_NE(flags & juce::ComponentPeer::windowHasMinimiseButton, 0);
        EXPECT_NE(flags & juce::ComponentPeer::windowHasCloseButton, 0);
        EXPECT_EQ(flags & juce::ComponentPeer::windowHasMaximiseButton, 0);
        ASSERT_TRUE(loop.runUntil([&] { return display.findWindow("^Sonavir$").has_value(); }, 20s));

        struct Case
        {
            int width, height, expectedWidth, expectedHeight;
        };
        for (const auto& c : {Case{500, 400, 1100, 810}, Case{1300, 1000, 1300, 1000}, Case{3000, 3000, 2000, 2070}})
        {
            window.setBoundsConstrained({0, 0, c.width, c.height});
            EXPECT_EQ(window.getWidth(), c.expectedWidth) << c.width;
            EXPECT_EQ(window.getHeight(), c.expectedHeight) << c.height;
        }
        // The content a screen gets is not owned, and the window's size is kept.
        juce::Component screen;
        screen.setSize(200, 100);
        window.setScreen(MainContent::PoweringUp, &screen);
        window.showContent(MainContent::PoweringUp, nullptr, false);
        EXPECT_EQ(window.getContentComponent(), &screen);
        EXPECT_EQ(window.getHeight(), 2070);

        // The window manager reads the limits in the size hints, after every
        // move and resize the window made (each rewrites the hints).
        window.setBounds(40, 30, 1200, 900);
        const auto id = std::to_string(reinterpret_cast<std::uintptr_t>(window.getPeer()->getNativeHandle()));
        ASSERT_TRUE(guitest::catchUp(loop));
        // The window's first paint rewrites the hints with the size alone and
        // gives the limits back as it ends: the hints are read until they
        // hold the limits, with the window's loop running between reads.
        std::string hints;
        const auto limitsGiven = [&] {
            hints = display.run("xprop", {"-id", id, "WM_NORMAL_HINTS"}).output;
            return hints.find("program specified minimum size: 1100 by 810") != std::string::npos &&
                   hints.find("program specified maximum size: 2000 by 2070") != std::string::npos;
        };
        EXPECT_TRUE(loop.runUntil(limitsGiven, 20s)) << hints;

        // Made smaller than that all the same (as a window manager that
        // ignores the hints may), the window lays its content out at the
        // minimum: cut, never squeezed.
        window.setBounds(40, 30, 600, 400);
        EXPECT_EQ(window.getWidth(), 600);
        EXPECT_EQ(screen.getWidth(), 1100);
        EXPECT_EQ(screen.getHeight(), 810);
        window.clearContentComponent();
    }
    ::unsetenv("DISPLAY");
}

// ---------------------------------------------------------------------------
// Start-up.

TEST(Startup, ASecondStartInTheSameSystemRootEndsAndLeavesTheFirst)
{
    guitest::XvfbDisplay display;
    testsupport::TempDir root("sonavir-gui");
    auto first = startSonavir(display, root.path());
    waitForMainWindow(display, *first);

    auto second = startSonavir(display, root.path());
    const auto status = second->wait(20s);
    ASSERT_TRUE(status) << "the second instance kept running";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(first->running());
    const auto windows = display.run("xdotool", {"search", "--onlyvisible", "--name", "^Sonavir$"});
    EXPECT_EQ(testsupport::linesOf(windows.output).size(), 1u) << windows.output;

    // Another system root is another installation: it runs beside.
    testsupport::TempDir otherRoot("sonavir-gui");
    auto other = startSonavir(display, otherRoot.path());
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            const auto all = display.run("xdotool", {"search", "--onlyvisible", "--name", "^Sonavir$"});
            return testsupport::linesOf(all.output).size() == 2u;
        },
        30s));
    EXPECT_TRUE(other->running());
}

// The main window goes on screen once: no window of the program is mapped
// and then destroyed on the way, which on a desktop flashes up a window that
// goes again. The X server reports every top-level window mapped and
// destroyed, however short-lived.
TEST(Startup, TheMainWindowIsMappedOnceAndStays)
{
    guitest::XvfbDisplay display;
    Display* x = XOpenDisplay(display.name().c_str());
    ASSERT_NE(x, nullptr);
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
    XSync(x, False);
    testsupport::TempDir root("sonavir-gui");
    auto program = startSonavir(display, root.path());
    const auto window = waitForMainWindow(display, *program);

    XSync(x, False); // every event until now is queued
    std::vector<Window> mapped;
    std::vector<Window> mappedThenDestroyed;
    while (XPending(x) > 0)
    {
        XEvent event;
        XNextEvent(x, &event);
        if (event.type == MapNotify)
            mapped.push_back(event.xmap.window);
        else if (event.type == DestroyNotify &&
                 std::find(mapped.begin(), mapped.end(), event.xdestroywindow.window) != mapped.end())
            mappedThenDestroyed.push_back(event.xdestroywindow.window);
    }
    XCloseDisplay(x);
    EXPECT_TRUE(mappedThenDestroyed.empty()) << mappedThenDestroyed.size() << " window(s) mapped and destroyed again";
    EXPECT_EQ(std::count(mapped.begin(), mapped.end(), static_cast<Window>(std::stoul(window))), 1);
}

// scripts/run tells the user which window to look for; the program's window
// has that name.
TEST(Startup, TheWindowHasTheNameScriptsRunGivesIt)
{
    const auto script = testsupport::readFile(testsupport::sourceDir() / "scripts" / "run");
    const std::string marker = "(window \\\"";
    const auto at = script.find(marker);
    ASSERT_NE(at, std::string::npos) << "scripts/run names no window";
    const auto start = at + marker.size();
    const auto end = script.find("\\\"", start);
    ASSERT_NE(end, std::string::npos);
    const auto name = script.substr(start, end - start);

    guitest::XvfbDisplay display;
    testsupport::TempDir root("sonavir-gui");
    auto program = startSonavir(display, root.path());
    waitForMainWindow(display, *program);
    // The name as a pattern: every character taken literally.
    std::string pattern = "^";
    for (const char c : name)
        pattern +=
            std::isalnum(static_cast<unsigned char>(c)) || c == ' ' ? std::string(1, c) : "[" + std::string(1, c) + "]";
    EXPECT_TRUE(display.findWindow(pattern + "$")) << "no window named \"" << name << "\"";
}

TEST(Startup, OnlyTheExactConsoleOptionLogsToTheDebuggerOutput)
{
    guitest::XvfbDisplay display;
    struct Case
    {
        const char* argument;
        bool debugger;
    };
    for (const Case c : {Case{"-console", true}, Case{"-Console", false}, Case{"--console", false}})
    {
        testsupport::TempDir root("sonavir-gui");
        auto program = startSonavir(display, root.path(), {c.argument}, {{"OVERRIDE_TRACEMASK", "0x1"}});
        waitForMainWindow(display, *program);
        const auto logFolder = root.path() / "ProgramData" / "Kestrovan" / "Sonavir" / "Client";
        if (c.debugger)
        {
            EXPECT_TRUE(program->waitForError("pwd: ", 20s)) << c.argument;
            EXPECT_FALSE(std::filesystem::exists(logFolder / "Error.log")) << c.argument;
            EXPECT_FALSE(std::filesystem::exists(logFolder / "Trace.log")) << c.argument;
        }
        else
        {
            EXPECT_TRUE(testsupport::waitUntil(
                [&] {
                    return std::filesystem::exists(logFolder / "Trace.log") &&
                           testsupport::readFile(logFolder / "Trace.log").find("pwd: ") != std::string::npos;
                },
                20s))
                << c.argument;
            EXPECT_EQ(program->errors().find("pwd: "), std::string::npos) << c.argument;
        }
        program.reset();
    }
}

TEST(Startup, TheOverrideReplacesTheTraceMaskFile)
{
    guitest::XvfbDisplay display;
    testsupport::TempDir root("sonavir-gui");
    const auto settings = root.path() / "ProgramData" / "Kestrovan" / "Sonavir" / "Client";
    std::filesystem::create_directories(settings);
    testsupport::writeFile(settings / "TraceMask.txt", "0x1\n");
    // The file alone gives the mask.
    {
        auto program = startSonavir(display, root.path(), {"-console"});
        waitForMainWindow(display, *program);
        EXPECT_TRUE(program->waitForOutput("Tracing enabled, mask 0x00000001", 20s)) << program->errors();
        EXPECT_TRUE(program->waitForError("pwd: ", 20s));
    }
    // The variable, read as a number in base 0 (octal 02: discovery), replaces it.
    auto program = startSonavir(display, root.path(), {"-console"}, {{"OVERRIDE_TRACEMASK", "02"}});
    waitForMainWindow(display, *program);
    EXPECT_TRUE(program->waitForOutput("Tracing enabled, mask 0x00000002", 20s)) << program->errors();
    EXPECT_TRUE(program->waitForError("Pinging port: ", 20s));
    EXPECT_EQ(program->errors().find("pwd: "), std::string::npos);
}

} // namespace
