// The device window against a server that stops reading, as a person meets
// it: a snapshot load fills what the kernels hold for the connection and
// more waits behind it, yet each click on Talk is shown at once; when the
// server has taken nothing for the send time-out, the connection ends with
// an error line and the window lets the device go.

#include "client/app/JuceViewFactory.h"
#include "client/app/MainController.h"
#include "client/model/AudioSystemModel.h"
#include "client/ui/device/DeviceController.h"
#include "client/ui/device/SnapshotFile.h"
#include "common/Settings.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/client/FakeServer.h"
#include "tests/gui/device/DeviceTestSupport.h"
#include "tests/gui/device/ScriptedDialogs.h"
#include "tests/gui/support/GuiRig.h"
#include "tests/gui/support/JuceWindows.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace std::chrono_literals;

namespace {

// A device with the talk button and snapshots, as a server describes it.
const char* const kArrival = R"(<device-arrival><device id="3" model="Quindel QB" class="Quindel" protocol="USB">
  <nickname id="1"/>
  <monitoring><hardware-controls><talkback id="18"/></hardware-controls></monitoring>
  <inputs><analogue id="100" name="Analogue 1"><gain id="103"/></analogue></inputs>
  <outputs><analogue name="Out 1"><source id="205"/></analogue></outputs>
  <settings><talkback><talkback-available id="404"/></talkback></settings>
  <snapshot id="500"/>
  <save-snapshot id="501"/>
</device></device-arrival>)";

// Counts the clicks a button has handled.
struct ClickCount : juce::Button::Listener
{
    void buttonClicked(juce::Button*) override { ++clicks; }
    int clicks = 0;
};

class WedgedServerWindow : public ::testing::Test
{
protected:
    WedgedServerWindow()
    {
        ::setenv("KESTROVAN_SYSROOT", m_files.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_files.path() / "config").c_str(), 1);
        DiscoveryPorts = {m_responder.port(), 0};
        m_responder.setAnnouncement("<server-announcement app=\"BRISANE-CONTROL\" version=\"4\" hostname=\"wedged\" "
                                    "port=\"" +
                                    std::to_string(m_server.port()) + "\"/>");
        DeviceDialogs::install(m_dialogs);
    }
    ~WedgedServerWindow() override
    {
        m_controller.reset();
        m_model.reset();
        DeviceDialogs::install(nullptr);
        DiscoveryPorts = {kDefaultDiscoveryPorts[0], kDefaultDiscoveryPorts[1]};
        ::unsetenv("KESTROVAN_SYSROOT");
    }

    DeviceController* deviceController() const
    {
        return m_controller ? dynamic_cast<DeviceController*>(m_controller->getDeviceController()) : nullptr;
    }
    // Looked up at each use: the window goes with its device.
    juce::TextButton* talkButton() const
    {
        auto* controller = deviceController();
        return controller ? &controller->getMenuController().getMenuView().getTalkButton() : nullptr;
    }
    // Points at the talk button's centre, through a pixel beside it:
    // xdotool's synchronous move waits for the pointer to move, which it
    // never does when it is there already.
    bool pointAtTalk(const std::string& window)
    {
        auto* talk = talkButton();
        if (!talk)
            return false;
        const auto at = talk->getScreenBounds().getCentre() - talk->getTopLevelComponent()->getScreenPosition();
        return m_display.moveMouse(window, at.x, at.y + 1) && m_display.moveMouse(window, at.x, at.y);
    }

    guitest::XvfbDisplay m_display{1280, 900};
    bool m_displayUsed = devicetest::useDisplay(m_display);
    testsupport::TempDir m_files{"wedged-server-window"};
    clienttest::LogCapture m_log;
    clienttest::FakeResponder m_responder;
    clienttest::NonReadingServer m_server;
    std::shared_ptr<devicetest::ScriptedDialogs> m_dialogs = std::make_shared<devicetest::ScriptedDialogs>();
    clienttest::MessageLoop m_loop;
    std::shared_ptr<AudioSystemModel> m_model;
    JuceViewFactory m_views;
    std::unique_ptr<MainController> m_controller;
};

} // namespace

