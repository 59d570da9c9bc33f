// The settings panels under Xvfb against the real server with an emulated
// interface: screenshots of each panel, and a person's clicks, drags and
// keys sending exactly the sets the panels promise, followed by the
// server's echo.

#include "client/ui/layout/StackContainer.h"
#include "client/ui/panels/DeviceSettingsController.h"
#include "client/ui/panels/GlobalSettingsController.h"
#include "client/ui/panels/MonitorController.h"
#include "client/ui/panels/SpeakerSwitchingController.h"
#include "client/ui/panels/TalkbackSettingsController.h"
#include "tests/gui/panels/PanelScreenRig.h"
#include "tests/gui/panels/PanelTestSupport.h"
#include "tests/support/ReferenceModels.h"

#include <gtest/gtest.h>

using namespace paneltest;

namespace {

// A column of panels as the settings page stacks them.
struct Column : StackContainer
{
    explicit Column(std::initializer_list<juce::Component*> panels) : StackContainer(StackContainer::Vertical)
    {
        setSpacing(10);
        for (auto* panel : panels)
            addAndMakeVisible(panel);
        setSize(295, 100);
    }
};

} // namespace

TEST_F(PanelScreenTest, DeviceSettingsMonitorAndSpeakerSwitchingOfAnInterface)
{
    auto device = connect(testsupport::kMoravelMD3.name);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->getMonitoring());
    ASSERT_TRUE(device->getSettings());
    const int devid = device->getId();
    DeviceSettingsController settings(*device);
    SpeakerSwitchingController speakers(*device->getMonitoring());
    MonitorController monitor(*device->getMonitoring());
    Column page{settings.getView(), speakers.getView(), monitor.getView()};
    device->subscribe();
    ASSERT_TRUE(runUntil([&] { return !device->getFirmware()->getVersion()->getValue().empty(); }));
    m_sent->sent.clear();
    show(page, 295, page.getHeight());
    screenshot("panels-device-settings-monitor-speakers");

    auto& settingsView = settings.getSettingsView();
    EXPECT_EQ(settingsView.getModelNameLabel().getText(), testsupport::kMoravelMD3.name);
    EXPECT_EQ(settingsView.getFirmwareLabel().getText(),
              "Firmware: " + juce::String(device->getFirmware()->getVersion()->getValue()));

    // Monitor: a preset that is not the current one.
    auto& monitorView = *static_cast<MonitorView*>(monitor.getView());
    const auto& presets = device->getMonitoring()->getPresetValues();
    ASSERT_GE(presets.size(), 2u);
    const auto current = device->getMonitoring()->getPresetValue();
    const std::size_t chosen = presets[0] == current ? 1 : 0;
    EXPECT_EQ(monitorView.getSelectedPreset(), current);
    clickOn(*monitorView.getPresetButtons()[chosen], 8, 8);
    EXPECT_TRUE(expectSent({oneItemSet(devid, device->getMonitoring()->getPreset()->getId(), presets[chosen])}));
    ASSERT_TRUE(runUntil([&] { return monitorView.getPresetButtons()[chosen]->getToggleState(); }));

    // Speaker switching on: sent, echoed, the monitor panel faded.
    auto& speakersView = *static_cast<SpeakerSwitchingView*>(speakers.getView());
    const auto altEnable = device->getMonitoring()->getGroups().front()->getAltEnable();
    ASSERT_TRUE(altEnable);
    ASSERT_FALSE(altEnable->getValue());
    clickOn(speakersView.getSwitch(), 29, 16);
    EXPECT_TRUE(expectSent({oneItemSet(devid, altEnable->getId(), "true")}));
    ASSERT_TRUE(runUntil([&] { return altEnable->getValue() && !monitorView.isEnabled(); }));
    screenshot("panels-speaker-switching-enabled");
    // The faded monitor panel takes no clicks.
    clickOn(*monitorView.getPresetButtons()[chosen == 0 ? 1 : 0], 8, 8);
    EXPECT_TRUE(expectSent({}));
    clickOn(speakersView.getSwitch(), 58 + 29, 16);
    EXPECT_TRUE(expectSent({oneItemSet(devid, altEnable->getId(), "false")}));
    ASSERT_TRUE(runUntil([&] { return !altEnable->getValue() && monitorView.isEnabled(); }));

    // Retain 48V on.
    const auto phantom = device->getSettings()->getPhantomPersistence();
    ASSERT_TRUE(phantom);
    const bool phantomBefore = phantom->getValue();
    auto& retain = settingsView.getRetain48VButton();
    clickOn(retain, phantomBefore ? retain.getWidth() * 3 / 4 : retain.getWidth() / 4, retain.getHeight() / 2);
    EXPECT_TRUE(expectSent({oneItemSet(devid, phantom->getId(), phantomBefore ? "false" : "true")}));
    ASSERT_TRUE(runUntil([&] { return phantom->getValue() != phantomBefore; }));

    // Meter source: the box's menu, the next entry.
    const auto& meterSources = device->getSettings()->getMeterSources();
    const auto meterSource = device->getSettings()->getMeterSource();
    const auto position = std::find(meterSources.begin(), meterSources.end(), meterSource->getValue());
    ASSERT_NE(position, meterSources.end());
    ASSERT_NE(position + 1, meterSources.end());
    clickCentre(settingsView.getMeterSourceBox());
    screenshot("panels-meter-source-menu", true);
    key("Down");
    key("Return");
    EXPECT_TRUE(expectSent({oneItemSet(devid, meterSource->getId(), *(position + 1))}));
    ASSERT_TRUE(runUntil([&] { return meterSource->getValue() == *(position + 1); }));

    // The nickname: a click edits it, Return sends it; 31 characters at most.
    auto& nickname = settingsView.getNicknameLabel();
    clickOn(nickname, 10, nickname.getHeight() / 2);
    ASSERT_TRUE(runUntil([&] { return nickname.isBeingEdited(); }));
    key("ctrl+a");
    type("Studio A");
    ASSERT_TRUE(runUntil([&] { return nickname.getText(true) == "Studio A"; })) << nickname.getText(true);
    key("Return");
    EXPECT_TRUE(expectSent({oneItemSet(devid, device->getNickname()->getId(), "Studio A")}));
    ASSERT_TRUE(runUntil([&] { return device->getNicknameValue() == "Studio A"; }));
    clickOn(nickname, 10, nickname.getHeight() / 2);
    key("ctrl+a");
    ASSERT_TRUE(runUntil([&] { return nickname.isBeingEdited(); }));
    type("abcdefghijklmnopqrstuvwxyz0123456789");
    // The editor took 31 characters.
    ASSERT_TRUE(runUntil([&] { return nickname.getText(true) == "abcdefghijklmnopqrstuvwxyz01234"; }))
        << nickname.getText(true);
    key("Return");
    EXPECT_TRUE(expectSent({oneItemSet(devid, device->getNickname()->getId(), "abcdefghijklmnopqrstuvwxyz01234")}));
    ASSERT_TRUE(runUntil([&] { return device->getNicknameValue() == "abcdefghijklmnopqrstuvwxyz01234"; }));
    screenshot("panels-device-settings-after");

    // Cleared: nothing is sent (sends leave at once), and the field shows
    // the name the device keeps.
    clickOn(nickname, 10, nickname.getHeight() / 2);
    ASSERT_TRUE(runUntil([&] { return nickname.isBeingEdited(); }));
    key("ctrl+a");
    key("BackSpace");
    ASSERT_TRUE(runUntil([&] { return nickname.getText(true).isEmpty(); }));
    key("Return");
    ASSERT_TRUE(runUntil([&] { return !nickname.isBeingEdited(); }));
    EXPECT_TRUE(m_sent->sent.empty());
    EXPECT_EQ(nickname.getText(), "abcdefghijklmnopqrstuvwxyz01234");
    screenshot("panels-device-settings-nickname-cleared");
}

