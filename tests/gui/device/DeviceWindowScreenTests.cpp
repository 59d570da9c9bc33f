// The device window as a person uses it: the real main controller, main
// window and device window on an X server of the test's own, against the
// real server and emulated interfaces. Keys and clicks go through xdotool;
// the sets they send are read in the server's message trace, and the window
// follows the server's echoes. Screenshots go to build/screenshots.

#include "client/AudioSystemModel.h"
#include "client/Device.h"
#include "client/MainController.h"
#include "client/ui/JuceViewFactory.h"
#include "client/ui/device/DeviceController.h"
#include "client/ui/device/SnapshotFile.h"
#include "common/Settings.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/gui/device/DeviceTestSupport.h"
#include "tests/gui/device/ScriptedDialogs.h"
#include "tests/gui/support/GuiRig.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

using namespace std::chrono_literals;

namespace {

std::string fileNameOf(std::string model)
{
    for (auto& c : model)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '-';
    return model;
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
        startListening();
        m_model = createAudioSystemModel();
        m_controller = std::make_unique<MainController>(m_model, m_views);
        EXPECT_TRUE(m_loop->runUntil([&] { return deviceController() != nullptr; }, 60s));
        if (!deviceController())
            return {};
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

    guitest::XvfbDisplay m_display{1280, 900};
    clienttest::LogCapture m_log{TraceXmlMessages};
    testsupport::TempDir m_files{"device-window-files"};
    std::shared_ptr<devicetest::ScriptedDialogs> m_dialogs;
    std::unique_ptr<clienttest::MessageLoop> m_loop;
    std::shared_ptr<AudioSystemModel> m_model;
    JuceViewFactory m_views;
    std::unique_ptr<MainController> m_controller;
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
    auto* controller = deviceController();
    const auto& monitoring = device()->getMonitoring();
    ASSERT_TRUE(monitoring && monitoring->getTalkback());
    const int talkback = monitoring->getTalkback()->getId();
    auto& bar = controller->getMenuController().getMenuView();
    ASSERT_TRUE(bar.hasTalkButton());

    key(window, "ctrl+t");
    ASSERT_TRUE(waitReceived(talkback, "true"));
    ASSERT_TRUE(m_loop->runUntil([&] { return bar.getTalkButton().getToggleState(); }));
    screenshot(window, "device-talkback-on");
    key(window, "ctrl+t");
    ASSERT_TRUE(waitReceived(talkback, "false"));
    ASSERT_TRUE(m_loop->runUntil([&] { return !bar.getTalkButton().getToggleState(); }));

    // A short click on the talk button latches talkback on.
    ASSERT_TRUE(click(window, bar.getTalkButton()));
    ASSERT_TRUE(waitReceived(talkback, "true", 2));
    ASSERT_TRUE(m_loop->runUntil([&] { return bar.getTalkButton().getToggleState(); }));
    ASSERT_TRUE(click(window, bar.getTalkButton()));
    ASSERT_TRUE(waitReceived(talkback, "false", 2));

    // The page tab and the gear.
    ASSERT_TRUE(click(window, bar.getPageTabs(), -bar.getPageTabs().getWidth() / 4));
    ASSERT_TRUE(m_loop->runUntil([&] { return controller->getSelectedPage() == 0; }));
    ASSERT_TRUE(click(window, bar.getSettingsToggle()));
    ASSERT_TRUE(m_loop->runUntil([&] { return bar.getSettingsToggle().getToggleState(); }));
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

} // namespace
