// The device window as a person uses it: the real main controller, main
// window and device window on an X server of the test's own, against the
// real server and emulated interfaces. Keys and clicks go through xdotool;
// the sets they send are read in the server's message trace, and the window
// follows the server's echoes. Screenshots go to build/screenshots.

#include "client/AudioSystemModel.h"
#include "client/Device.h"
#include "client/MainController.h"
#include "client/Outputs.h"
#include "client/ui/JuceViewFactory.h"
#include "client/ui/device/DeviceController.h"
#include "client/ui/device/InputSettingsController.h"
#include "client/ui/device/LineRefController.h"
#include "client/ui/device/OutputTab.h"
#include "client/ui/device/OutputTabController.h"
#include "client/ui/device/OutputTabsController.h"
#include "client/ui/device/SnapshotFile.h"
#include "common/Settings.h"
#include "platform/Socket.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/gui/device/DeviceTestSupport.h"
#include "tests/gui/device/ScriptedDialogs.h"
#include "tests/gui/support/GuiRig.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

using namespace std::chrono_literals;

namespace {

std::string fileNameOf(std::string model)
{
    for (auto& c : model)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '-';
    return model;
}

// The first component in `in` (itself included, depth first) that matches.
juce::Component* findComponent(juce::Component& in, const std::function<bool(juce::Component&)>& matches)
{
    if (matches(in))
        return &in;
    for (auto* child : in.getChildren())
        if (auto* found = findComponent(*child, matches))
            return found;
    return nullptr;
}

// The button of `in` that reads `text`.
juce::Component* findButton(juce::Component& in, const juce::String& text)
{
    return findComponent(in, [&](juce::Component& c) {
        auto* button = dynamic_cast<juce::Button*>(&c);
        return button && button->getButtonText() == text;
    });
}

class DeviceWindowOnScreen : public testsupport::EmulatorServerTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(devicetest::useDisplay(m_display));
        ::setenv("KESTROVAN_SYSROOT", root().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_files.path() / "config").c_str(), 1);
        DiscoveryPorts = {m_discoveryPort, 0};
        m_dialogs = std::make_shared<devicetest::ScriptedDialogs>();
        DeviceDialogs::install(m_dialogs);
        m_loop = std::make_unique<clienttest::MessageLoop>();
    }
    void TearDown() override
    {
        // A device window rebuilt mid-test means the client lost its device
        // (or its server): every later step then acted on another window.
        if (m_opened)
        {
            EXPECT_EQ(deviceController(), m_opened) << "the device window was rebuilt during the test";
        }
        m_controller.reset();
        m_model.reset();
        DeviceDialogs::install(nullptr);
        m_loop.reset();
        EmulatorServerTest::TearDown();
        DiscoveryPorts = {DefaultDiscoveryPorts[0], DefaultDiscoveryPorts[1]};
        ::unsetenv("KESTROVAN_SYSROOT");
    }

    // The program's window showing `model`; returns its X window id.
    std::string open(const char* model)
    {
        StartEmulator({model});
        useShippedKeepaliveTimeout();
        startListening();
        m_model = createAudioSystemModel();
        m_controller = std::make_unique<MainController>(m_model, m_views);
        EXPECT_TRUE(m_loop->runUntil([&] { return deviceController() != nullptr; }, 60s));
        if (!deviceController())
            return {};
        m_opened = deviceController();
        auto window = m_display.findWindow("Sonavir");
        EXPECT_TRUE(m_loop->runUntil([&] { return (window = m_display.findWindow("Sonavir")).has_value(); }));
        // The full bundle that answers the window's subscription has been
        // applied: keys and clicks then start from the device's values.
        EXPECT_TRUE(m_loop->runUntil(
            [&] {
                const auto text = m_log.text();
                const auto subscribed = text.find("-------- Client to Server --------\n<device-subscribe");
                return subscribed != std::string::npos &&
                       text.find("++++++++ Server to Client ++++++++\n<set devid=", subscribed) != std::string::npos;
            },
            60s));
        return window.value_or("");
    }
    DeviceController* deviceController() const
    {
        return m_controller ? dynamic_cast<DeviceController*>(m_controller->getDeviceController()) : nullptr;
    }
    // The top bar of the device window shown now, looked up at each use: the
    // window goes with its device, so a reference kept across the message
    // loop could outlive it.
    MenuView* menuBar() const
    {
        auto* controller = deviceController();
        return controller ? &controller->getMenuController().getMenuView() : nullptr;
    }
    int selectedPage() const
    {
        auto* controller = deviceController();
        return controller ? controller->getSelectedPage() : -1;
    }
    std::shared_ptr<Device> device() const { return m_controller->getCurrentDevice(); }

    // How often the server has received this item from a client so far.
    std::size_t received(int id, const std::string& value) const
    {
        const auto text = m_server->output();
        const std::string wanted = "<item id=\"" + std::to_string(id) + "\" value=\"" + value + "\"/>";
        std::size_t count = 0;
        for (auto at = text.find("-------- Client to Server"); at != std::string::npos;
             at = text.find("-------- Client to Server", at + 1))
        {
            const auto end = text.find("</set>", at);
            if (end != std::string::npos && text.substr(at, end - at).find(wanted) != std::string::npos)
                ++count;
        }
        return count;
    }
    bool waitReceived(int id, const std::string& value, std::size_t count = 1)
    {
        return m_loop->runUntil([&] { return received(id, value) >= count; });
    }
    // Paints pending changes, then saves the window.
    std::filesystem::path screenshot(const std::string& window, const std::string& name)
    {
        m_loop->runFor(400ms);
        const auto file = guitest::screenshotPath(name);
        EXPECT_TRUE(m_display.screenshot(window, file)) << name;
        return file;
    }
    // Clicks the middle of a component of the window (the menu bar lies
    // above the device view).
    bool click(const std::string& window, const juce::Component& component, int dx = 0)
    {
        const auto* top = component.getTopLevelComponent();
        const auto at = component.getScreenBounds().getCentre() - top->getScreenPosition();
        return m_display.click(window, at.x + dx, at.y);
    }
    void key(const std::string& window, const std::string& keys) { ASSERT_TRUE(m_display.key(window, keys)) << keys; }
    // The window-relative point of (x, y) in a component.
    static juce::Point<int> windowPoint(const juce::Component& component, int x, int y)
    {
        return component.localPointToGlobal(juce::Point<int>(x, y)) -
               component.getTopLevelComponent()->getScreenPosition();
    }
    // Moves the pointer there. xdotool's synchronous move waits for the
    // pointer to move, which it never does when it is there already.
    bool moveTo(const std::string& window, juce::Point<int> to)
    {
        if (to == m_pointer && !m_display.moveMouse(window, to.x + 1, to.y))
            return false;
        m_pointer = to;
        return m_display.moveMouse(window, to.x, to.y);
    }
    bool xdotool(const std::vector<std::string>& args) { return m_display.run("xdotool", args).ok(); }
    // Turns the mouse wheel over `component` (button 4 up, 5 down).
    bool wheel(const std::string& window, const juce::Component& component, juce::Point<int> at, bool down)
    {
        return moveTo(window, windowPoint(component, at.x, at.y)) && xdotool({"click", down ? "5" : "4"});
    }

    guitest::XvfbDisplay m_display{1280, 900};
    clienttest::LogCapture m_log{TraceXmlMessages};
    testsupport::TempDir m_files{"device-window-files"};
    std::shared_ptr<devicetest::ScriptedDialogs> m_dialogs;
    std::unique_ptr<clienttest::MessageLoop> m_loop;
    std::shared_ptr<AudioSystemModel> m_model;
    JuceViewFactory m_views;
    std::unique_ptr<MainController> m_controller;
    DeviceController* m_opened = nullptr; // the device window open() waited for
    juce::Point<int> m_pointer{-1, -1};
};