TEST_F(PanelScreenTest, TalkbackPanelOfAnInterface)
{
    auto device = connect(testsupport::kQuindelQAUsb.name);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->getSettings());
    ASSERT_TRUE(device->getSettings()->hasTalkback());
    const int devid = device->getId();
    TalkbackSettingsController talkback(*device->getSettings());
    Column page{talkback.getView()};
    device->subscribe();
    const auto source = device->getSettings()->getTalkbackInputSource();
    const auto attenuation = device->getSettings()->getSourceAttenuation();
    ASSERT_TRUE(runUntil([&] { return !source->getValue().empty(); }));
    m_sent->sent.clear();
    show(page, 295, page.getHeight());
    auto& view = talkback.getTalkbackView();
    EXPECT_EQ(view.getSourceChooser().getText(), juce::String(source->getValue()));
    screenshot("panels-talkback");

    // A drag to the left end: attenuation 25 last; the echo settles there.
    auto& fader = view.getLevelFader();
    const int y = fader.getHeight() / 2;
    const int thumb = static_cast<int>(fader.getPositionOfValue(fader.getValue()));
    drag(fader, {thumb, y}, {thumb - fader.getWidth(), y});
    runUntil(
        [&] { return !m_sent->sent.empty() && m_sent->sent.back() == oneItemSet(devid, attenuation->getId(), "25"); },
        std::chrono::seconds(10));
    ASSERT_FALSE(m_sent->sent.empty());
    EXPECT_EQ(m_sent->sent.back(), oneItemSet(devid, attenuation->getId(), "25"));
    m_sent->sent.clear();
    ASSERT_TRUE(runUntil([&] { return attenuation->getValue() == 25; }));
    // Held echoes of the drag are shown after it settles, but never sent.
    ASSERT_TRUE(runUntil([&] { return !fader.isHoldingModelValues(); }));
    EXPECT_TRUE(expectSent({}));
    EXPECT_DOUBLE_EQ(fader.getValue(), -25.0);

    // A double-click returns the fader to 0 dB.
    clickOn(fader, fader.getWidth() / 2, y, 2);
    EXPECT_TRUE(expectSent({oneItemSet(devid, attenuation->getId(), "0")}));
    ASSERT_TRUE(runUntil([&] { return attenuation->getValue() == 0; }));

    // The source menu: the analogue submenu's second available input.
    std::vector<std::string> analogue;
    for (const auto& input : device->getSettings()->getTalkbackInputs())
    {
        if (input->getName().find("Analogue") != std::string::npos && input->getAvailable() &&
            input->getAvailable()->getValue())
            analogue.push_back(input->getName());
    }
    ASSERT_GE(analogue.size(), 2u);
    clickCentre(view.getSourceChooser());
    screenshot("panels-talkback-menu", true);
    key("Down");
    key("Right");
    key("Down");
    screenshot("panels-talkback-submenu", true);
    key("Return");
    EXPECT_TRUE(expectSent({oneItemSet(devid, source->getId(), analogue[1])}));
    ASSERT_TRUE(runUntil([&] { return source->getValue() == analogue[1]; }));
    EXPECT_EQ(view.getSourceChooser().getText(), juce::String(analogue[1]));
}