TEST_F(WedgedServerWindow, EachClickIsShownAtOnceWhileTheServerReadsNothing)
{
    ASSERT_TRUE(m_displayUsed);
    m_model = createAudioSystemModel();
    m_controller = std::make_unique<MainController>(m_model, m_views);
    ASSERT_TRUE(m_server.accept()) << "the window did not connect";
    m_server.send(kArrival);
    m_server.send(R"(<set devid="3"><item id="18" value="false"/><item id="404" value="true"/></set>)");
    ASSERT_TRUE(
        m_loop.runUntil([&] { return talkButton() && talkButton()->isShowing() && talkButton()->isEnabled(); }, 30s))
        << "no device window with a talk button";
    std::optional<std::string> window;
    ASSERT_TRUE(m_loop.runUntil([&] { return (window = m_display.findWindow("^Sonavir$")).has_value(); }));

    // A snapshot of 1 MiB, loaded by ctrl+l from the file the dialog gives:
    // the server's buffers hold a few dozen kilobytes of it.
    const auto snapshot = (m_files.path() / "big.kvx").string();
    std::string text;
    while (text.size() < 1024 * 1024)
        text += "QUJD";
    ASSERT_TRUE(writeSnapshotFile(snapshot, text).ok);
    m_dialogs->files.push_back(snapshot);
    ASSERT_TRUE(m_display.key(*window, "ctrl+l"));
    ASSERT_TRUE(m_loop.runUntil([&] { return m_dialogs->files.empty(); })) << "the load dialog was not opened";
    ASSERT_TRUE(m_loop.runPosted()); // the chosen file is loaded

    // Each click on Talk is taken at once, and the window is free to show
    // it, though the load still waits to be sent and every set the clicks
    // send queues behind it. (The loop looks at the count between the
    // events it handles: a click whose set waited for the socket would be
    // seen only once the send had ended.)
    ClickCount count;
    ASSERT_TRUE(talkButton()) << "the device went during the load";
    talkButton()->addListener(&count);
    for (int click = 1; click <= 4; ++click)
    {
        ASSERT_TRUE(talkButton()) << "the device went before click " << click;
        const int handled = count.clicks;
        ASSERT_TRUE(pointAtTalk(*window));
        // The click is in the X server once xdotool has returned; from then
        // on the time is the window's.
        ASSERT_TRUE(m_display.run("xdotool", {"click", "1"}).ok());
        const auto clicked = std::chrono::steady_clock::now();
        ASSERT_TRUE(m_loop.runUntil([&] { return count.clicks > handled; }, 20s))
            << "click " << click << " was never taken";
        const auto shown = std::chrono::steady_clock::now() - clicked;
        EXPECT_LT(shown, testsupport::answeredWithin(200ms))
            << "click " << click << " taken after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(shown).count() << " ms";
    }
    ASSERT_TRUE(talkButton());
    talkButton()->removeListener(&count);
    ASSERT_TRUE(guitest::paintAtRest(m_loop));
    EXPECT_TRUE(m_display.screenshot(*window, guitest::screenshotPath("wedged-server-clicked")))
        << m_display.lastScreenshotError();
    EXPECT_LT(m_server.unread(), text.size()) << "the whole load reached the server: its buffers were not full";

    // Nothing taken for the send time-out: the connection ends, and the
    // window lets the device go.
    ASSERT_TRUE(m_loop.runUntil([&] { return deviceController() == nullptr; }, 30s)) << m_log.text();
    EXPECT_TRUE(
        m_log.contains("Server wedged:" + std::to_string(m_server.port()) + " read nothing for 7 s, disconnecting"))
        << m_log.text();
}
