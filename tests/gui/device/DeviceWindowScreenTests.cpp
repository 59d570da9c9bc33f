// The device window as a person uses it: the real main controller, main
// window and device window on an X server of the test's own, against the
// real server and emulated interfaces. Keys and clicks go through xdotool;
// the sets they send are read in the server's message trace, and the window
// follows the server's echoes. Screenshots go to build/screenshots.

#include "client/app/JuceViewFactory.h"
#include "client/app/MainController.h"
#include "client/model/AudioSystemModel.h"
#include "client/model/Device.h"
#include "client/model/DeviceSettings.h"
#include "client/model/Inputs.h"
#include "client/model/Mixer.h"
#include "client/model/Outputs.h"
#include "client/ui/device/ChannelStripController.h"
#include "client/ui/device/DeviceController.h"
#include "client/ui/device/InputController.h"
#include "client/ui/device/InputSettingsController.h"
#include "client/ui/device/LineRefController.h"
#include "client/ui/device/OutputTab.h"
#include "client/ui/device/OutputTabController.h"
#include "client/ui/device/OutputTabsController.h"
#include "client/ui/device/OutputTabsView.h"
#include "client/ui/device/SnapshotFile.h"
#include "client/ui/foundation/UiConstants.h"
#include "client/ui/foundation/UserSettings.h"
#include "client/ui/panels/DeviceSettingsController.h"
#include "client/ui/panels/DeviceSettingsView.h"
#include "client/ui/panels/GlobalSettingsController.h"
#include "client/ui/panels/TalkbackSettingsController.h"
#include "client/ui/screens/MainWindow.h"
#include "client/ui/widgets/MeterManager.h"
#include "common/Settings.h"
#include "platform/Socket.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/gui/device/DeviceTestSupport.h"
#include "tests/gui/device/InputPageChecks.h"
#include "tests/gui/device/ScriptedDialogs.h"
#include "tests/gui/support/GuiRig.h"
#include "tests/gui/support/JuceWindows.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/SubscribedClient.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <typeinfo>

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
        DiscoveryPorts = {kDefaultDiscoveryPorts[0], kDefaultDiscoveryPorts[1]};
        ::unsetenv("KESTROVAN_SYSROOT");
        if (m_oldHome)
            ::setenv("HOME", m_oldHome->c_str(), 1);
    }

    // The program's window showing `model` (with outdated firmware when
    // asked); returns its X window id.
    std::string open(const char* model, bool outdated = false)
    {
        if (!outdated)
            return open(std::vector<std::string>{model});
        StartEmulator({});
        emuctl({"plug", "outdated", model});
        return openWindow();
    }
    // The window with these interfaces plugged, in this order; it shows the
    // first.
    std::string open(const std::vector<std::string>& models)
    {
        StartEmulator(models);
        return openWindow();
    }
    std::string openWindow()
    {
        useShippedKeepaliveTimeout();
        m_port = startListening();
        m_model = createAudioSystemModel();
        m_controller = std::make_unique<MainController>(m_model, m_views);
        EXPECT_TRUE(m_loop->runUntil([&] { return deviceController() != nullptr; }, 60s))
            << "no device window; it looks for servers on port " << DiscoveryPorts[0] << "; "
            << testsupport::ServerRig::clientTrail(*m_server);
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
        if (window)
            waitForTheWindowManager(*window);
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
    // The window's menu bar (File, Edit, Device, Help), the device's menus;
    // nothing while no device window shows.
    juce::Component* windowMenuBar() const
    {
        auto* controller = deviceController();
        if (!controller)
            return nullptr;
        return findComponent(*controller->getDeviceView().getTopLevelComponent(),
                             [](juce::Component& c) { return dynamic_cast<juce::MenuBarComponent*>(&c) != nullptr; });
    }
    int selectedPage() const
    {
        auto* controller = deviceController();
        return controller ? controller->getSelectedPage() : -1;
    }
    std::shared_ptr<Device> device() const { return m_controller->getCurrentDevice(); }
    // The device of this model once the model holds it with its clock locked
    // (the values of a device not shown come with the server's first bundle).
    std::shared_ptr<Device> lockedInModel(const std::string& model)
    {
        std::shared_ptr<Device> found;
        m_loop->runUntil(
            [&] {
                for (const auto& [key, candidate] : m_model->getDevices().getDevices())
                    if (candidate->getModel() == model && candidate->getClocking() &&
                        candidate->getClocking()->getLocked()->getValue())
                        found = candidate;
                return found != nullptr;
            },
            60s);
        return found;
    }

    // Unplugs `shown`, the device the window shows; succeeds once the window
    // shows `next` and has the full bundle that answers its subscription.
    ::testing::AssertionResult movesToOnUnplug(const std::shared_ptr<Device>& next, const std::string& shown)
    {
        emuctl({"unplug", shown});
        m_opened = nullptr; // the window moves on
        if (!m_loop->runUntil([&] { return device() == next && deviceController(); }, 60s))
            return ::testing::AssertionFailure() << "the window did not move to " << next->getModel();
        m_opened = deviceController();
        const auto devid = std::to_string(next->getId());
        const bool answered = m_loop->runUntil([&] {
            const auto text = m_log.text();
            const auto subscribed = text.find("<device-subscribe devid=\"" + devid + "\" subscribe=\"true\"");
            return subscribed != std::string::npos &&
                   text.find("<set devid=\"" + devid + "\"", subscribed) != std::string::npos;
        });
        if (!answered || !guitest::catchUp(*m_loop))
            return ::testing::AssertionFailure() << "no full bundle for " << next->getModel();
        return ::testing::AssertionSuccess();
    }
    // How often the server has received this item from a client so far.
    std::size_t received(int id, const std::string& value) const
    {
        return receivedHolding("<item id=\"" + std::to_string(id) + "\" value=\"" + value + "\"/>");
    }
    // How many messages holding `wanted` the server has received from a
    // client so far.
    std::size_t receivedHolding(const std::string& wanted) const
    {
        const auto text = m_server->output();
        std::size_t count = 0;
        for (auto at = text.find("-------- Client to Server"); at != std::string::npos;
             at = text.find("-------- Client to Server", at + 1))
        {
            // The message ends at the first blank line.
            const auto end = text.find("\n\n", at);
            if (end != std::string::npos && text.substr(at, end - at).find(wanted) != std::string::npos)
                ++count;
        }
        return count;
    }
    bool waitReceived(int id, const std::string& value, std::size_t count = 1)
    {
        return m_loop->runUntil([&] { return received(id, value) >= count; });
    }
    // Once the panels have slid where they go, paints the windows as they
    // are, then saves the window (the whole screen, for an empty id).
    std::filesystem::path screenshot(const std::string& window, const std::string& name)
    {
        EXPECT_TRUE(guitest::paintAtRest(*m_loop)) << name;
        const auto file = guitest::screenshotPath(name);
        EXPECT_TRUE(m_display.screenshot(window, file)) << name << ": " << m_display.lastScreenshotError();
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

    // The levels of the device's outputs that `pick` chooses, by name.
    using Levels = std::vector<std::pair<std::string, float>>;
    Levels outputLevels(const std::function<bool(const Output&)>& pick) const
    {
        Levels levels;
        for (const auto& output : device()->getOutputs())
            if (output->getGain() && pick(*output))
                levels.emplace_back(output->getName(), output->getGain()->getValue());
        return levels;
    }
    // Each of those outputs still holds its level.
    void expectLevelsKept(const Levels& levels) const
    {
        for (const auto& [name, gain] : levels)
            for (const auto& output : device()->getOutputs())
                if (output->getName() == name)
                {
                    EXPECT_EQ(output->getGain()->getValue(), gain) << name;
                }
    }

    // Drags a fader down from its thumb in `steps` steps of 8 pixels, each
    // seen to lower it, and lets go.
    void dragFaderDown(const std::string& window, juce::Slider& fader, int steps)
    {
        const int x = fader.getWidth() / 2;
        const int thumb = static_cast<int>(fader.getPositionOfValue(fader.getValue()));
        ASSERT_TRUE(moveTo(window, windowPoint(fader, x, thumb)));
        ASSERT_TRUE(xdotool({"mousedown", "1"}));
        ASSERT_TRUE(m_loop->runUntil([&] { return fader.isMouseButtonDown(); }));
        for (int step = 1; step <= steps; ++step)
        {
            const double at = fader.getValue();
            ASSERT_TRUE(moveTo(window, windowPoint(fader, x, thumb + 8 * step)));
            ASSERT_TRUE(m_loop->runUntil([&] { return fader.getValue() < at; })) << "step " << step;
        }
        ASSERT_TRUE(xdotool({"mouseup", "1"}));
        ASSERT_TRUE(m_loop->runUntil([&] { return !fader.isMouseButtonDown(); }));
    }

    // An analogue output under no front-panel control (those follow their
    // group's knob) whose fader shows in the window.
    OutputTabController* unmonitoredAnalogueTab()
    {
        const auto* top = deviceController()->getDeviceView().getTopLevelComponent();
        for (const auto& tab : deviceController()->getOutputTabsController().getTabControllers())
        {
            const auto* output = tab->getOutput();
            auto& fader = tab->getTab().getFader();
            if (output->getType() == OutputAnalogue && output->getGain() && !output->isHardwareControlled() &&
                fader.isShowing() && fader.isEnabled() &&
                top->getLocalBounds().contains(top->getLocalArea(&fader, fader.getLocalBounds())))
                return tab.get();
        }
        return nullptr;
    }
    // The output tab of the output of this name.
    OutputTabController* outputTab(const std::string& name)
    {
        for (const auto& tab : deviceController()->getOutputTabsController().getTabControllers())
            if (tab->getOutput()->getName() == name)
                return tab.get();
        return nullptr;
    }
    // The text of a float as the window sends it.
    static std::string floatText(float value)
    {
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", static_cast<double>(value));
        return text;
    }

    // The program's own file dialogs, in a home folder of the test's own
    // with a documents folder (returned); HOME comes back at the end.
    std::filesystem::path useProgramDialogs()
    {
        DeviceDialogs::install(nullptr);
        const auto home = m_files.path() / "home";
        std::filesystem::create_directories(home / "Documents");
        if (!m_oldHome)
            m_oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", home.c_str(), 1);
        return home;
    }
    // Waits until the X server gives the keyboard to window `id`.
    bool waitForFocus(const std::string& id)
    {
        return m_loop->runUntil(
            [&] {
                const auto result = m_display.run("xdotool", {"getwindowfocus"});
                return result.ok() &&
                       std::strtoul(result.output.c_str(), nullptr, 0) == std::strtoul(id.c_str(), nullptr, 0);
            },
            10s);
    }
    // Under a window manager, a new window is the user's once the manager
    // has given it the keyboard. A click before that races the manager's own
    // activation of the window: its configure event, which JUCE takes for a
    // drag of the title bar, closes a menu the click has just opened.
    void waitForTheWindowManager(const std::string& id)
    {
        if (m_display.hasWindowManager())
        {
            EXPECT_TRUE(waitForFocus(id)) << "the window manager never gave window " << id << " the keyboard";
        }
    }
    // The file chooser the program shows now, and its browser.
    static juce::FileChooserDialogBox* fileDialog()
    {
        return dynamic_cast<juce::FileChooserDialogBox*>(juce::Component::getCurrentlyModalComponent());
    }
    static juce::FileBrowserComponent* fileBrowser()
    {
        auto* box = fileDialog();
        return box ? dynamic_cast<juce::FileBrowserComponent*>(findComponent(
                         *box,
                         [](juce::Component& c) { return dynamic_cast<juce::FileBrowserComponent*>(&c) != nullptr; }))
                   : nullptr;
    }
    // Opens a file chooser by its key; its X window once its folder is
    // listed (read on a thread of JUCE's).
    std::optional<std::string> openFileDialog(const std::string& window, const std::string& keys,
                                              const std::string& title)
    {
        key(window, keys);
        EXPECT_TRUE(m_loop->runUntil([&] { return fileBrowser() != nullptr && fileDialog()->isShowing(); })) << keys;
        if (!fileBrowser())
            return std::nullopt;
        EXPECT_TRUE(m_loop->runUntil(
            [&] { return !fileBrowser()->getDisplayComponent()->directoryContentsList.isStillLoading(); }));
        auto id = m_display.waitForWindow("^" + title + "$");
        EXPECT_TRUE(id) << title;
        if (id)
            waitForTheWindowManager(*id);
        return id;
    }
    // The text field of the file chooser open now.
    static juce::TextEditor* fileNameField()
    {
        auto* box = fileDialog();
        return box ? dynamic_cast<juce::TextEditor*>(findComponent(
                         *box, [](juce::Component& c) { return dynamic_cast<juce::TextEditor*>(&c) != nullptr; }))
                   : nullptr;
    }
    // Clicks the middle of a component of the window `id` (a dialog).
    bool clickIn(const std::string& id, juce::Component& component)
    {
        const auto at = windowPoint(component, component.getWidth() / 2, component.getHeight() / 2);
        return m_display.click(id, at.x, at.y);
    }
    // What a test that waited for a dialog in vain found instead: the modal
    // component on top, whether a chooser is open, and the files of `folder`.
    std::string whatIsOpen(const std::filesystem::path& folder) const
    {
        std::string text = "on top: ";
        if (auto* modal = juce::Component::getCurrentlyModalComponent())
            text += std::string(typeid(*modal).name()) + " \"" + modal->getName().toStdString() + "\"";
        else
            text += "nothing modal";
        text += fileDialog() ? "; a chooser is open" : "; no chooser is open";
        text += "; save pending: " + std::string(deviceController()->isSavePending() ? "yes" : "no");
        text += "; in " + folder.string() + ":";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            text += " " + entry.path().filename().string() + " (" +
                    std::to_string(entry.is_regular_file() ? entry.file_size() : 0) + " bytes)";
        return text;
    }
    // Types a name into the save dialog `id` shows and clicks Save.
    void saveAs(const std::string& id, const std::string& name)
    {
        auto* box = fileDialog();
        ASSERT_NE(box, nullptr);
        auto* field = fileNameField();
        ASSERT_NE(field, nullptr);
        ASSERT_TRUE(clickIn(id, *field));
        ASSERT_TRUE(m_loop->runUntil([&] { return field->hasKeyboardFocus(false); }));
        ASSERT_TRUE(xdotool({"key", "ctrl+a"}));
        ASSERT_TRUE(m_display.type(id, name));
        auto* save = findButton(*box, "Save");
        ASSERT_NE(save, nullptr);
        // The field tells the chooser of its text by a posted message, which
        // enables Save; a click, read from the X connection, can overtake it
        // and land on a disabled button.
        ASSERT_TRUE(m_loop->runUntil([&] { return field->getText().toStdString() == name && save->isEnabled(); }))
            << "the field holds \"" << field->getText() << "\", Save " << (save->isEnabled() ? "enabled" : "disabled");
        ASSERT_TRUE(clickIn(id, *save));
    }

    // Saves a snapshot through the program's save chooser under the name
    // `typed` in `documents`: the file is that name with ".kvx" and holds the
    // snapshot, nothing is saved under the name as typed, and the load
    // chooser lists the file alone (screenshot `shot`).
    void savedAndListed(const std::string& window, const std::filesystem::path& documents, const std::string& typed,
                        const std::string& shot)
    {
        auto* controller = deviceController();
        const auto saved = documents / (typed + ".kvx");
        auto id = openFileDialog(window, "ctrl+s", "Where shall we save it for you[?]");
        ASSERT_TRUE(id);
        ASSERT_NO_FATAL_FAILURE(saveAs(*id, typed));
        ASSERT_TRUE(m_loop->runUntil([&] { return std::filesystem::exists(saved) && !controller->isSavePending(); }))
            << "not saved as " << saved;
        EXPECT_FALSE(std::filesystem::exists(documents / typed));
        EXPECT_TRUE(isSnapshotText(testsupport::readFile(saved)));

        id = openFileDialog(window, "ctrl+l", "Choose session file");
        ASSERT_TRUE(id);
        const auto& list = fileBrowser()->getDisplayComponent()->directoryContentsList;
        std::vector<std::string> listed;
        for (int i = 0; i < list.getNumFiles(); ++i)
            listed.push_back(list.getFile(i).getFileName().toStdString());
        EXPECT_EQ(listed, std::vector<std::string>{saved.filename().string()});
        ASSERT_TRUE(guitest::paintNow(*m_loop));
        EXPECT_TRUE(m_display.screenshot(*id, guitest::screenshotPath(shot))) << m_display.lastScreenshotError();
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        ASSERT_TRUE(m_loop->runUntil([&] { return fileDialog() == nullptr; }));
    }

    guitest::XvfbDisplay m_display{1280, 900};
    std::uint16_t m_port = 0; // the server's
    std::optional<std::string> m_oldHome;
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

// The sync lamp shows the lock state of the device the window shows, at
// every moment: also when the window moves to another interface because the
// one it showed was unplugged, and the new one's values are those the model
// already holds.
TEST_F(DeviceWindowOnScreen, SyncLampShowsTheShownDevicesLockAfterAnUnplug)
{
    const auto window = open({testsupport::kQuindelQB.name, "Quindel QD"});
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(device()->getModel(), testsupport::kQuindelQB.name);
    const auto lampAgrees = [&] {
        auto* bar = menuBar();
        const auto& clocking = device() ? device()->getClocking() : nullptr;
        return bar && clocking && clocking->getLocked() && bar->isClockLocked() == clocking->getLocked()->getValue();
    };
    // The lamp's colour in the window: the centre of its disc.
    const auto lampColour = [&](const std::string& name) -> std::uint32_t {
        const auto shot = screenshot(window, name);
        const auto at = windowPoint(*menuBar(), 22, 23);
        return guitest::pixelAt(shot, at.x, at.y).value_or(0);
    };
    constexpr std::uint32_t kGreen = 0xff03fd81, kRed = 0xffd0021b;
    ASSERT_TRUE(m_loop->runUntil([&] { return device()->getClocking()->getLocked()->getValue() && lampAgrees(); }));
    EXPECT_EQ(lampColour("sync-lamp-quindel-qb"), kGreen);

    // The other interface's values reach this client while it shows QB.
    const auto other = lockedInModel("Quindel QD");
    ASSERT_TRUE(other) << "Quindel QD never showed as locked in the model";

    emuctl({"unplug", testsupport::kQuindelQB.name});
    m_opened = nullptr; // the window moves to the other device
    // From the moment the window shows QD the lamp shows its lock.
    bool agreed = true;
    ASSERT_TRUE(m_loop->runUntil(
        [&] {
            if (device() != other || !deviceController())
                return false;
            agreed = agreed && lampAgrees();
            return true;
        },
        60s))
        << "the window did not move to Quindel QD";
    m_opened = deviceController();
    EXPECT_TRUE(agreed) << "the lamp showed QD's lock wrongly as the window moved to it";
    ASSERT_TRUE(guitest::catchUp(*m_loop));
    EXPECT_TRUE(lampAgrees());
    EXPECT_TRUE(menuBar()->isClockLocked());
    EXPECT_EQ(menuBar()->getSyncLabel().getTooltip(), "Device is locked to a valid clock source");
    EXPECT_EQ(lampColour("sync-lamp-after-unplug-quindel-qd"), kGreen);

    // And it follows QD's lock from there.
    emuctl({"lock", "Quindel QD", "0"});
    ASSERT_TRUE(m_loop->runUntil([&] { return !other->getClocking()->getLocked()->getValue(); }, 20s));
    EXPECT_TRUE(lampAgrees());
    EXPECT_EQ(lampColour("sync-lamp-quindel-qd-unlocked"), kRed);
    emuctl({"lock", "Quindel QD", "1"});
    ASSERT_TRUE(m_loop->runUntil([&] { return other->getClocking()->getLocked()->getValue(); }, 20s));
    EXPECT_TRUE(lampAgrees());
}

// A device not shown hears no changes, and the full bundle that answers the
// window's subscription leaves "locked" out while the clock is not locked:
// Quindel QA loses its lock while the window shows QB; when QB goes, the
// lamp and the settings panel show QA as not locked.
TEST_F(DeviceWindowOnScreen, ClockLockLostWhileHiddenShowsOnceTheDeviceIsShown)
{
    const auto window = open({testsupport::kQuindelQB.name, "Quindel QA"});
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(device()->getModel(), testsupport::kQuindelQB.name);
    const auto qa = lockedInModel("Quindel QA");
    ASSERT_TRUE(qa) << "Quindel QA never showed as locked in the model";
    const auto devid = std::to_string(qa->getId());
    const auto locked = std::to_string(qa->getClocking()->getLocked()->getId());

    // QA loses its lock; a client of the test's own, subscribed to it, sees
    // the server take it.
    testsupport::SubscribedClient watcher(m_port, "lock-watcher");
    watcher.protocol().keepAlive(); // the shipped time-out: it stays through the steps below
    ASSERT_FALSE(watcher.Arrival().empty());
    watcher.Subscribe(devid);
    ASSERT_TRUE(watcher.Sees(locked, "true"));
    emuctl({"lock", "Quindel QA", "0"});
    ASSERT_TRUE(watcher.Sees(locked, "false"));
    EXPECT_TRUE(qa->getClocking()->getLocked()->getValue()) << "the hidden device heard the change";

    ASSERT_TRUE(movesToOnUnplug(qa, testsupport::kQuindelQB.name));
    auto& panel = deviceController()->getGlobalSettingsController().getDeviceSettingsController()->getSettingsView();
    EXPECT_FALSE(qa->getClocking()->getLocked()->getValue());
    EXPECT_FALSE(menuBar()->isClockLocked());
    EXPECT_EQ(menuBar()->getSyncLabel().getTooltip(), "Device isn't locked to a valid clock source");
    EXPECT_EQ(panel.getLockStateLabel().getText(), "Not locked");
    ASSERT_TRUE(click(window, menuBar()->getSettingsToggle()));
    ASSERT_TRUE(m_loop->runUntil([&] { return deviceController()->getDeviceView().isSettingsShown(); }));
    const auto shot = screenshot(window, "sync-lamp-quindel-qa-lock-lost-while-hidden");
    const auto lamp = windowPoint(*menuBar(), 22, 23);
    EXPECT_EQ(guitest::pixelAt(shot, lamp.x, lamp.y).value_or(0), 0xffd0021bu) << "the lamp is not red";

    // And the lock, when it comes back, shows as ever.
    emuctl({"lock", "Quindel QA", "1"});
    ASSERT_TRUE(m_loop->runUntil([&] { return qa->getClocking()->getLocked()->getValue(); }, 20s));
    EXPECT_TRUE(menuBar()->isClockLocked());
    EXPECT_EQ(panel.getLockStateLabel().getText(), "Locked");
}

// What a device held when the window connected and gave up while it was
// not shown (the monitor's DIM and MUTE switched off on the front panel)
// shows as given up once the window shows it: the full bundle leaves both
// out while they are off.
TEST_F(DeviceWindowOnScreen, SwitchesTurnedOffWhileHiddenShowOffOnceTheDeviceIsShown)
{
    StartEmulator({testsupport::kQuindelQB.name, "Quindel QA"});
    for (const char* which : {"dim", "mute"})
        emuctl({"press", "Quindel QA", "0", which});
    const auto window = openWindow();
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(device()->getModel(), testsupport::kQuindelQB.name);
    std::shared_ptr<Device> qa;
    ASSERT_TRUE(m_loop->runUntil(
        [&] {
            for (const auto& [key, candidate] : m_model->getDevices().getDevices())
                if (candidate->getModel() == "Quindel QA" && candidate->getOutputs().size() > 0)
                    qa = candidate;
            return qa != nullptr;
        },
        60s));
    const auto group = qa->getOutputs()[0]->getHardwareControls();
    ASSERT_TRUE(group && group->getMute() && group->getDim());
    ASSERT_TRUE(m_loop->runUntil([&] { return group->getMute()->getValue() && group->getDim()->getValue(); }, 20s))
        << "the window never heard Quindel QA's monitor muted and dimmed";

    // Both switched off while the window shows QB: a client of the test's
    // own, subscribed to QA, sees the server take it.
    const auto devid = std::to_string(qa->getId());
    testsupport::SubscribedClient watcher(m_port, "switch-watcher");
    watcher.protocol().keepAlive(); // the shipped time-out: it stays through the steps below
    ASSERT_FALSE(watcher.Arrival().empty());
    watcher.Subscribe(devid);
    const auto mute = std::to_string(group->getMute()->getId());
    const auto dim = std::to_string(group->getDim()->getId());
    ASSERT_TRUE(watcher.Sees(mute, "true") && watcher.Sees(dim, "true"));
    for (const char* which : {"dim", "mute"})
        emuctl({"press", "Quindel QA", "0", which});
    ASSERT_TRUE(watcher.Sees(mute, "false") && watcher.Sees(dim, "false"));
    EXPECT_TRUE(group->getMute()->getValue() && group->getDim()->getValue()) << "the hidden device heard the change";

    ASSERT_TRUE(movesToOnUnplug(qa, testsupport::kQuindelQB.name));
    EXPECT_FALSE(group->getMute()->getValue());
    EXPECT_FALSE(group->getDim()->getValue());
    auto* monitor = outputTab("Monitor L");
    ASSERT_NE(monitor, nullptr);
    EXPECT_FALSE(monitor->getTab().getMuteButton().getToggleState());
    EXPECT_FALSE(monitor->getTab().getDimButton().getToggleState());
    screenshot(window, "monitor-switched-off-while-hidden");
}

// One click is one change: each control sends one set for it, though the
// toolkit reports a button's press, release and hover as changes of state.
class EachClickOnModel : public DeviceWindowOnScreen, public ::testing::WithParamInterface<const char*>
{};

TEST_P(EachClickOnModel, SendsOneSet)
{
    const auto window = open(GetParam());
    ASSERT_FALSE(window.empty());
    const auto& clocking = device()->getClocking();
    ASSERT_TRUE(clocking);
    const auto rate = clocking->getSampleRate()->getValue();
    const int rateId = clocking->getSampleRate()->getId();
    // Clicks the component; once the window has handled the click, a set of
    // the test's own (the sample rate, unchanged) goes behind whatever the
    // click sent: when the server has it, it has had the click's sets too.
    // How often the server received the item with that value meanwhile.
    const auto setsForClick = [&](juce::Component& target, int id, const std::string& value) -> std::size_t {
        const auto before = received(id, value);
        const auto rates = received(rateId, rate);
        EXPECT_TRUE(click(window, target));
        EXPECT_TRUE(guitest::catchUp(*m_loop));
        clocking->setSampleRate(rate);
        EXPECT_TRUE(waitReceived(rateId, rate, rates + 1));
        return received(id, value) - before;
    };
    struct Case
    {
        const char* what;
        int page;
        std::function<juce::Component*()> target;
        std::shared_ptr<BoolProperty> property;
        bool value;
    };
    const auto& monitoring = device()->getMonitoring();
    ASSERT_TRUE(monitoring);
    // An output under no front-panel control (whose mute is the knob's).
    OutputTabController* tab = nullptr;
    for (const auto& candidate : deviceController()->getOutputTabsController().getTabControllers())
        if (!tab && !candidate->getOutput()->isHardwareControlled() && candidate->getOutput()->getMute() &&
            candidate->getTab().getMuteButton().isShowing())
            tab = candidate.get();
    ASSERT_NE(tab, nullptr);
    AnalogueInput* input = nullptr;
    InputView* cell = nullptr;
    for (const auto& controller : deviceController()->getInputSettingsController().getInputControllers())
        if (auto* analogue = dynamic_cast<AnalogueInput*>(controller->getInput()); analogue && analogue->getPhase())
        {
            input = analogue;
            cell = &controller->getInputView();
            break;
        }
    const auto talk = [&]() -> juce::Component* { return &menuBar()->getTalkButton(); };
    const auto speaker = [&](int option) {
        return [&, option]() -> juce::Component* { return menuBar()->getSpeakerSelector().getOptionButton(option); };
    };
    std::vector<Case> cases;
    // The top bar's talk button and speaker selector, where the model has
    // them.
    if (monitoring->getTalkback())
    {
        cases.push_back({"talk on", 1, talk, monitoring->getTalkback(), true});
        cases.push_back({"talk off", 1, talk, monitoring->getTalkback(), false});
    }
    if (const auto* group = monitoring->getHardwareControls(0); group && group->getAlt())
    {
        // The selector takes clicks once the unit's alt switch is enabled.
        if (group->getAltEnable() && !group->getAltEnable()->getValue())
        {
            emuctl({"press", GetParam(), "0", "alt-enable"});
            ASSERT_TRUE(m_loop->runUntil([&] { return group->getAltEnable()->getValue(); }));
        }
        ASSERT_FALSE(group->getAlt()->getValue());
        cases.push_back({"alt speakers", 1, speaker(1), group->getAlt(), true});
        cases.push_back({"main speakers", 1, speaker(0), group->getAlt(), false});
    }
    cases.push_back({"output mute", 1, [&]() -> juce::Component* { return &tab->getTab().getMuteButton(); },
                     tab->getOutput()->getMute(), !tab->getOutput()->getMute()->getValue()});
    if (input)
        cases.push_back({"input phase", 0,
                         [&]() -> juce::Component* { return &cell->getSwitchButton(InputCellSwitchId::Phase); },
                         input->getPhase(), !input->getPhase()->getValue()});
    ASSERT_GE(cases.size(), 3u);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.property);
        if (selectedPage() != c.page)
        {
            key(window, c.page == 0 ? "i" : "o");
            ASSERT_TRUE(m_loop->runUntil([&] { return selectedPage() == c.page; }));
        }
        auto* target = c.target();
        ASSERT_TRUE(target && target->isShowing() && target->isEnabled());
        EXPECT_EQ(setsForClick(*target, c.property->getId(), c.value ? "true" : "false"), 1u);
        // The echo, before the next click.
        ASSERT_TRUE(m_loop->runUntil([&] { return c.property->getValue() == c.value; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Models, EachClickOnModel,
                         ::testing::Values(testsupport::kQuindelQB.name, testsupport::kMoravelMD3.name),
                         [](const auto& info) {
                             auto name = fileNameOf(info.param);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// At 176.4 and 192 kHz talkback is not available: the talk button is dimmed
// and Ctrl+T, like the button, sends nothing.
TEST_F(DeviceWindowOnScreen, TalkbackKeyDoesNothingWhileTalkbackIsUnavailable)
{
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    const auto& monitoring = device()->getMonitoring();
    ASSERT_TRUE(monitoring && monitoring->getTalkback());
    const int talkback = monitoring->getTalkback()->getId();
    const auto available = device()->getSettings()->getTalkbackAvailable();
    const auto& clocking = device()->getClocking();
    ASSERT_TRUE(available && clocking);
    const auto& rates = clocking->getSampleRates();
    ASSERT_NE(std::find(rates.begin(), rates.end(), "192000"), rates.end());
    const auto rate = clocking->getSampleRate()->getValue();

    clocking->setSampleRate("192000");
    ASSERT_TRUE(m_loop->runUntil(
        [&] { return !available->getValue() && menuBar() && !menuBar()->getTalkButton().isEnabled(); }, 60s));
    screenshot(window, "device-talkback-unavailable");
    key(window, "ctrl+t");
    // The key after it has been handled once the page changes; the rate set
    // after that reaches the server behind anything the window sent before.
    key(window, "i");
    ASSERT_TRUE(m_loop->runUntil([&] { return selectedPage() == 0; }));
    clocking->setSampleRate(rate);
    ASSERT_TRUE(waitReceived(clocking->getSampleRate()->getId(), rate));
    EXPECT_EQ(received(talkback, "true"), 0u);
    EXPECT_FALSE(monitoring->getTalkback()->getValue());

    // Available again: the key works.
    ASSERT_TRUE(m_loop->runUntil([&] { return available->getValue(); }, 60s));
    key(window, "ctrl+t");
    ASSERT_TRUE(waitReceived(talkback, "true"));
}

// A window whose meters are all silent has nothing to move: the meters'
// shared timer comes to rest once every meter is drawn.
TEST_F(DeviceWindowOnScreen, TheMetersTimerRestsWhileEveryMeterIsSilent)
{
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(guitest::paintNow(*m_loop));
    auto* meters = MeterManager::getInstance();
    ASSERT_NE(meters, nullptr);
    EXPECT_TRUE(m_loop->runUntil([&] { return !meters->isRunning(); }, 20s)) << meters->meterCount() << " meters";
    // A meter that moves wakes it.
    emuctl({"meter", testsupport::kQuindelQB.name, "all", "0x400000"});
    EXPECT_TRUE(m_loop->runUntil([&] { return meters->isRunning(); }, 20s));
}

// Talkback switched on before the rate goes to 192 kHz stays on in the
// server; the key and the talk button (lit, dimmed, still pressable) switch
// it off, and only then does the button stop taking clicks.
TEST_F(DeviceWindowOnScreen, TalkbackOnAtAHighRateIsSwitchedOffByKeyAndByClick)
{
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    const auto& monitoring = device()->getMonitoring();
    ASSERT_TRUE(monitoring && monitoring->getTalkback());
    const int talkback = monitoring->getTalkback()->getId();
    const auto available = device()->getSettings()->getTalkbackAvailable();
    const auto& clocking = device()->getClocking();
    ASSERT_TRUE(available && clocking);
    const auto rate = clocking->getSampleRate()->getValue();
    const auto talk = [&]() -> juce::TextButton* { return menuBar() ? &menuBar()->getTalkButton() : nullptr; };
    const auto talkIs = [&](bool on) { return talk() && talk()->getToggleState() == on; };

    for (const bool byKey : {true, false})
    {
        SCOPED_TRACE(byKey ? "ctrl+t" : "click");
        const auto offs = received(talkback, "false");
        key(window, "ctrl+t");
        ASSERT_TRUE(m_loop->runUntil([&] { return monitoring->getTalkback()->getValue() && talkIs(true); }));
        clocking->setSampleRate("192000");
        ASSERT_TRUE(m_loop->runUntil([&] { return !available->getValue(); }, 60s));
        EXPECT_TRUE(monitoring->getTalkback()->getValue());
        EXPECT_TRUE(talkIs(true));
        EXPECT_NEAR(talk()->getAlpha(), 0.25f, 0.01f); // kept in 8 bits
        EXPECT_TRUE(talk()->isEnabled());
        if (byKey)
        {
            screenshot(window, "device-talkback-on-unavailable");
            key(window, "ctrl+t");
        }
        else
        {
            ASSERT_TRUE(click(window, *talk()));
        }
        ASSERT_TRUE(waitReceived(talkback, "false", offs + 1));
        ASSERT_TRUE(m_loop->runUntil([&] { return !monitoring->getTalkback()->getValue() && talkIs(false); }));
        // Off and unavailable: dimmed and no longer pressable.
        EXPECT_FALSE(talk()->isEnabled());
        clocking->setSampleRate(rate);
        ASSERT_TRUE(m_loop->runUntil([&] { return available->getValue() && talk() && talk()->isEnabled(); }, 60s));
    }
    screenshot(window, "device-talkback-off-again");
}

// With the hardware inputs shown, a stereo output's source menu lists each
// input pair once; choosing the second pair routes that pair's left input.
TEST_F(DeviceWindowOnScreen, StereoOutputSourceMenuListsEachInputPairOnce)
{
    auto& settings = UserSettings::getInstance();
    settings.setValue(UiConstants::kSettingShowHardwareInputs, 1);
    ASSERT_TRUE(settings.saveIfNeeded());
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    auto& tabs = deviceController()->getOutputTabsController().getTabControllers();
    ASSERT_FALSE(tabs.empty());
    auto& monitor = *tabs.front();
    const auto output = device()->getOutputs().front();
    ASSERT_TRUE(output->getStereo() && output->getStereo()->getValue()) << "the first output is not stereo";
    const auto& inputs = device()->getInputs();
    ASSERT_GT(inputs.size(), 3u);
    ASSERT_EQ(inputs[2]->getStereoName(), "Analogue 3-4");

    const int before = juce::Desktop::getInstance().getNumComponents();
    ASSERT_TRUE(click(window, monitor.getTab().getSourceButton()));
    ASSERT_TRUE(m_loop->runUntil([&] { return juce::Desktop::getInstance().getNumComponents() > before; }));
    // "Playback (DAW)", then "Hardware Input", whose sub-menu opens with its
    // first entry chosen.
    for (const char* key : {"Down", "Down", "Right"})
        ASSERT_TRUE(xdotool({"key", key}));
    ASSERT_TRUE(m_loop->runUntil([&] { return juce::Desktop::getInstance().getNumComponents() > before + 1; }));
    const auto shot = screenshot("", "device-source-menu-hardware-inputs");
    ASSERT_TRUE(xdotool({"key", "Down"}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitReceived(output->getSource()->getId(), std::to_string(inputs[2]->getId())));
    EXPECT_TRUE(m_loop->runUntil([&] { return output->getSource()->getValue() == inputs[2]->getId(); }));
    settings.removeValue(UiConstants::kSettingShowHardwareInputs);
    settings.saveIfNeeded();
}

// Every output tab shows the icon of its kind, the optical S/PDIF outputs
// too (at the bottom of the column, reached with the wheel).
TEST_F(DeviceWindowOnScreen, OpticalOutputTabShowsItsIcon)
{
    const auto window = open(testsupport::kMoravelMD3.name);
    ASSERT_FALSE(window.empty());
    auto& tabsController = deviceController()->getOutputTabsController();
    OutputTabController* optical = nullptr;
    for (const auto& tab : tabsController.getTabControllers())
        if (tab->getOutput()->getType() == OutputSpdifOptical && !optical)
            optical = tab.get(); // the left one: a stereo pair has one tab
    ASSERT_NE(optical, nullptr) << "no optical output tab";
    auto& viewport = static_cast<OutputTabsView*>(tabsController.getView())->getViewport();
    const auto& selector = optical->getTab().getSelector();
    const auto inView = [&] {
        const auto area = viewport.getViewedComponent()->getLocalArea(&selector, selector.getLocalBounds());
        return area.getY() >= viewport.getViewPositionY() &&
               area.getBottom() <= viewport.getViewPositionY() + viewport.getViewHeight();
    };
    for (int notch = 0; notch < 60 && !inView(); ++notch)
    {
        const int from = viewport.getViewPositionY();
        ASSERT_TRUE(wheel(window, viewport, {viewport.getWidth() / 2, viewport.getHeight() / 2}, true));
        ASSERT_TRUE(m_loop->runUntil([&] { return viewport.getViewPositionY() != from || inView(); }));
    }
    ASSERT_TRUE(inView());
    const auto shot = screenshot(window, "device-moravel-md-optical-output-tab");

    // The icon: pixels in the selector's area that stand out from the tab's
    // plain face (its colour at the area's corner).
    const auto image = juce::ImageFileFormat::loadFrom(juce::File(shot.string()));
    ASSERT_TRUE(image.isValid());
    const auto origin = windowPoint(selector, 0, 0);
    const float face = image.getPixelAt(origin.x, origin.y).getBrightness();
    int lit = 0;
    for (int y = 0; y < selector.getHeight(); ++y)
        for (int x = 0; x < selector.getWidth(); ++x)
            lit += std::abs(image.getPixelAt(origin.x + x, origin.y + y).getBrightness() - face) > 0.15f ? 1 : 0;
    EXPECT_GT(lit, 100) << "no icon drawn";
}

// An interface whose firmware must be updated first: the firmware window
// opens over the main window, which shows nothing of the device meanwhile
// (no columns, strips, buttons or menus), only its background.
TEST_F(DeviceWindowOnScreen, BehindTheFirmwareWindowNothingOfTheDeviceShows)
{
    const auto window = open(testsupport::kQuindelQAUsb.name, true);
    ASSERT_FALSE(window.empty());
    auto* controller = deviceController();
    ASSERT_TRUE(m_loop->runUntil([&] { return controller->firmwareWindowVisible(); }));
    const auto firmware = m_display.waitForWindow("^Firmware Update Required$");
    ASSERT_TRUE(firmware);
    const auto main = m_display.geometry(window);
    const auto dialog = m_display.geometry(*firmware);
    ASSERT_TRUE(main && dialog);
    const auto shot = screenshot("", "device-outdated-behind-firmware-window");
    const auto image = juce::ImageFileFormat::loadFrom(juce::File(shot.string()));
    ASSERT_TRUE(image.isValid());
    const juce::Rectangle<int> covered(dialog->x, dialog->y, dialog->width, dialog->height);
    std::set<juce::uint32> colours;
    for (int y = main->y; y < main->y + main->height; ++y)
        for (int x = main->x; x < main->x + main->width; ++x)
            if (!covered.contains(x, y))
                colours.insert(image.getPixelAt(x, y).getARGB());
    EXPECT_EQ(colours.size(), 1u) << "the main window shows more than its background";
}

// A wheel gesture over a mixer row wider than the window scrolls the row;
// the faders that the scrolling brings under the still pointer never take
// the rest of that gesture. A new gesture over a fader moves that fader.
TEST_F(DeviceWindowOnScreen, AWheelGestureThatScrollsAMixerRowNeverReachesAFader)
{
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    auto& bank = deviceController()->getMixerController().getHardwareBank();
    auto& viewport = bank.getBankView().getViewport();
    const auto& mixer = device()->getMixer();
    ASSERT_TRUE(mixer);
    // A full row: every hardware input in the mixer.
    for (const auto& input : device()->getInputs())
        if (input->getType() != InputPlayback && !mixer->findInputForSource(input.get()))
            mixer->addInput(input->getId());
    ASSERT_TRUE(m_loop->runUntil(
        [&] { return viewport.getViewedComponent()->getWidth() > viewport.getViewWidth() + 400; }, 30s));
    ASSERT_TRUE(guitest::catchUp(*m_loop)); // the strips laid out
    ASSERT_EQ(viewport.getViewPositionX(), 0);

    // The pointer left of the first strip's gain fader, at its height; where
    // each strip's gain fader lies in the row, and what each sends.
    const auto& strips = bank.getStrips();
    auto* row = viewport.getViewedComponent();
    auto& firstFader = strips.front()->getStripView().getGainFader();
    const auto firstInRow = row->getLocalArea(&firstFader, firstFader.getLocalBounds());
    const juce::Point<int> startInRow(firstInRow.getX() - 20, firstInRow.getCentreY());
    ASSERT_GE(startInRow.x, 0);
    std::vector<juce::Rectangle<int>> faders;
    std::vector<int> gainIds;
    for (const auto& strip : strips)
    {
        auto& fader = strip->getStripView().getGainFader();
        if (!fader.isVisible() || !strip->getMixInput() || !strip->getMixInput()->getGain())
            continue;
        faders.push_back(row->getLocalArea(&fader, fader.getLocalBounds()));
        gainIds.push_back(strip->getMixInput()->getGain()->getId());
    }
    ASSERT_GT(faders.size(), 4u);
    // Gain items in the server's trace, either way: a gain the window sent,
    // and its echo.
    const auto gainsReceived = [&] {
        std::size_t count = 0;
        const auto text = m_server->output();
        for (const int id : gainIds)
            for (auto at = text.find("<item id=\"" + std::to_string(id) + "\" value="); at != std::string::npos;
                 at = text.find("<item id=\"" + std::to_string(id) + "\" value=", at + 1))
                ++count;
        return count;
    };
    const auto before = gainsReceived();

    // One gesture: 30 notches down at a still pointer, 40 ms apart.
    ASSERT_TRUE(moveTo(window, windowPoint(*row, startInRow.x, startInRow.y)));
    ASSERT_TRUE(xdotool({"click", "--repeat", "30", "--delay", "40", "5"}));
    // Every notch has been handled once a key after them has.
    key(window, "i");
    ASSERT_TRUE(m_loop->runUntil([&] { return selectedPage() == 0; }));
    const int scrolled = viewport.getViewPositionX();
    EXPECT_GT(scrolled, 0) << "the row did not scroll";
    const bool faderPassed = std::any_of(faders.begin(), faders.end(), [&](const auto& fader) {
        return fader.getRight() > startInRow.x && fader.getX() <= startInRow.x + scrolled;
    });
    ASSERT_TRUE(faderPassed) << "no fader came under the pointer (scrolled " << scrolled << ")";
    // Anything the window sent reached the server before this rate set.
    const auto& clocking = device()->getClocking();
    const auto rate = clocking->getSampleRate()->getValue();
    const auto rates = received(clocking->getSampleRate()->getId(), rate);
    clocking->setSampleRate(rate);
    ASSERT_TRUE(waitReceived(clocking->getSampleRate()->getId(), rate, rates + 1));
    EXPECT_EQ(gainsReceived(), before) << "the gesture changed a gain";

    // A new gesture, with the pointer on a fader the row shows: the fader
    // takes it.
    key(window, "o");
    ASSERT_TRUE(m_loop->runUntil([&] { return selectedPage() == 1; }));
    SmartFader* shown = nullptr;
    for (const auto& strip : strips)
    {
        auto& fader = strip->getStripView().getGainFader();
        const auto area = viewport.getLocalArea(&fader, fader.getLocalBounds());
        if (fader.isVisible() && viewport.getLocalBounds().contains(area))
        {
            shown = &fader;
            break;
        }
    }
    ASSERT_NE(shown, nullptr);
    screenshot(window, "device-mixer-row-scrolled");
    const int thumb = static_cast<int>(shown->getPositionOfValue(shown->getValue()));
    ASSERT_TRUE(wheel(window, *shown, {shown->getWidth() / 2, thumb}, false));
    EXPECT_TRUE(m_loop->runUntil([&] { return gainsReceived() > before; }));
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

    // The output column scrolled to its end by the wheel, and its last tab
    // chosen by a click.
    auto& tabs = controller->getOutputTabsController();
    auto& outputs = tabs.getTabsView().getViewport();
    key(window, "o");
    for (int notch = 0;
         notch < 20 && outputs.getViewPositionY() + outputs.getViewHeight() < outputs.getViewedComponent()->getHeight();
         ++notch)
    {
        const int from = outputs.getViewPositionY();
        ASSERT_TRUE(wheel(window, outputs, {outputs.getViewWidth() / 2, outputs.getViewHeight() / 2}, true));
        ASSERT_TRUE(m_loop->runUntil([&] { return outputs.getViewPositionY() > from; }));
    }
    ASSERT_GT(outputs.getViewPositionY(), 0) << "the output column does not scroll at this size";
    // The lowest tab shown in full.
    int chosen = -1;
    for (int i = static_cast<int>(tabs.getTabControllers().size()) - 1; i > 0 && chosen < 0; --i)
    {
        const auto& tab = tabs.getTabControllers()[static_cast<std::size_t>(i)]->getTab();
        if (tab.isVisible() && tab.getHeight() > 0 && outputs.getViewArea().contains(tab.getBounds()))
            chosen = i;
    }
    ASSERT_GT(chosen, 0);
    ASSERT_TRUE(click(window, tabs.getTabControllers()[static_cast<std::size_t>(chosen)]->getTab()));
    ASSERT_TRUE(m_loop->runUntil([&] { return tabs.getSelectedIndex() == chosen; })) << chosen;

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
    // A strip of either mixer row laid out without a name (the row behind
    // the mixer's overlay shows through it).
    const auto namelessStrips = [&] {
        int nameless = 0;
        if (auto* shown = deviceController())
            for (auto* bank :
                 {&shown->getMixerController().getHardwareBank(), &shown->getMixerController().getPlaybackBank()})
                for (const auto& strip : bank->getStrips())
                    if (strip->getStripView().getWidth() > 0 &&
                        strip->getStripView().getNameLabel().getText().isEmpty())
                        ++nameless;
        return nameless;
    };
    const auto rebuiltWhereItWas = [&](const char* what) {
        const auto before = device();
        int nameless = 0;
        EXPECT_TRUE(m_loop->runUntil(
            [&] {
                nameless = std::max(nameless, namelessStrips());
                return deviceController() && device() && device() != before;
            },
            60s))
            << what << ": the window was not rebuilt; it looks for servers on port " << DiscoveryPorts[0] << "; "
            << (m_server ? testsupport::ServerRig::clientTrail(*m_server) : std::string("no server"));
        m_opened = deviceController();
        if (!m_opened)
            return;
        // Laid out and drawn before the place is read.
        EXPECT_TRUE(guitest::paintNow(*m_loop)) << what;
        EXPECT_EQ(m_opened->getSelectedPage(), 0) << what;
        EXPECT_TRUE(m_opened->getDeviceView().isSettingsShown()) << what;
        EXPECT_TRUE(menuBar() && menuBar()->getSettingsToggle().getToggleState()) << what;
        EXPECT_EQ(m_opened->getOutputTabsController().getSelectedIndex(), chosen) << what;
        // The values have come: the output column is laid out and scrolled
        // as it was, the chosen tab in sight.
        auto& rebuiltTabs = m_opened->getOutputTabsController();
        EXPECT_TRUE(m_loop->runUntil([&] { return m_opened->getPlace() == place; }, 20s)) << what;
        const auto& tab = rebuiltTabs.getTabControllers()[static_cast<std::size_t>(chosen)]->getTab();
        EXPECT_TRUE(rebuiltTabs.getTabsView().getViewport().getViewArea().contains(tab.getBounds())) << what;
        nameless = std::max(nameless, namelessStrips());
        EXPECT_EQ(nameless, 0) << what << ": strips without a name were laid out";
    };

    // Another client of this host: the server sends every client of the
    // host its devices again.
    testsupport::ProtocolClient other(tcpPort(*m_server));
    other.keepAlive(); // the shipped time-out: it stays until the server restarts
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
    // The output page as it was left: the column scrolled, the chosen tab
    // in sight, the mixer of its output.
    key(window, "o");
    ASSERT_TRUE(m_loop->runUntil([&] { return selectedPage() == 1; }));
    screenshot(window, "device-place-after-restart-outputs");
}

// The program's own save dialog, as a person meets it: it opens in the
// folder of the last snapshot written, else in the documents folder, else in
// the home folder; never in the program's working folder.
TEST_F(DeviceWindowOnScreen, TheSaveDialogOpensWhereTheLastSnapshotWent)
{
    const auto home = useProgramDialogs();
    const auto documents = home / "Documents";
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    auto* controller = deviceController();

    // Opens the save dialog by its key; the folder it shows.
    const auto openedIn = [&](const std::string& shot) -> std::string {
        const auto id = openFileDialog(window, "ctrl+s", "Where shall we save it for you[?]");
        if (!id || !fileBrowser())
            return {};
        EXPECT_TRUE(guitest::paintNow(*m_loop));
        EXPECT_TRUE(m_display.screenshot(*id, guitest::screenshotPath(shot))) << m_display.lastScreenshotError();
        return fileBrowser()->getRoot().getFullPathName().toStdString();
    };
    const auto cancel = [&] {
        auto* box = fileDialog();
        ASSERT_NE(box, nullptr);
        auto* button = findButton(*box, "Cancel");
        ASSERT_NE(button, nullptr);
        const auto id = m_display.findWindow("^Where shall we save it for you[?]$");
        ASSERT_TRUE(id);
        ASSERT_TRUE(clickIn(*id, *button));
        ASSERT_TRUE(m_loop->runUntil([&] { return fileDialog() == nullptr; }));
    };

    // No snapshot yet: the documents folder.
    EXPECT_EQ(openedIn("save-dialog-documents"), documents.string());

    // A snapshot saved elsewhere, its path typed into the dialog.
    const auto studio = m_files.path() / "studio";
    std::filesystem::create_directories(studio);
    const auto saved = studio / "session.kvx";
    const auto id = m_display.findWindow("^Where shall we save it for you[?]$");
    ASSERT_TRUE(id);
    ASSERT_NO_FATAL_FAILURE(saveAs(*id, saved.string()));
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

// A snapshot name typed without an extension is saved with the snapshot
// files' own, so the load dialog, which lists only those, offers it. Saved
// under that name again, the file the extension names is asked about first.
TEST_F(DeviceWindowOnScreen, ASnapshotNamedWithoutExtensionIsSavedAsASnapshotFile)
{
    const auto documents = useProgramDialogs() / "Documents";
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    auto* controller = deviceController();
    const auto saved = documents / "snapA.kvx";
    ASSERT_NO_FATAL_FAILURE(savedAndListed(window, documents, "snapA", "load-dialog-lists-snapA"));

    // "snapA" again: the program asks before it replaces snapA.kvx; Cancel
    // keeps it, OK replaces it.
    const auto question = [] {
        return dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent());
    };
    testsupport::writeFile(saved.string(), "QUJD");
    for (const bool overwrite : {false, true})
    {
        SCOPED_TRACE(overwrite ? "OK" : "Cancel");
        const auto id = openFileDialog(window, "ctrl+s", "Where shall we save it for you[?]");
        ASSERT_TRUE(id);
        ASSERT_NO_FATAL_FAILURE(saveAs(*id, "snapA"));
        ASSERT_TRUE(m_loop->runUntil([&] { return question() != nullptr && question()->isShowing(); }))
            << whatIsOpen(documents) << " (screen in no-question.png)"
            << (m_display.screenshot("", guitest::screenshotPath("no-question")) ? "" : " (no screenshot)");
        EXPECT_EQ(question()->getName(), "File already exists");
        auto* button = findButton(*question(), overwrite ? "OK" : "Cancel");
        ASSERT_NE(button, nullptr);
        const auto box = m_display.waitForWindow("^File already exists$");
        ASSERT_TRUE(box);
        ASSERT_TRUE(clickIn(*box, *button));
        ASSERT_TRUE(m_loop->runUntil([&] { return question() == nullptr; }));
        if (overwrite)
        {
            ASSERT_TRUE(m_loop->runUntil(
                [&] { return testsupport::readFile(saved.string()) != "QUJD" && !controller->isSavePending(); }));
        }
        else
        {
            ASSERT_TRUE(guitest::catchUp(*m_loop));
            EXPECT_FALSE(controller->isSavePending());
            EXPECT_EQ(testsupport::readFile(saved.string()), "QUJD");
        }
    }
    EXPECT_TRUE(isSnapshotText(testsupport::readFile(saved.string())));
}

// A nickname field takes no more than the device keeps of a nickname, 11
// bytes of UTF-8 for an input or an output: what the field shows once typed
// or pasted is what the device holds, never a longer text it drops or cuts.
TEST_F(DeviceWindowOnScreen, NicknameFieldsTakeNoMoreThanTheDeviceKeeps)
{
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    auto* controller = deviceController();
    auto* tab = controller->getOutputTabsController().getTabControllers().front().get();
    auto* cell = controller->getInputSettingsController().getInputControllers().front().get();
    Output* output = tab->getOutput();
    Input* input = cell->getInput();
    struct Case
    {
        const char* what;
        int page;
        juce::Label* field;
        std::function<std::string()> nickname;
        std::string typed; // pasted when not plain ASCII, which xdotool cannot type here
        std::string kept;
    };
    const Case cases[] = {
        {"output", 1, &tab->getTab().getNicknameLabel(), [&] { return output->getNicknameValue(); },
         "Studio Main Monitors Left Right Long", "Studio Main"},
        // "é" takes two bytes: ten characters fill the eleven.
        {"output, two-byte character", 1, &tab->getTab().getNicknameLabel(), [&] { return output->getNicknameValue(); },
         "Café Studio Main", "Café Studi"},
        {"input, two-byte character", 0, &cell->getInputView().getNicknameField(),
         [&] { return input->getNicknameValue(); }, "Über Vocal Mic", "Über Vocal"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (selectedPage() != c.page)
        {
            key(window, c.page == 0 ? "i" : "o");
            ASSERT_TRUE(m_loop->runUntil([&] { return selectedPage() == c.page; }));
        }
        if (auto* page = c.page == 0 ? &controller->getInputSettingsController().getSettingsView() : nullptr)
            page->scrollToShow(*c.field);
        ASSERT_TRUE(guitest::catchUp(*m_loop));
        ASSERT_TRUE(click(window, *c.field));
        ASSERT_TRUE(m_loop->runUntil([&] { return c.field->isBeingEdited(); }));
        ASSERT_TRUE(xdotool({"key", "ctrl+a"}));
        if (std::all_of(c.typed.begin(), c.typed.end(), [](char ch) { return ch > 0; }))
        {
            ASSERT_TRUE(m_display.type(window, c.typed));
        }
        else
        {
            juce::SystemClipboard::copyTextToClipboard(juce::String::fromUTF8(c.typed.c_str()));
            ASSERT_TRUE(xdotool({"key", "ctrl+v"}));
        }
        auto* editor = c.field->getCurrentTextEditor();
        ASSERT_NE(editor, nullptr);
        // Every key typed has been handled once a key after them has.
        ASSERT_TRUE(xdotool({"key", "End"}));
        ASSERT_TRUE(guitest::catchUp(*m_loop));
        EXPECT_EQ(editor->getText().toStdString(), c.kept);
        screenshot(window, std::string("nickname-typed-") + (c.page == 0 ? "input" : "output"));
        ASSERT_TRUE(xdotool({"key", "Return"}));
        EXPECT_TRUE(m_loop->runUntil([&] { return c.nickname() == c.kept; }, 20s))
            << "the device holds \"" << c.nickname() << "\"";
        EXPECT_TRUE(m_loop->runUntil([&] { return c.field->getText().toStdString() == c.kept; }));
    }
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

    // An analogue output under no front-panel control. The device holds the
    // level of analogue output N as an attenuation byte (dB below full
    // level) at 0x00C0 + N.
    auto* chosen = unmonitoredAnalogueTab();
    ASSERT_NE(chosen, nullptr) << "no analogue output without front-panel control shows its fader";
    const std::uint32_t levelOffset = 0x00C0 + static_cast<std::uint32_t>(chosen->getOutput()->getNumber());
    const auto gain = chosen->getOutput()->getGain();
    auto& fader = chosen->getTab().getFader();
    const auto deviceLevel = [&] { return m_emulator->appSpace(model, levelOffset, 1); };
    const auto attenuation = [](float dB) { return std::vector<std::uint8_t>{static_cast<std::uint8_t>(-dB)}; };
    const float before = gain->getValue();
    ASSERT_EQ(deviceLevel(), attenuation(before));

    // Dragged down from its thumb: the set reaches the server, the server's
    // echo moves the model, and the device holds the new level. The wheel
    // turns later where the thumb was.
    const int x = fader.getWidth() / 2;
    const int thumb = static_cast<int>(fader.getPositionOfValue(fader.getValue()));
    ASSERT_NO_FATAL_FAILURE(dragFaderDown(window, fader, 4));
    // The fader sends every position it passes; the last is where it stopped.
    const auto shownGain = [&] { return OutputTab::gainForPosition(-juce::roundToInt(fader.getValue())); };
    const float dragged = shownGain();
    ASSERT_LT(dragged, before);
    ASSERT_TRUE(m_loop->runUntil([&] { return gain->getValue() == dragged; })) << gain->getValue() << " " << dragged;
    EXPECT_GE(received(gain->getId(), floatText(dragged)), 1u);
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

// With the server slow to answer (stopped for 1.5 s), every click that
// changes what the user last asked for sends its set, though the echoes of
// the clicks before it have not come, and the device ends where the last
// click left it: the monitor's MUTE on then off, an output's fader two
// notches down then two up.
TEST_F(DeviceWindowOnScreen, ClicksThatTakeAChangeBackAreSentWhileEchoesAreLate)
{
    const auto* model = testsupport::kQuindelQB.name;
    const auto window = open(model);
    ASSERT_FALSE(window.empty());
    auto* monitor = outputTab("Monitor L");
    ASSERT_TRUE(monitor && monitor->getOutput()->isHardwareControlled());
    const auto mute = monitor->getOutput()->getHardwareControls()->getMute();
    ASSERT_TRUE(mute && !mute->getValue());
    auto& muteButton = monitor->getTab().getMuteButton();
    auto* line = unmonitoredAnalogueTab();
    ASSERT_NE(line, nullptr);
    const auto gain = line->getOutput()->getGain();
    auto& fader = line->getTab().getFader();
    const float start = gain->getValue();
    const auto mutes = [&](const char* value) { return received(mute->getId(), value); };
    const std::size_t onsBefore = mutes("true"), offsBefore = mutes("false");
    std::map<std::string, std::size_t> levelsBefore;

    const auto stopped = std::chrono::steady_clock::now();
    m_server->signal(SIGSTOP);
    struct Resume
    {
        testsupport::ChildProcess& server;
        ~Resume() { server.signal(SIGCONT); }
    } resume{*m_server};

    // MUTE on, then off: each click is taken by the window (the button
    // toggles) before the next.
    for (const bool on : {true, false})
    {
        ASSERT_TRUE(click(window, muteButton));
        ASSERT_TRUE(m_loop->runUntil([&] { return muteButton.getToggleState() == on; })) << on;
    }
    // The fader two notches down, two up; each level it passes is sent.
    std::vector<float> levels;
    const int x = fader.getWidth() / 2;
    for (const bool down : {true, true, false, false})
    {
        const double at = fader.getValue();
        ASSERT_TRUE(wheel(window, fader, {x, fader.getHeight() / 2}, down));
        ASSERT_TRUE(m_loop->runUntil([&] { return fader.getValue() != at; }));
        levels.push_back(OutputTab::gainForPosition(-juce::roundToInt(fader.getValue())));
    }
    ASSERT_EQ(levels.back(), start);
    for (const float level : levels)
        levelsBefore.emplace(floatText(level), received(gain->getId(), floatText(level)));
    ASSERT_TRUE(guitest::catchUp(*m_loop));
    // The server's stop is the scenario: it answers 1.5 s late.
    std::this_thread::sleep_until(stopped + 1500ms);
    m_server->signal(SIGCONT);

    // A set of the test's own behind the clicks': once its echo is here, the
    // server has applied theirs.
    const auto& talkback = device()->getMonitoring()->getTalkback();
    ASSERT_TRUE(talkback && !talkback->getValue());
    device()->getMonitoring()->setTalkback(true);
    ASSERT_TRUE(m_loop->runUntil([&] { return talkback->getValue(); }, 20s));

    EXPECT_EQ(mutes("true") - onsBefore, 1u);
    EXPECT_EQ(mutes("false") - offsBefore, 1u) << "MUTE off was not sent";
    std::map<std::string, std::size_t> sent;
    for (const float level : levels)
        ++sent[floatText(level)];
    for (const auto& [text, count] : sent)
        EXPECT_EQ(received(gain->getId(), text) - levelsBefore[text], count) << text << " dB";

    // Where the last clicks left it: in the window, the server and the device.
    EXPECT_TRUE(m_loop->runUntil([&] { return !mute->getValue() && gain->getValue() == start; }))
        << "mute " << mute->getValue() << ", level " << gain->getValue();
    testsupport::SubscribedClient reader(m_port, "late-echo-reader");
    reader.protocol().keepAlive(); // the shipped time-out
    ASSERT_FALSE(reader.Arrival().empty());
    reader.Subscribe(std::to_string(device()->getId()));
    // The bundle that answers it (talkback is always in it; MUTE only when on).
    ASSERT_TRUE(reader.Sees(std::to_string(talkback->getId()), "true"));
    EXPECT_NE(reader.Value(std::to_string(mute->getId())), "true") << "the server holds MUTE on";
    const auto level =
        m_emulator->appSpace(model, 0x00C0 + static_cast<std::uint32_t>(line->getOutput()->getNumber()), 1);
    EXPECT_EQ(level, std::vector<std::uint8_t>{static_cast<std::uint8_t>(-start)});
    EXPECT_FALSE(muteButton.getToggleState());
    EXPECT_TRUE(talkback->getValue() && menuBar()->getTalkButton().getToggleState());
    EXPECT_EQ(received(talkback->getId(), "false"), 0u);
    screenshot(window, "late-echoes-mute-and-fader-taken-back");
}

// The monitor pair follows the first front-panel knob: its fader shows that
// knob's level with the knob's thumb, and a drag sets the monitor's level
// (the knob follows it) and no other output's or knob's.
TEST_F(DeviceWindowOnScreen, MonitorFaderMovesTheMonitorLevelAndNothingElse)
{
    const auto* model = testsupport::kQuindelQB.name;
    const auto window = open(model);
    ASSERT_FALSE(window.empty());
    auto* monitor = outputTab("Monitor L");
    ASSERT_NE(monitor, nullptr);
    const Output* output = monitor->getOutput();
    ASSERT_TRUE(output->isHardwareControlled());
    ASSERT_EQ(output->getHardwareControls()->getIndex(), 0u);
    auto& fader = monitor->getTab().getFader();
    EXPECT_NE(fader.findColour(juce::Slider::thumbColourId),
              fader.getLookAndFeel().findColour(juce::Slider::thumbColourId))
        << "the monitor's fader does not show the knob's thumb";

    // Every level the drag must leave alone: the other outputs' and the other
    // knobs'. The device holds output N's level at 0x00C0 + N.
    const auto groups = device()->getMonitoring()->getGroups();
    ASSERT_EQ(groups.size(), 3u);
    const Levels others = outputLevels([](const Output& other) { return other.getNumber() > 1; });
    const float knob1 = groups[1]->getGain()->getValue();
    const float knob2 = groups[2]->getGain()->getValue();
    const auto deviceLevels = [&] { return m_emulator->appSpace(model, 0x00C0, 10); };
    const auto untouched = deviceLevels();
    const float before = groups[0]->getGain()->getValue();

    ASSERT_NO_FATAL_FAILURE(dragFaderDown(window, fader, 3));
    const float dragged = OutputTab::gainForPosition(-juce::roundToInt(fader.getValue()));
    ASSERT_LT(dragged, before);

    // The monitor's level and its knob hold the new level, in the window and
    // on the device; the fader stays where it was let go.
    ASSERT_TRUE(m_loop->runUntil([&] { return output->getGain()->getValue() == dragged; }))
        << output->getGain()->getValue() << " " << dragged;
    ASSERT_TRUE(m_loop->runUntil([&] { return groups[0]->getGain()->getValue() == dragged; }))
        << groups[0]->getGain()->getValue();
    const auto attenuation = static_cast<std::uint8_t>(-dragged);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            const auto levels = deviceLevels();
            return levels.size() == 10 && levels[0] == attenuation && levels[1] == attenuation;
        },
        20s))
        << testsupport::hexOf(deviceLevels());
    EXPECT_TRUE(m_loop->runUntil([&] { return monitor->getTab().getLastGain() == dragged; }));
    screenshot(window, "device-monitor-fader-dragged");

    // Nothing else moved: every other output, both other knobs, the device's
    // other levels.
    expectLevelsKept(others);
    EXPECT_EQ(groups[1]->getGain()->getValue(), knob1);
    EXPECT_EQ(groups[2]->getGain()->getValue(), knob2);
    const auto after = deviceLevels();
    ASSERT_EQ(after.size(), untouched.size());
    for (size_t n = 2; n < after.size(); ++n)
        EXPECT_EQ(after[n], untouched[n]) << "output " << n << " changed on the device";
}

// The Headphones 1 knob turned on the front panel: the Headphones 1 fader
// follows it, and no other fader, output level or knob moves, in the window
// or on the device.
TEST_F(DeviceWindowOnScreen, HeadphonesKnobMovesTheHeadphonesFaderAndNoOther)
{
    const auto* model = testsupport::kQuindelQB.name;
    const auto window = open(model);
    ASSERT_FALSE(window.empty());
    auto* controller = deviceController();
    OutputTabController* headphones = nullptr;
    std::vector<std::pair<OutputTabController*, double>> otherFaders;
    for (const auto& tab : controller->getOutputTabsController().getTabControllers())
    {
        if (tab->getOutput()->getName() == "Headphones 1 L")
            headphones = tab.get();
        else if (tab->getOutput()->getName().rfind("Headphones 1", 0) != 0)
            otherFaders.emplace_back(tab.get(), tab->getTab().getFader().getValue());
    }
    ASSERT_NE(headphones, nullptr);
    ASSERT_FALSE(otherFaders.empty());
    const Output* output = headphones->getOutput();
    ASSERT_TRUE(output->isHardwareControlled());
    ASSERT_EQ(output->getHardwareControls()->getIndex(), 1u);
    const auto groups = device()->getMonitoring()->getGroups();
    ASSERT_EQ(groups.size(), 3u);
    const Levels otherLevels =
        outputLevels([](const Output& other) { return other.getName().rfind("Headphones 1", 0) != 0; });
    const float knob0 = groups[0]->getGain()->getValue();
    const float knob2 = groups[2]->getGain()->getValue();
    // The device holds output N's level at 0x00C0 + N, the knobs' at 0x0140.
    const auto deviceLevels = [&] { return m_emulator->appSpace(model, 0x00C0, 10); };
    const auto deviceKnobs = [&] { return m_emulator->appSpace(model, 0x0140, 3); };
    const auto levelsBefore = deviceLevels();
    const auto knobsBefore = deviceKnobs();
    ASSERT_EQ(levelsBefore.size(), 10u);
    ASSERT_EQ(knobsBefore.size(), 3u);
    auto& fader = headphones->getTab().getFader();
    const double before = fader.getValue();
    ASSERT_NE(output->getGain()->getValue(), -47.0f);
    screenshot(window, "device-headphones-knob-before");

    EXPECT_EQ(emuctl({"knob", model, "1", "-47"}), "47\nok\n");
    ASSERT_TRUE(m_loop->runUntil([&] { return groups[1]->getGain()->getValue() == -47.0f; }))
        << groups[1]->getGain()->getValue();
    ASSERT_TRUE(m_loop->runUntil([&] { return output->getGain()->getValue() == -47.0f; }))
        << output->getGain()->getValue();
    ASSERT_TRUE(m_loop->runUntil([&] { return headphones->getTab().getLastGain() == -47.0f; }))
        << headphones->getTab().getLastGain();
    EXPECT_NE(fader.getValue(), before) << "the Headphones 1 fader did not move";
    EXPECT_EQ(OutputTab::gainForPosition(-juce::roundToInt(fader.getValue())), -47.0f);
    screenshot(window, "device-headphones-knob-turned");

    for (const auto& [tab, value] : otherFaders)
        EXPECT_EQ(tab->getTab().getFader().getValue(), value) << tab->getOutput()->getName() << "'s fader moved";
    expectLevelsKept(otherLevels);
    EXPECT_EQ(groups[0]->getGain()->getValue(), knob0);
    EXPECT_EQ(groups[2]->getGain()->getValue(), knob2);
    auto expectedLevels = levelsBefore;
    expectedLevels[2] = expectedLevels[3] = 47;
    EXPECT_TRUE(testsupport::waitUntil([&] { return deviceLevels() == expectedLevels; }, 20s))
        << testsupport::hexOf(deviceLevels());
    auto expectedKnobs = knobsBefore;
    expectedKnobs[1] = 47;
    EXPECT_EQ(deviceKnobs(), expectedKnobs) << testsupport::hexOf(deviceKnobs());
}

// A one-knob unit: the monitor pair follows the knob, and the window says so.
TEST_F(DeviceWindowOnScreen, MonitorOfAOneKnobUnitShowsAsFollowingTheKnob)
{
    const auto window = open(testsupport::kMoravelMD3.name);
    ASSERT_FALSE(window.empty());
    OutputTabController* monitor = nullptr;
    for (const auto& tab : deviceController()->getOutputTabsController().getTabControllers())
        if (tab->getOutput()->getName() == "Monitor L")
            monitor = tab.get();
    ASSERT_NE(monitor, nullptr);
    EXPECT_TRUE(monitor->getOutput()->isHardwareControlled());
    auto& fader = monitor->getTab().getFader();
    EXPECT_NE(fader.findColour(juce::Slider::thumbColourId),
              fader.getLookAndFeel().findColour(juce::Slider::thumbColourId))
        << "the monitor's fader does not show the knob's thumb";
    const auto* knob = device()->getMonitoring()->getHardwareControls(0);
    ASSERT_NE(knob, nullptr);
    EXPECT_TRUE(m_loop->runUntil([&] { return monitor->getTab().getLastGain() == knob->getGain()->getValue(); }))
        << monitor->getTab().getLastGain() << " " << knob->getGain()->getValue();
    screenshot(window, "device-moravel-md3-monitor-knob");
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
    // The bottom row's left channel.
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

    // "+18 dBu" for all: every channel shows it, also those whose input has
    // no line output to pair with (this model has more line inputs than
    // line outputs).
    const auto allShow = [&](const char* text) {
        for (int i = 0; i < channels; ++i)
            if (panel.getChannelButton(i)->getSelectedText() != text)
                return false;
        return true;
    };
    ASSERT_TRUE(click(window, panel.getSetAll18Button()));
    EXPECT_TRUE(m_loop->runUntil([&] { return allShow("18 dBu"); }));
    // The last channel stands for a line input alone: its "+18 dBu", shown
    // selected, sends nothing; "+24 dBu" sends the input's reference.
    const auto& cells = controller->getInputSettingsController().getInputControllers();
    ASSERT_GE(cells.size(), static_cast<std::size_t>(channels));
    auto* input = dynamic_cast<AnalogueInput*>(cells[static_cast<std::size_t>(channels - 1)]->getInput());
    ASSERT_NE(input, nullptr);
    ASSERT_NE(input->getLineInputRef(), nullptr);
    const int id = input->getLineInputRef()->getId();
    auto& lone = *panel.getChannelButton(channels - 1);
    const auto segment = [&](int j) { return windowPoint(lone, (lone.getWidth() - 58 * 2) / 2 + 58 * j + 29, 14); };
    const auto before = received(id, "false");
    ASSERT_TRUE(moveTo(window, segment(1)));
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(moveTo(window, segment(0)));
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(waitReceived(id, "false", before + 1));
    EXPECT_TRUE(m_loop->runUntil([&] { return lone.getSelectedText() == "24 dBu"; }));
    EXPECT_EQ(received(id, "true"), 1u) << "the selected choice sent a set";
    screenshot(window, "device-quindel-qb-input-page-line-level-set-all");
}

// A fresh Quindel QA has twelve line inputs and six line outputs: Analogue 9
// to 12 are line only, with no output to pair with. Each has its cell, and
// it shows the level the device holds.
TEST_F(DeviceWindowOnScreen, FreshQuindelQAShowsEveryLineInputAtItsLevel)
{
    const auto window = open("Quindel QA");
    ASSERT_FALSE(window.empty());
    auto* controller = deviceController();
    key(window, "i");
    ASSERT_TRUE(m_loop->runUntil([&] { return controller->getSelectedPage() == 0; }));
    auto& page = controller->getInputSettingsController();
    std::vector<InputView*> lineOnly;
    for (const auto& cell : page.getInputControllers())
    {
        const auto name = cell->getInput()->getName();
        if (name == "Analogue 9" || name == "Analogue 10" || name == "Analogue 11" || name == "Analogue 12")
            lineOnly.push_back(&cell->getInputView());
    }
    ASSERT_EQ(lineOnly.size(), 4u);
    for (auto* cell : lineOnly)
    {
        const auto name = cell->getNameLabel().getText().toStdString();
        EXPECT_TRUE(m_loop->runUntil([&] { return cell->getLineRefButton().isVisible(); })) << name;
        EXPECT_EQ(cell->getLineRefButton().getSelectedText(), "24 dBu") << name;
        EXPECT_FALSE(cell->getModeSelector().isVisible()) << name;
        EXPECT_FALSE(cell->getSwitchButton(InputCellSwitchId::Link).isVisible()) << name;
    }
    auto& view = page.getSettingsView();
    view.scrollToShow(*lineOnly.back());
    screenshot(window, "device-quindel-qa-line-inputs");

    // "+18 dBu" on Analogue 11 sets its reference alone and shows it.
    auto& button = lineOnly[2]->getLineRefButton();
    auto* input = dynamic_cast<AnalogueInput*>(page.getInputControllers().at(10)->getInput());
    ASSERT_TRUE(input && input->getName() == "Analogue 11" && input->getLineInputRef());
    ASSERT_TRUE(moveTo(window, windowPoint(button, (button.getWidth() - 58 * 2) / 2 + 58 + 29, 14)));
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(waitReceived(input->getLineInputRef()->getId(), "true"));
    EXPECT_TRUE(m_loop->runUntil([&] { return button.getSelectedText() == "18 dBu"; }));
    screenshot(window, "device-quindel-qa-line-input-18");
}

// A menu of the device stays open no longer than the device: unplugged with
// the Device menu and its submenu open, the window shows the no-hardware
// screen with nothing over it.
TEST_F(DeviceWindowOnScreen, TheMenusOfADeviceThatGoesAwayClose)
{
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    auto* menuBar = windowMenuBar();
    ASSERT_NE(menuBar, nullptr);
    ASSERT_EQ(menuBar->getNumChildComponents(), 4);
    auto& desktop = juce::Desktop::getInstance();
    const int windows = desktop.getNumComponents();
    ASSERT_TRUE(click(window, *menuBar->getChildComponent(2)));
    ASSERT_TRUE(m_loop->runUntil([&] { return desktop.getNumComponents() > windows; }));
    for (const char* key : {"Down", "Down", "Right"})
        ASSERT_TRUE(xdotool({"key", key}));
    ASSERT_TRUE(m_loop->runUntil([&] { return desktop.getNumComponents() > windows + 1; }));
    screenshot("", "device-menu-before-unplug");

    emuctl({"unplug", testsupport::kQuindelQB.name});
    m_opened = nullptr; // the device window goes
    ASSERT_TRUE(m_loop->runUntil([&] { return deviceController() == nullptr; }, 60s));
    ASSERT_TRUE(guitest::catchUp(*m_loop));
    EXPECT_EQ(desktop.getNumComponents(), windows) << "a menu stayed open";
    ASSERT_TRUE(guitest::paintNow(*m_loop));
    screenshot("", "device-menu-after-unplug");
}

// Menus and dialogs, on a display without a window manager (where the
// program alone decides where the keyboard focus goes and what is painted)
// and under a small one: keys reach the window as soon as a menu or dialog
// has closed, and nothing closed stays painted on it.
class AfterMenusAndDialogs : public DeviceWindowOnScreen, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        DeviceWindowOnScreen::SetUp();
        if (GetParam())
        {
            ASSERT_TRUE(m_display.startWindowManager());
        }
    }
    std::string shotName(const std::string& name) const
    {
        return name + (GetParam() ? "-openbox" : "-no-window-manager");
    }
    // A key pressed, or text typed, as a person would: to whichever window
    // has the focus now, the program's or not.
    bool typeKey(const std::string& keys) { return xdotool({"key", keys}); }
    bool typeText(const std::string& text) { return xdotool({"type", "--delay", "20", text}); }
    // Opens a chooser by its key and, without a click, types `name` and
    // Return into it; the chooser is seen with the name typed.
    void typeIntoChooser(const std::string& window, const std::string& keys, const std::string& title,
                         const std::string& name, const std::string& shot)
    {
        const auto dialog = openFileDialog(window, keys, title);
        ASSERT_TRUE(dialog);
        EXPECT_TRUE(waitForFocus(*dialog)) << "the chooser's window never had the keyboard";
        ASSERT_TRUE(typeText(name));
        auto* field = fileNameField();
        ASSERT_NE(field, nullptr);
        EXPECT_TRUE(m_loop->runUntil([&] { return field->getText().toStdString() == name; }))
            << "the name field holds \"" << field->getText() << "\"";
        screenshot(*dialog, shotName(shot));
        ASSERT_TRUE(typeKey("Return"));
        ASSERT_TRUE(m_loop->runUntil([&] { return fileDialog() == nullptr; })) << "the chooser stays open";
    }
    // The window on the desktop that JUCE added last (a menu, a dialog).
    static juce::Component* newestOnDesktop()
    {
        auto& desktop = juce::Desktop::getInstance();
        const int count = desktop.getNumComponents();
        return count > 0 ? desktop.getComponent(count - 1) : nullptr;
    }
    // Waits until the X server shows, in `area` of the window (window
    // coordinates), what the window paints there now (its components drawn
    // into an image in-process); a closed menu or dialog that stays painted
    // differs in most of its pixels.
    ::testing::AssertionResult waitUntilRepainted(const std::string& window, juce::Rectangle<int> area)
    {
        auto* top = deviceController()->getDeviceView().getTopLevelComponent();
        area = area.getIntersection(top->getLocalBounds());
        int differing = -1;
        std::optional<guitest::Picture> now;
        m_loop->runUntil(
            [&] {
                std::string error;
                now = m_display.capture(window, error);
                if (!now)
                    return false;
                const auto painted = top->createComponentSnapshot(area, true, 1.0f);
                differing = 0;
                for (int y = 0; y < area.getHeight(); ++y)
                    for (int x = 0; x < area.getWidth(); ++x)
                    {
                        const auto shown = now->at(area.getX() + x, area.getY() + y).value_or(0);
                        const auto drawn = painted.getPixelAt(x, y).getARGB();
                        for (int shift : {0, 8, 16})
                            if (std::abs(int((shown >> shift) & 0xff) - int((drawn >> shift) & 0xff)) > 16)
                            {
                                ++differing;
                                break;
                            }
                    }
                // A few pixels may be a meter or a caret that moved between
                // the two pictures.
                return differing * 100 < area.getWidth() * area.getHeight();
            },
            10s);
        if (differing >= 0 && differing * 100 < area.getWidth() * area.getHeight())
            return ::testing::AssertionSuccess();
        if (now)
            now->save(guitest::screenshotPath("paint-stale"));
        return ::testing::AssertionFailure() << differing << " pixels of " << area.toString()
                                             << " show something else than the window paints (paint-stale.png)";
    }
};

TEST_P(AfterMenusAndDialogs, KeysWorkAsSoonAsAMenuOrADialogCloses)
{
    useProgramDialogs();
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    const auto& talkback = device()->getMonitoring()->getTalkback();
    const int id = talkback->getId();
    const auto& clocking = device()->getClocking();
    const int rateId = clocking->getSampleRate()->getId();
    // Ctrl+T, pressed with no click before it, switches talkback. The
    // closing window hands the keyboard back on the program's next turn: the
    // key goes once the X server says the window has it.
    const auto talkbackKeyWorks = [&](bool on) {
        if (!waitForFocus(window))
            return false;
        const auto before = received(id, on ? "true" : "false");
        EXPECT_TRUE(typeKey("ctrl+t"));
        return waitReceived(id, on ? "true" : "false", before + 1) &&
               m_loop->runUntil([&] { return talkback->getValue() == on; });
    };

    // Device > Sample Rate > the first rate, by the mouse and the keys.
    auto* menuBar = windowMenuBar();
    ASSERT_NE(menuBar, nullptr);
    // Its items, one child each, in the order of their names.
    ASSERT_EQ(menuBar->getNumChildComponents(), 4);
    auto* deviceMenu = menuBar->getChildComponent(2);
    const int desktop = juce::Desktop::getInstance().getNumComponents();
    ASSERT_TRUE(click(window, *deviceMenu));
    ASSERT_TRUE(m_loop->runUntil([&] { return juce::Desktop::getInstance().getNumComponents() > desktop; }));
    const auto ratesBefore = received(rateId, clocking->getSampleRates().front());
    for (const char* key : {"Down", "Down", "Right"})
        ASSERT_TRUE(typeKey(key));
    ASSERT_TRUE(m_loop->runUntil([&] { return juce::Desktop::getInstance().getNumComponents() > desktop + 1; }));
    screenshot("", shotName("keys-device-menu-open"));
    ASSERT_TRUE(typeKey("Return"));
    ASSERT_TRUE(waitReceived(rateId, clocking->getSampleRates().front(), ratesBefore + 1));
    ASSERT_TRUE(m_loop->runUntil([&] { return juce::Desktop::getInstance().getNumComponents() == desktop; }));
    EXPECT_TRUE(talkbackKeyWorks(true)) << "after a menu pick";
    screenshot(window, shotName("keys-after-menu-pick"));

    // The save dialog, cancelled.
    auto dialog = openFileDialog(window, "ctrl+s", "Where shall we save it for you[?]");
    ASSERT_TRUE(dialog);
    auto* cancel = findButton(*fileDialog(), "Cancel");
    ASSERT_NE(cancel, nullptr);
    ASSERT_TRUE(clickIn(*dialog, *cancel));
    ASSERT_TRUE(m_loop->runUntil([&] { return fileDialog() == nullptr; }));
    EXPECT_TRUE(talkbackKeyWorks(false)) << "after the save dialog was cancelled";

    // The save dialog, a snapshot saved.
    dialog = openFileDialog(window, "ctrl+s", "Where shall we save it for you[?]");
    ASSERT_TRUE(dialog);
    ASSERT_NO_FATAL_FAILURE(saveAs(*dialog, "keys"));
    ASSERT_TRUE(m_loop->runUntil([&] { return fileDialog() == nullptr; }));
    EXPECT_TRUE(talkbackKeyWorks(true)) << "after a snapshot was saved";
    screenshot(window, shotName("keys-after-save-dialog"));
}

TEST_P(AfterMenusAndDialogs, NothingClosedStaysPainted)
{
    useProgramDialogs();
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    auto* top = deviceController()->getDeviceView().getTopLevelComponent();
    auto& source =
        deviceController()->getOutputTabsController().getTabControllers().front()->getTab().getSourceButton();
    // The window as it is with the pointer on the source button.
    ASSERT_TRUE(moveTo(window, windowPoint(source, source.getWidth() / 2, source.getHeight() / 2)));
    ASSERT_TRUE(guitest::paintAtRest(*m_loop));
    const auto areaOf = [&](juce::Component& shown) { return shown.getScreenBounds() - top->getScreenPosition(); };

    // The source menu: "Custom Mix + Talkback", its third item, chosen by
    // the keys. (Nothing here makes the program paint or read its events
    // before the check: a screenshot would.)
    const int desktop = juce::Desktop::getInstance().getNumComponents();
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(m_loop->runUntil([&] { return juce::Desktop::getInstance().getNumComponents() > desktop; }));
    const auto menu = areaOf(*newestOnDesktop());
    for (const char* key : {"Down", "Down", "Down", "Return"})
        ASSERT_TRUE(xdotool({"key", key}));
    ASSERT_TRUE(m_loop->runUntil([&] { return juce::Desktop::getInstance().getNumComponents() == desktop; }));
    EXPECT_TRUE(waitUntilRepainted(window, menu)) << "the closed source menu stays painted";
    screenshot(window, shotName("paint-source-menu-closed"));

    // The save dialog, a snapshot saved.
    const auto dialog = openFileDialog(window, "ctrl+s", "Where shall we save it for you[?]");
    ASSERT_TRUE(dialog);
    const auto box = areaOf(*fileDialog());
    ASSERT_NO_FATAL_FAILURE(saveAs(*dialog, "painted"));
    ASSERT_TRUE(m_loop->runUntil([&] { return fileDialog() == nullptr; }));
    EXPECT_TRUE(waitUntilRepainted(window, box)) << "the closed save dialog stays painted";
    screenshot(window, shotName("paint-save-dialog-closed"));
}

// The meter-source menu of the settings panel, closed by the mouse as a
// person closes it (another source picked, the one already chosen picked,
// a click beside the menu), with the pointer left where it clicked: what
// the menu covered is painted again at once.
TEST_P(AfterMenusAndDialogs, AClosedComboBoxMenuIsNotLeftPainted)
{
    const auto window = open(testsupport::kMoravelMD3.name);
    ASSERT_FALSE(window.empty());
    auto* top = deviceController()->getDeviceView().getTopLevelComponent();
    auto& panel = deviceController()->getGlobalSettingsController().getDeviceSettingsController()->getSettingsView();
    auto& box = panel.getMeterSourceBox();
    const auto& meterSource = device()->getSettings()->getMeterSource();
    ASSERT_TRUE(meterSource);
    ASSERT_TRUE(click(window, menuBar()->getSettingsToggle()));
    ASSERT_TRUE(m_loop->runUntil([&] { return box.isShowing(); }));
    ASSERT_TRUE(guitest::paintAtRest(*m_loop));
    const auto sources = device()->getSettings()->getMeterSources();
    ASSERT_GE(sources.size(), 2u);
    const auto indexOf = [&](const std::string& text) {
        return int(std::find(sources.begin(), sources.end(), text) - sources.begin());
    };
    struct Case
    {
        const char* how;
        // Where to click, in the open menu; nothing for beside it.
        std::function<std::optional<int>()> item;
    };
    const Case cases[] = {
        {"another-source", [&] { return std::optional((indexOf(meterSource->getValue()) + 1) % int(sources.size())); }},
        {"same-source", [&] { return std::optional(indexOf(meterSource->getValue())); }},
        {"click-beside", [] { return std::optional<int>(); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.how);
        const int desktop = juce::Desktop::getInstance().getNumComponents();
        ASSERT_TRUE(click(window, box));
        ASSERT_TRUE(m_loop->runUntil([&] { return juce::Desktop::getInstance().getNumComponents() > desktop; }));
        auto* menu = newestOnDesktop();
        const auto opened = juce::Time::getMillisecondCounter();
        ASSERT_TRUE(m_loop->runUntil([&] { return menu->getNumChildComponents() == int(sources.size()); }));
        const auto area = menu->getScreenBounds() - top->getScreenPosition();
        const auto wanted = c.item();
        const std::string before = meterSource->getValue();
        juce::Point<int> at;
        if (wanted)
        {
            ASSERT_LT(*wanted, int(sources.size()));
            at = menu->getChildComponent(*wanted)->getScreenBounds().getCentre() - top->getScreenPosition();
        }
        else
        {
            // The panel's model name, right of the menu.
            auto& name = panel.getModelNameLabel();
            at = windowPoint(name, name.getWidth() - 4, name.getHeight() / 2);
        }
        // The toolkit's menus take no release of the button in their first
        // quarter of a second (the end of the click that opened them); a
        // person's click never comes that soon.
        ASSERT_TRUE(moveTo(window, at));
        ASSERT_TRUE(m_loop->runUntil([&] { return juce::Time::getMillisecondCounter() > opened + 300; }));
        ASSERT_TRUE(xdotool({"click", "1"}));
        if (!m_loop->runUntil([&] { return juce::Desktop::getInstance().getNumComponents() == desktop; }))
        {
            screenshot("", shotName(std::string("combo-still-open-") + c.how));
            FAIL() << "the menu stays open";
        }
        if (wanted && sources[std::size_t(*wanted)] != before)
        {
            EXPECT_TRUE(m_loop->runUntil([&] { return meterSource->getValue() == sources[std::size_t(*wanted)]; }))
                << "the pick never came back from the device";
        }
        EXPECT_TRUE(waitUntilRepainted(window, area)) << "the closed meter-source menu stays painted";
        screenshot(window, shotName(std::string("paint-combo-closed-") + c.how));
    }
}

// A file chooser takes typing as soon as it opens: a name typed, and
// Return, saves the snapshot under that name; the load chooser loads it the
// same way.
TEST_P(AfterMenusAndDialogs, FileChoosersTakeANameTypedAtOnce)
{
    const auto home = useProgramDialogs();
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    const auto file = home / "Documents" / "typed.kvx";

    ASSERT_NO_FATAL_FAILURE(
        typeIntoChooser(window, "ctrl+s", "Where shall we save it for you[?]", "typed", "chooser-save-typed"));
    ASSERT_TRUE(m_loop->runUntil([&] { return std::filesystem::exists(file); })) << "nothing saved as " << file;

    // The load sends the file's snapshot to the server.
    const auto snapshotItem = "<item id=\"" + std::to_string(device()->getSnapshot()->getId()) + "\" value=";
    const auto loads = [&] { return receivedHolding(snapshotItem); };
    const auto before = loads();
    ASSERT_NO_FATAL_FAILURE(
        typeIntoChooser(window, "ctrl+l", "Choose session file", "typed.kvx", "chooser-load-typed"));
    EXPECT_TRUE(m_loop->runUntil([&] { return loads() > before; })) << "nothing loaded";
    screenshot(window, shotName("chooser-typed-loaded"));
}

// A menu title picked for a dialog (File > Save Snapshot...) is not lit once
// the dialog has closed and the pointer is elsewhere: it looks as the other
// titles do.
TEST_P(AfterMenusAndDialogs, AMenuTitleIsNotLitAfterItsDialog)
{
    useProgramDialogs();
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    auto* top = deviceController()->getDeviceView().getTopLevelComponent();
    auto* menuBar = windowMenuBar();
    ASSERT_TRUE(menuBar && menuBar->getNumChildComponents() == 4);
    auto* file = menuBar->getChildComponent(0);
    auto* help = menuBar->getChildComponent(3);
    const int desktop = juce::Desktop::getInstance().getNumComponents();
    ASSERT_TRUE(click(window, *file));
    ASSERT_TRUE(m_loop->runUntil([&] { return juce::Desktop::getInstance().getNumComponents() > desktop; }));
    for (const char* key : {"Down", "Return"})
        ASSERT_TRUE(typeKey(key));
    ASSERT_TRUE(m_loop->runUntil([&] { return fileBrowser() != nullptr && fileDialog()->isShowing(); }));
    auto* cancel = findButton(*fileDialog(), "Cancel");
    ASSERT_NE(cancel, nullptr);
    const auto dialog = m_display.waitForWindow("^Where shall we save it for you[?]$");
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(clickIn(*dialog, *cancel));
    ASSERT_TRUE(m_loop->runUntil([&] { return fileDialog() == nullptr; }));
    // The pointer now rests on the device view.
    ASSERT_TRUE(moveTo(window, {top->getWidth() / 2, top->getHeight() / 2}));
    ASSERT_TRUE(guitest::catchUp(*m_loop));
    const auto shot = screenshot(window, shotName("menu-title-after-dialog"));
    const auto titleColour = [&](juce::Component& title) {
        const auto at = windowPoint(title, 2, title.getHeight() / 2);
        return guitest::pixelAt(shot, at.x, at.y).value_or(0);
    };
    EXPECT_EQ(titleColour(*file), titleColour(*help)) << "File stays lit";
}

// A menu title or a drop-down clicked on a window left still for a while,
// with the pointer already resting on it (no hover paint before the click),
// opens and stays open until the user closes it.
TEST_P(AfterMenusAndDialogs, AMenuClickedOnAStillWindowStaysOpen)
{
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    auto* top = deviceController()->getDeviceView().getTopLevelComponent();
    auto* menuBar = windowMenuBar();
    ASSERT_TRUE(menuBar && menuBar->getNumChildComponents() == 4);
    const auto* main = dynamic_cast<MainWindow*>(top);
    ASSERT_NE(main, nullptr);
    auto& source =
        deviceController()->getOutputTabsController().getTabControllers().front()->getTab().getSourceButton();
    const struct
    {
        const char* name;
        juce::Component* component;
    } cases[] = {{"help", menuBar->getChildComponent(3)}, {"source", &source}};
    auto& desktop = juce::Desktop::getInstance();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int before = desktop.getNumComponents();
        ASSERT_TRUE(moveTo(window, windowPoint(*c.component, c.component->getWidth() / 2, 4)));
        ASSERT_TRUE(guitest::paintAtRest(*m_loop));
        // Unpainted for longer than the toolkit keeps a window's image unused
        // (3 s): the time itself is what this case is about.
        ASSERT_TRUE(m_loop->runUntil(
            [&] { return juce::Time::getApproximateMillisecondCounter() - main->getLastPaintMs() > 3500; }, 30s))
            << "the window kept painting";
        ASSERT_TRUE(xdotool({"click", "1"}));
        ASSERT_TRUE(m_loop->runUntil([&] { return desktop.getNumComponents() > before; }))
            << "no menu open (none opened, or it closed at once)";
        // The window's paints and what the window manager says of them.
        ASSERT_TRUE(guitest::paintNow(*m_loop));
        ASSERT_TRUE(guitest::catchUp(*m_loop));
        EXPECT_FALSE(m_loop->runUntil([&] { return desktop.getNumComponents() == before; }, 2s))
            << "the menu closed by itself";
        screenshot("", shotName(std::string("still-window-") + c.name + "-menu"));
        ASSERT_TRUE(typeKey("Escape"));
        ASSERT_TRUE(m_loop->runUntil([&] { return desktop.getNumComponents() == before; }));
    }
}

// The window tells the window manager its minimum, 1100 x 810, as its own
// size (no frame taken off), and cannot be made smaller through it.
TEST_P(AfterMenusAndDialogs, TheWindowManagerIsToldTheMinimumSize)
{
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    std::string hints;
    EXPECT_TRUE(m_loop->runUntil([&] {
        hints = m_display.run("xprop", {"-id", window, "WM_NORMAL_HINTS"}).output;
        return hints.find("program specified minimum size: 1100 by 810") != std::string::npos;
    })) << hints;
    if (!GetParam())
        return; // without a window manager nothing holds a window to them
    // Larger first, so that asking for less changes the size whatever the
    // window manager allows (xdotool waits for the change).
    ASSERT_TRUE(xdotool({"windowsize", "--sync", window, "1300", "1000"}));
    ASSERT_TRUE(xdotool({"windowsize", "--sync", window, "600", "400"}));
    ASSERT_TRUE(guitest::catchUp(*m_loop));
    const auto size = m_display.geometry(window);
    ASSERT_TRUE(size);
    EXPECT_GE(size->width, MainWindow::kDefaultWidth);
    EXPECT_GE(size->height, MainWindow::kDefaultHeight);
    screenshot("", shotName("window-made-small"));
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, AfterMenusAndDialogs, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Openbox" : "NoWindowManager"); });

// As a person meets the window, with a small window manager and without.
class AsAPersonMeetsIt : public AfterMenusAndDialogs
{
protected:
    // Every set request the server has received from a client so far.
    std::size_t setsReceived() const { return receivedHolding("<set devid="); }
    void wheelScrollsAndChangesNothing(const std::string& window, WheelScrollViewport& viewport, SmartFader& control,
                                       const std::string& column, const std::function<void()>& away,
                                       const std::function<void()>& back);
};

// Wheel notches over a scrolling column scroll it and change no control,
// also once the scrolling has brought a fader or a knob under the still
// pointer; a new turn with the pointer resting on that control moves it.
// `back` selects the page the column is on (after a key that selects
// another page, `away`).
void AsAPersonMeetsIt::wheelScrollsAndChangesNothing(const std::string& window, WheelScrollViewport& viewport,
                                                     SmartFader& control, const std::string& column,
                                                     const std::function<void()>& away,
                                                     const std::function<void()>& back)
{
    ASSERT_TRUE(guitest::paintAtRest(*m_loop));
    auto* content = viewport.getViewedComponent();
    const int range = content->getHeight() - viewport.getViewHeight();
    ASSERT_GT(range, 0) << "the " << column << " column does not scroll: " << content->getHeight() << " in "
                        << viewport.getViewHeight() << [&] {
                               std::string parts;
                               for (auto* child : content->getChildren())
                                   parts += " " + child->getBounds().toString().toStdString();
                               return parts;
                           }();
    ASSERT_EQ(viewport.getViewPositionY(), 0);
    // How far one notch scrolls the column (a gesture of its own, at the
    // column's top left corner); then back to the top.
    ASSERT_TRUE(moveTo(window, windowPoint(viewport, 2, 2)));
    ASSERT_TRUE(xdotool({"click", "5"}));
    ASSERT_TRUE(m_loop->runUntil([&] { return viewport.getViewPositionY() > 0; }));
    const int step = viewport.getViewPositionY();
    viewport.setViewPosition(0, 0);
    // The pointer above the control, at its middle, a few whole notches
    // above it: the gesture brings the control right under the pointer.
    const auto area = content->getLocalArea(&control, control.getLocalBounds());
    // The gesture starts where no control takes the wheel.
    const auto overAControl = [&](int y) {
        for (auto* c = content->getComponentAt(area.getCentreX(), y); c != nullptr && c != content;
             c = c->getParentComponent())
            if (dynamic_cast<juce::Slider*>(c) != nullptr)
                return true;
        return false;
    };
    int notches = std::min({3, (area.getCentreY() - 2) / step, range / step});
    while (notches > 1 && overAControl(area.getCentreY() - notches * step))
        --notches;
    ASSERT_GE(notches, 1) << "the control is in sight from the start";
    const int startY = area.getCentreY() - notches * step;
    ASSERT_FALSE(overAControl(startY)) << "no place above the control to start from";
    const auto before = setsReceived();

    // One gesture: 12 notches down at a still pointer, 40 ms apart.
    ASSERT_TRUE(moveTo(window, windowPoint(viewport, area.getCentreX(), startY)));
    ASSERT_TRUE(xdotool({"click", "--repeat", "12", "--delay", "40", "5"}));
    // Every notch has been handled once a key after them has.
    away();
    const int scrolled = viewport.getViewPositionY();
    EXPECT_GT(scrolled, 0) << "the column did not scroll";
    EXPECT_GE(startY + scrolled, area.getY()) << "the control never came under the pointer";
    back();
    screenshot(window, shotName("wheel-scrolled-" + column));
    // Anything the window sent reached the server before this rate set.
    const auto& clocking = device()->getClocking();
    const auto rate = clocking->getSampleRate()->getValue();
    const auto rates = received(clocking->getSampleRate()->getId(), rate);
    clocking->setSampleRate(rate);
    ASSERT_TRUE(waitReceived(clocking->getSampleRate()->getId(), rate, rates + 1));
    EXPECT_EQ(setsReceived(), before + 1) << "the gesture changed a control";

    // A new turn with the pointer resting on the control moves it.
    const auto shown = viewport.getLocalArea(&control, control.getLocalBounds());
    ASSERT_TRUE(viewport.getLocalBounds().contains(shown.getCentre())) << "the control is out of sight";
    const auto sets = setsReceived();
    const int y = control.isVertical() ? static_cast<int>(control.getPositionOfValue(control.getValue()))
                                       : control.getHeight() / 2;
    // Ten notches towards the end of its range that it is not at (a gain
    // knob goes from 0 to 8 dB at once).
    ASSERT_TRUE(moveTo(window, windowPoint(control, control.getWidth() / 2, y)));
    ASSERT_TRUE(
        xdotool({"click", "--repeat", "10", "--delay", "40", control.getValue() >= control.getMaximum() ? "5" : "4"}));
    EXPECT_TRUE(m_loop->runUntil([&] { return setsReceived() > sets; }))
        << "the control did not take the wheel: " << control.getValue() << " of " << control.getMinimum() << ".."
        << control.getMaximum() << (control.isEnabled() ? "" : ", disabled");
}

// The settings page of a Quindel QD is taller than the window; the
// talkback level fader lies below its first screenful.
TEST_P(AsAPersonMeetsIt, AWheelGestureThatScrollsTheSettingsPageChangesNoControl)
{
    const auto window = open("Quindel QD");
    ASSERT_FALSE(window.empty());
    auto* controller = deviceController();
    ASSERT_TRUE(menuBar() && click(window, menuBar()->getSettingsToggle()));
    ASSERT_TRUE(m_loop->runUntil([&] { return controller->getDeviceView().isSettingsShown(); }));
    auto* talkback = controller->getGlobalSettingsController().getTalkbackSettingsController();
    ASSERT_NE(talkback, nullptr);
    // Other computers ask for approval: their rows make the page taller
    // than the window.
    auto& viewport = controller->getGlobalSettingsController().getSettingsView().getViewport();
    std::vector<std::unique_ptr<testsupport::ProtocolClient>> others;
    for (int i = 0; i < 6; ++i)
    {
        const auto name = "laptop-" + std::to_string(i);
        others.push_back(std::make_unique<testsupport::ProtocolClient>(tcpPort(*m_server)));
        others.back()->keepAlive(); // the shipped time-out: their rows stay through the scrolling
        others.back()->sendDetails(name, name + "-key");
        others.back()->send("<device-subscribe devid=\"" + std::to_string(device()->getId()) +
                            "\" subscribe=\"true\"/>");
    }
    ASSERT_TRUE(
        m_loop->runUntil([&] { return viewport.getViewedComponent()->getHeight() > viewport.getHeight() + 100; }, 30s))
        << "the page is " << viewport.getViewedComponent()->getHeight() << " high in " << viewport.getHeight();
    const auto page = [&](const char* keys, int wanted) {
        key(window, keys);
        ASSERT_TRUE(m_loop->runUntil([&] { return selectedPage() == wanted; })) << keys;
    };
    wheelScrollsAndChangesNothing(
        window, controller->getGlobalSettingsController().getSettingsView().getViewport(),
        talkback->getTalkbackView().getLevelFader(), "settings", [&] { page("i", 0); }, [] {});
}

// The input page of a Quindel QB is taller than the window; its last gain
// knob lies below the first screenful.
TEST_P(AsAPersonMeetsIt, AWheelGestureThatScrollsTheInputPageChangesNoKnob)
{
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    auto* controller = deviceController();
    const auto page = [&](const char* keys, int wanted) {
        key(window, keys);
        ASSERT_TRUE(m_loop->runUntil([&] { return selectedPage() == wanted; })) << keys;
    };
    page("i", 0);
    GainKnob* knob = nullptr;
    AnalogueInput* input = nullptr;
    for (const auto& cell : controller->getInputSettingsController().getInputControllers())
        if (auto& shown = cell->getInputView().getGainKnob(); shown.isVisible() && shown.getHeight() > 0)
        {
            knob = &shown;
            input = dynamic_cast<AnalogueInput*>(cell->getInput());
        }
    ASSERT_NE(knob, nullptr);
    // At 30 dB: a turn either way moves it (below 8 dB it keeps to 0).
    ASSERT_NE(input, nullptr);
    input->setGain(30);
    ASSERT_TRUE(m_loop->runUntil([&] { return knob->getValue() == 30.0; }));
    wheelScrollsAndChangesNothing(
        window, controller->getInputSettingsController().getSettingsView().getViewport(), *knob, "input",
        [&] { page("o", 1); }, [&] { page("i", 0); });
}

// A snapshot name with a dot of its own is saved with ".kvx", and the load
// chooser lists it.
TEST_P(AsAPersonMeetsIt, ASnapshotNameWithADotIsSavedAsASnapshotFile)
{
    const auto documents = useProgramDialogs() / "Documents";
    const auto window = open(testsupport::kQuindelQB.name);
    ASSERT_FALSE(window.empty());
    ASSERT_NO_FATAL_FAILURE(savedAndListed(window, documents, "mix v1.2", shotName("load-dialog-lists-mix-v1.2")));
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, AsAPersonMeetsIt, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Openbox" : "NoWindowManager"); });

// The input page of one model of each device class (Quindel, Quindel USB,
// Moravel 2nd and 3rd Gen) at the window's default and least size, with and
// without the settings panel: every analogue input has its cell and every
// control its room. The screenshots input-page-<model>[-settings] show it.
class InputPageOfEachFamily : public DeviceWindowOnScreen, public ::testing::WithParamInterface<const char*>
{};

TEST_P(InputPageOfEachFamily, ShowsEveryInputWithItsControls)
{
    const char* model = GetParam();
    const auto window = open(model);
    ASSERT_FALSE(window.empty());
    auto* controller = deviceController();
    key(window, "i");
    ASSERT_TRUE(m_loop->runUntil([&] { return controller->getSelectedPage() == 0; }));
    auto& page = controller->getInputSettingsController();
    std::vector<std::string> analogue, cells;
    for (const auto& input : device()->getInputs())
        if (input->getType() == InputAnalogue)
            analogue.push_back(input->getName());
    for (const auto& cell : page.getInputControllers())
        cells.push_back(cell->getInputView().getNameLabel().getText().toStdString());
    EXPECT_EQ(cells, analogue);
    EXPECT_EQ(page.getSettingsView().getTopLevelComponent()->getWidth(), MainWindow::kDefaultWidth);

    auto& viewport = page.getSettingsView().getViewport();
    const auto shots = [&](const std::string& name) {
        EXPECT_EQ(inputpage::misplacedControls(page), std::vector<std::string>{}) << name;
        viewport.setViewPosition(0, 0);
        screenshot(window, name);
        if (viewport.getViewedComponent()->getHeight() > viewport.getViewHeight())
        {
            viewport.setViewPosition(0, viewport.getViewedComponent()->getHeight());
            screenshot(window, name + "-end");
            viewport.setViewPosition(0, 0);
        }
    };
    shots("input-page-" + fileNameOf(model));

    // PAD, where the input has it, is clicked like any switch and sends
    // "pad"; the echo turns the button on.
    for (const auto& cell : page.getInputControllers())
    {
        auto* input = dynamic_cast<AnalogueInput*>(cell->getInput());
        auto& pad = cell->getInputView().getSwitchButton(InputCellSwitchId::Pad);
        if (!input || !input->getPad() || !pad.isShowing())
            continue;
        ASSERT_FALSE(input->getPad()->getValue());
        ASSERT_TRUE(click(window, pad));
        EXPECT_TRUE(waitReceived(input->getPad()->getId(), "true"));
        EXPECT_TRUE(m_loop->runUntil([&] { return input->getPad()->getValue() && pad.getToggleState(); }));
        break;
    }

    ASSERT_TRUE(menuBar() && click(window, menuBar()->getSettingsToggle()));
    const int besideSettings = DeviceView::kSettingsWidth + DeviceView::kMargin;
    ASSERT_TRUE(m_loop->runUntil([&] { return page.getSettingsView().getX() == besideSettings; }));
    shots("input-page-" + fileNameOf(model) + "-settings");
}

INSTANTIATE_TEST_SUITE_P(Families, InputPageOfEachFamily,
                         ::testing::Values("Quindel QB", "Quindel QA USB", "Moravel MA (2nd Gen)",
                                           "Moravel MD (3rd Gen)"),
                         [](const auto& info) {
                             auto name = fileNameOf(info.param);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