TEST_F(PanelScreenTest, SettingsPageOfAnInterfaceScrolls)
{
    auto device = connect(testsupport::kQuindelQB.name);
    ASSERT_TRUE(device);
    GlobalSettingsController controller(*device);
    auto& page = controller.getSettingsView();
    device->subscribe();
    ASSERT_TRUE(runUntil([&] { return !device->getFirmware()->getVersion()->getValue().empty(); }));
    m_sent->sent.clear();
    // The page as the device window shows it: the side panel's width, less
    // high than its panels.
    show(page, 310, 600);
    auto& stack = page.getPanelStack();
    ASSERT_GT(stack.getHeight(), 600);
    EXPECT_NE(controller.getSpeakerSwitchingController(), nullptr);
    EXPECT_NE(controller.getMonitorController(), nullptr);
    EXPECT_NE(controller.getTalkbackSettingsController(), nullptr);
    EXPECT_NE(controller.getAuthorisationController(), nullptr);
    screenshot("panels-settings-page-top");

    // The wheel scrolls the page though the viewport shows no bar; the
    // separate bar follows.
    auto& viewport = page.getViewport();
    auto& bar = page.getScrollBar();
    EXPECT_TRUE(bar.isVisible());
    const auto centre = pointOf(page, 160, 300);
    ASSERT_TRUE(moveTo(centre));
    ASSERT_TRUE(m_display->run("xdotool", {"click", "--repeat", "5", "--delay", "50", "5"}).ok());
    ASSERT_TRUE(runUntil([&] { return viewport.getViewPositionY() > 0; }));
    catchUp(); // every notch of the wheel
    EXPECT_EQ(static_cast<int>(bar.getCurrentRangeStart()), viewport.getViewPositionY());

    // Dragging the separate bar's thumb back to the top scrolls the panels.
    const int thumbY = static_cast<int>(bar.getCurrentRangeStart() * bar.getHeight() / bar.getMaximumRangeLimit());
    drag(bar, {4, thumbY + 10}, {4, thumbY + 10 - bar.getHeight()});
    ASSERT_TRUE(runUntil([&] { return viewport.getViewPositionY() == 0; }));
    EXPECT_DOUBLE_EQ(page.getScrollPosition(), 0.0);
    // And to the bottom.
    drag(bar, {4, 10}, {4, bar.getHeight() + 50});
    ASSERT_TRUE(runUntil([&] { return viewport.getViewPositionY() == stack.getHeight() - viewport.getHeight(); }));
    screenshot("panels-settings-page-bottom");
    // Scrolling sends nothing.
    EXPECT_TRUE(expectSent({}));
}