class EachReferenceModel : public DeviceWindowOnScreen,
                           public ::testing::WithParamInterface<testsupport::ReferenceModel>
{};

TEST_P(EachReferenceModel, ShowsBothPagesAndSwitchesByKey)
{
    const auto& model = GetParam();
    const auto window = open(model.name);
    ASSERT_FALSE(window.empty());
    auto* controller = deviceController();
    EXPECT_EQ(controller->getSelectedPage(), 1);
    EXPECT_FALSE(controller->firmwareWindowVisible());
    screenshot(window, "device-" + fileNameOf(model.name) + "-outputs");

    key(window, "i");
    ASSERT_TRUE(m_loop->runUntil([&] { return controller->getSelectedPage() == 0; }));
    screenshot(window, "device-" + fileNameOf(model.name) + "-inputs");

    key(window, "o");
    ASSERT_TRUE(m_loop->runUntil([&] { return controller->getSelectedPage() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Models, EachReferenceModel, ::testing::ValuesIn(testsupport::kReferenceModels),
                         [](const auto& info) {
                             auto name = fileNameOf(info.param.name);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST_F(DeviceWindowOnScreen, TalkbackKeyAndTopBarClicksSendTheirSetsAndFollowTheEchoes)
{
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    const auto& monitoring = device()->getMonitoring();
    ASSERT_TRUE(monitoring && monitoring->getTalkback());
    const int talkback = monitoring->getTalkback()->getId();
    ASSERT_TRUE(menuBar() && menuBar()->hasTalkButton());
    const auto talkOn = [&] { return menuBar() && menuBar()->getTalkButton().getToggleState(); };
    const auto talkOff = [&] { return menuBar() && !menuBar()->getTalkButton().getToggleState(); };

    key(window, "ctrl+t");
    ASSERT_TRUE(waitReceived(talkback, "true"));
    ASSERT_TRUE(m_loop->runUntil(talkOn));
    screenshot(window, "device-talkback-on");
    key(window, "ctrl+t");
    ASSERT_TRUE(waitReceived(talkback, "false"));
    ASSERT_TRUE(m_loop->runUntil(talkOff));

    // A short click on the talk button latches talkback on.
    ASSERT_TRUE(menuBar() && click(window, menuBar()->getTalkButton()));
    ASSERT_TRUE(waitReceived(talkback, "true", 2));
    ASSERT_TRUE(m_loop->runUntil(talkOn));
    ASSERT_TRUE(menuBar() && click(window, menuBar()->getTalkButton()));
    ASSERT_TRUE(waitReceived(talkback, "false", 2));

    // The page tab and the gear.
    ASSERT_TRUE(menuBar() && click(window, menuBar()->getPageTabs(), -menuBar()->getPageTabs().getWidth() / 4));
    ASSERT_TRUE(m_loop->runUntil([&] { return selectedPage() == 0; }));
    ASSERT_TRUE(menuBar() && click(window, menuBar()->getSettingsToggle()));
    ASSERT_TRUE(m_loop->runUntil([&] { return menuBar() && menuBar()->getSettingsToggle().getToggleState(); }));
    screenshot(window, "device-settings-open");
}

TEST_F(DeviceWindowOnScreen, SnapshotSavedAndLoadedThroughTheDialogs)
{
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    auto* controller = deviceController();
    const auto saved = (m_files.path() / "studio.kvx").string();
    m_dialogs->files.push_back(saved);
    key(window, "ctrl+s");
    ASSERT_TRUE(waitReceived(device()->getSaveSnapshot()->getId(), "true"));
    ASSERT_TRUE(m_loop->runUntil([&] { return std::filesystem::exists(saved) && !controller->isSavePending(); }));
    const auto text = testsupport::readFile(saved);
    EXPECT_TRUE(isSnapshotText(text)) << text.substr(0, 200);
    EXPECT_TRUE(m_dialogs->errors.empty());

    // Talkback on, then the snapshot (taken with it off) loaded back.
    const auto& talkback = device()->getMonitoring()->getTalkback();
    key(window, "ctrl+t");
    ASSERT_TRUE(m_loop->runUntil([&] { return talkback->getValue(); }));
    m_dialogs->files.push_back(saved);
    key(window, "ctrl+l");
    ASSERT_TRUE(waitReceived(device()->getSnapshot()->getId(), text));
    EXPECT_TRUE(m_dialogs->errors.empty());

    // A file that is no snapshot is refused before it reaches the server.
    const auto bad = (m_files.path() / "bad.kvx").string();
    testsupport::writeFile(bad, "<not a snapshot/>");
    m_dialogs->files.push_back(bad);
    key(window, "ctrl+l");
    ASSERT_TRUE(m_loop->runUntil([&] { return !m_dialogs->errors.empty(); }));
    EXPECT_EQ(m_dialogs->errors[0].title, "Error loading preset");
}

// The device window is rebuilt when the server describes the device again
// (another client of this host announced itself) and when the server
// restarts; the user stays where they were: the page, the settings page,
// the selected output and the scrolled input page.
TEST_F(DeviceWindowOnScreen, TheWindowKeepsItsPlaceWhenTheDeviceComesBack)
{
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    auto* controller = deviceController();
    ASSERT_EQ(controller->getSelectedPage(), 1);

    // The second tab from the top, by its selector.
    auto& tabs = controller->getOutputTabsController();
    const auto& first = tabs.getTabControllers().front()->getTab();
    key(window, "o");
    ASSERT_TRUE(m_display.click(window, windowPoint(first, first.getWidth() / 2, 0).x,
                                windowPoint(first, 0, first.getHeight() * 3 / 2).y));
    ASSERT_TRUE(m_loop->runUntil([&] { return tabs.getSelectedIndex() > 0; }));
    const int chosen = tabs.getSelectedIndex();

    // The input page, scrolled down by the wheel, and the settings page.
    key(window, "i");
    ASSERT_TRUE(m_loop->runUntil([&] { return controller->getSelectedPage() == 0; }));
    auto& viewport = controller->getInputSettingsController().getSettingsView().getViewport();
    for (int notch = 0; notch < 3; ++notch)
    {
        const int from = viewport.getViewPositionY();
        ASSERT_TRUE(wheel(window, controller->getInputSettingsController().getSettingsView(), {4, 60}, true));
        ASSERT_TRUE(m_loop->runUntil([&] { return viewport.getViewPositionY() > from; }));
    }
    ASSERT_TRUE(menuBar() && click(window, menuBar()->getSettingsToggle()));
    ASSERT_TRUE(m_loop->runUntil([&] { return controller->getDeviceView().isSettingsShown(); }));
    const auto place = controller->getPlace();
    screenshot(window, "device-place-before");

    // The device object shown before is held, so a new one is told from it.
    const auto rebuiltWhereItWas = [&](const char* what) {
        const auto before = device();
        EXPECT_TRUE(m_loop->runUntil([&] { return deviceController() && device() && device() != before; }, 60s))
            << what << ": the window was not rebuilt";
        m_opened = deviceController();
        if (!m_opened)
            return;
        // Laid out and drawn before the place is read.
        m_loop->runFor(400ms);
        EXPECT_EQ(m_opened->getSelectedPage(), 0) << what;
        EXPECT_TRUE(m_opened->getDeviceView().isSettingsShown()) << what;
        EXPECT_TRUE(menuBar() && menuBar()->getSettingsToggle().getToggleState()) << what;
        EXPECT_EQ(m_opened->getOutputTabsController().getSelectedIndex(), chosen) << what;
        EXPECT_EQ(m_opened->getPlace(), place) << what;
    };

    // Another client of this host: the server sends every client of the
    // host its devices again.
    testsupport::ProtocolClient other(tcpPort(*m_server));
    other.sendDetails(platform::hostName(), "another-client-key");
    rebuiltWhereItWas("arrived again");
    screenshot(window, "device-place-after-arrival");

    // The server restarts: the window shows the no-hardware screen, then the
    // device again.
    ASSERT_TRUE(stop(*m_server));
    m_server.reset();
    startListening();
    rebuiltWhereItWas("server restarted");
    screenshot(window, "device-place-after-restart");
}

// The program's own save dialog, as a person meets it: it opens in the
// folder of the last snapshot written, else in the documents folder, else in
// the home folder; never in the program's working folder.
TEST_F(DeviceWindowOnScreen, TheSaveDialogOpensWhereTheLastSnapshotWent)
{
    DeviceDialogs::install(nullptr);
    const auto home = m_files.path() / "home";
    const auto documents = home / "Documents";
    std::filesystem::create_directories(documents);
    const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.c_str(), 1);
    struct RestoreHome
    {
        std::string home;
        ~RestoreHome() { ::setenv("HOME", home.c_str(), 1); }
    } restoreHome{oldHome};

    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    auto* controller = deviceController();

    // The chooser the program shows now, and a component of it.
    const auto dialog = [] {
        return dynamic_cast<juce::FileChooserDialogBox*>(juce::Component::getCurrentlyModalComponent());
    };
    const auto browser = [&]() -> juce::FileBrowserComponent* {
        auto* box = dialog();
        return box ? dynamic_cast<juce::FileBrowserComponent*>(findComponent(
                         *box,
                         [](juce::Component& c) { return dynamic_cast<juce::FileBrowserComponent*>(&c) != nullptr; }))
                   : nullptr;
    };
    // Opens the save dialog by its key; the folder it shows.
    const auto openedIn = [&](const std::string& shot) -> std::string {
        key(window, "ctrl+s");
        EXPECT_TRUE(m_loop->runUntil([&] { return browser() != nullptr && dialog()->isShowing(); }));
        if (!browser())
            return {};
        const auto id = m_display.findWindow("^Where shall we save it for you[?]$");
        EXPECT_TRUE(id);
        if (id)
        {
            m_loop->runFor(400ms);
            EXPECT_TRUE(m_display.screenshot(*id, guitest::screenshotPath(shot)));
        }
        return browser()->getRoot().getFullPathName().toStdString();
    };
    const auto clickIn = [&](juce::Component& component) {
        const auto id = m_display.findWindow("^Where shall we save it for you[?]$");
        ASSERT_TRUE(id);
        const auto at = windowPoint(component, component.getWidth() / 2, component.getHeight() / 2);
        ASSERT_TRUE(m_display.click(*id, at.x, at.y));
    };
    const auto cancel = [&] {
        auto* box = dialog();
        ASSERT_NE(box, nullptr);
        auto* button = findButton(*box, "Cancel");
        ASSERT_NE(button, nullptr);
        clickIn(*button);
        ASSERT_TRUE(m_loop->runUntil([&] { return dialog() == nullptr; }));
    };

    // No snapshot yet: the documents folder.
    EXPECT_EQ(openedIn("save-dialog-documents"), documents.string());

    // A snapshot saved elsewhere, its path typed into the dialog.
    const auto studio = m_files.path() / "studio";
    std::filesystem::create_directories(studio);
    const auto saved = studio / "session.kvx";
    auto* name = dynamic_cast<juce::TextEditor*>(
        findComponent(*dialog(), [](juce::Component& c) { return dynamic_cast<juce::TextEditor*>(&c) != nullptr; }));
    ASSERT_NE(name, nullptr);
    clickIn(*name);
    ASSERT_TRUE(m_loop->runUntil([&] { return name->hasKeyboardFocus(false); }));
    const auto id = m_display.findWindow("^Where shall we save it for you[?]$");
    ASSERT_TRUE(id);
    ASSERT_TRUE(m_display.type(*id, saved.string()));
    ASSERT_TRUE(m_loop->runUntil([&] { return name->getText().toStdString() == saved.string(); }));
    auto* save = findButton(*dialog(), "Save");
    ASSERT_NE(save, nullptr);
    clickIn(*save);
    ASSERT_TRUE(m_loop->runUntil([&] { return std::filesystem::exists(saved) && !controller->isSavePending(); }));

    // The next save starts there; once that folder is gone, in the
    // documents folder again, and without one in the home folder.
    EXPECT_EQ(openedIn("save-dialog-last-snapshot"), studio.string());
    cancel();
    std::filesystem::remove_all(studio);
    EXPECT_EQ(openedIn("save-dialog-documents-again"), documents.string());
    cancel();
    std::filesystem::remove_all(documents);
    EXPECT_EQ(openedIn("save-dialog-home"), home.string());
    cancel();
}

// What a new user tries first: a fader moved in the window changes the level
// in the interface, here the emulated one as its control tool shows it.
TEST_F(DeviceWindowOnScreen, OutputFaderDraggedAndScrolledReachesTheEmulatedDevice)
{
    const auto* model = testsupport::kQuindelQB.name;
    const auto window = open(model);
    ASSERT_FALSE(window.empty());
    auto* controller = deviceController();
    ASSERT_EQ(controller->getSelectedPage(), 1);

    // An analogue output under no front-panel control (those follow their
    // group's knob) whose fader shows in the window. The device holds the
    // level of analogue output N as an attenuation byte (dB below full
    // level) at 0x00C0 + N.
    OutputTabController* chosen = nullptr;
    const auto* top = controller->getDeviceView().getTopLevelComponent();
    for (const auto& tab : controller->getOutputTabsController().getTabControllers())
    {
        const auto* output = tab->getOutput();
        auto& candidate = tab->getTab().getFader();
        if (output->getType() == OutputAnalogue && output->getGain() && !output->isHardwareControlled() &&
            candidate.isShowing() && candidate.isEnabled() &&
            top->getLocalBounds().contains(top->getLocalArea(&candidate, candidate.getLocalBounds())))
        {
            chosen = tab.get();
            break;
        }
    }
    ASSERT_NE(chosen, nullptr) << "no analogue output without front-panel control shows its fader";
    const std::uint32_t levelOffset = 0x00C0 + static_cast<std::uint32_t>(chosen->getOutput()->getNumber());
    const auto gain = chosen->getOutput()->getGain();
    auto& fader = chosen->getTab().getFader();
    const auto deviceLevel = [&] { return m_emulator->appSpace(model, levelOffset, 1); };
    const auto attenuation = [](float dB) { return std::vector<std::uint8_t>{static_cast<std::uint8_t>(-dB)}; };
    const float before = gain->getValue();
    ASSERT_EQ(deviceLevel(), attenuation(before));

    // Dragged down from its thumb: the set reaches the server, the server's
    // echo moves the model, and the device holds the new level.
    const int x = fader.getWidth() / 2;
    const int thumb = static_cast<int>(fader.getPositionOfValue(fader.getValue()));
    ASSERT_TRUE(moveTo(window, windowPoint(fader, x, thumb)));
    ASSERT_TRUE(xdotool({"mousedown", "1"}));
    ASSERT_TRUE(m_loop->runUntil([&] { return fader.isMouseButtonDown(); }));
    for (int step = 1; step <= 4; ++step)
    {
        const double at = fader.getValue();
        ASSERT_TRUE(moveTo(window, windowPoint(fader, x, thumb + 8 * step)));
        ASSERT_TRUE(m_loop->runUntil([&] { return fader.getValue() < at; })) << "step " << step;
    }
    ASSERT_TRUE(xdotool({"mouseup", "1"}));
    ASSERT_TRUE(m_loop->runUntil([&] { return !fader.isMouseButtonDown(); }));
    // The fader sends every position it passes; the last is where it stopped.
    const auto shownGain = [&] { return OutputTab::gainForPosition(-juce::roundToInt(fader.getValue())); };
    const float dragged = shownGain();
    ASSERT_LT(dragged, before);
    ASSERT_TRUE(m_loop->runUntil([&] { return gain->getValue() == dragged; })) << gain->getValue() << " " << dragged;
    char sent[64];
    std::snprintf(sent, sizeof sent, "%.17g", static_cast<double>(dragged));
    EXPECT_GE(received(gain->getId(), sent), 1u);
    EXPECT_TRUE(testsupport::waitUntil([&] { return deviceLevel() == attenuation(dragged); }, 20s))
        << "the device holds " << testsupport::hexOf(deviceLevel()) << ", the window sent " << dragged << " dB";
    EXPECT_TRUE(m_loop->runUntil([&] { return chosen->getTab().getLastGain() == dragged; }));
    screenshot(window, "device-fader-dragged");

    // Two notches of the wheel up: louder again, on the device too.
    for (int notch = 0; notch < 2; ++notch)
    {
        const double at = fader.getValue();
        ASSERT_TRUE(wheel(window, fader, {x, thumb}, false));
        ASSERT_TRUE(m_loop->runUntil([&] { return fader.getValue() > at; })) << "notch " << notch;
    }
    const float raised = shownGain();
    ASSERT_GT(raised, dragged);
    ASSERT_TRUE(m_loop->runUntil([&] { return gain->getValue() == raised; })) << gain->getValue() << " " << raised;
    EXPECT_TRUE(testsupport::waitUntil([&] { return deviceLevel() == attenuation(raised); }, 20s))
        << "the device holds " << testsupport::hexOf(deviceLevel()) << ", the window sent " << raised << " dB";
    EXPECT_TRUE(m_loop->runUntil([&] { return chosen->getTab().getLastGain() == raised; }));
    screenshot(window, "device-fader-raised");
}

// The input page of an interface with eight preamps and the line-level
// panel is taller than the window at its default size: the page scrolls, by
// the wheel, down to the panel's bottom row, which then works.
TEST_F(DeviceWindowOnScreen, InputPageScrollsToTheLineLevelPanel)
{
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    auto* controller = deviceController();
    key(window, "i");
    ASSERT_TRUE(m_loop->runUntil([&] { return controller->getSelectedPage() == 0; }));
    auto& page = controller->getInputSettingsController().getSettingsView();
    auto* lineRef = controller->getInputSettingsController().getLineRefController();
    ASSERT_NE(lineRef, nullptr);
    auto& panel = lineRef->getLineRefView();
    auto& viewport = page.getViewport();
    const auto* top = page.getTopLevelComponent();
    EXPECT_EQ(top->getWidth(), 1100) << "the window is not at its default size";
    ASSERT_GT(page.getContentHeight(), viewport.getViewHeight()) << "nothing to scroll";
    EXPECT_TRUE(viewport.getVerticalScrollBar().isVisible());
    screenshot(window, "device-quindel-qb-input-page-top");

    int channels = 0;
    while (panel.getChannelButton(channels))
        ++channels;
    ASSERT_GT(channels, 0);
    // The bottom row's left channel (the right column's channels have no
    // line output to pair with on this model, so their display stays put).
    auto& last = *panel.getChannelButton((channels + 1) / 2 - 1);
    const auto inView = [&](const juce::Component& c) {
        const auto area = viewport.getViewedComponent()->getLocalArea(&c, c.getLocalBounds());
        return area.getY() >= viewport.getViewPositionY() &&
               area.getBottom() <= viewport.getViewPositionY() + viewport.getViewHeight();
    };
    EXPECT_FALSE(inView(panel));

    // The wheel over the page, at its left edge (left of every control).
    for (int notch = 0; notch < 40 && !inView(panel); ++notch)
    {
        const int from = viewport.getViewPositionY();
        ASSERT_TRUE(wheel(window, page, {4, 60}, true));
        ASSERT_TRUE(m_loop->runUntil([&] { return viewport.getViewPositionY() != from || inView(panel); }));
    }
    ASSERT_TRUE(inView(panel)) << "scrolled to " << viewport.getViewPositionY();
    const auto shot = screenshot(window, "device-quindel-qb-input-page-line-level");
    // The panel's header band is where the page shows it.
    const auto band = windowPoint(panel, panel.getWidth() / 2, 12);
    EXPECT_EQ(guitest::pixelAt(shot, band.x, band.y), 0xff333333u);

    // That channel answers a click on "18 dBu" and follows the echoes.
    ASSERT_EQ(last.getSelectedText(), "24 dBu");
    const int segments = static_cast<int>(last.getOptions().size());
    const int x = (last.getWidth() - 58 * segments) / 2 + 58 + 29;
    ASSERT_TRUE(moveTo(window, windowPoint(last, x, last.getHeight() / 2)));
    ASSERT_TRUE(xdotool({"click", "1"}));
    EXPECT_TRUE(m_loop->runUntil([&] { return last.getSelectedText() == "18 dBu"; }));
    screenshot(window, "device-quindel-qb-input-page-line-level-18");
}

} // namespace
