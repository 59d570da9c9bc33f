// The monitor, speaker switching and device settings panels without a
// display: a device built from a description, the user's actions on the
// views, the exact set requests they produce, and the views following the
// server's echoes. The JUCE message loop runs on the test's thread.

#include "client/ui/panels/DeviceSettingsController.h"
#include "client/ui/panels/MonitorController.h"
#include "client/ui/panels/SpeakerSwitchingController.h"
#include "tests/gui/panels/PanelTestSupport.h"

#include <gtest/gtest.h>

using namespace paneltest;

// Follows one preset through the whole loop: the button click reaches the controller, the
// controller records a set request, and only the echo moves the view's selection.
TEST_F(PanelTest, MonitorPanelOffersThePresetsAndSendsTheChosenOne)
{
    DeviceHarness model(kFullDevice);
    MonitorController controller(*model.device->getMonitoring());
    auto& view = *static_cast<MonitorView*>(controller.getView());
    view.setSize(300, 10);
    ASSERT_EQ(view.getPresetButtons().size(), 3u);
    EXPECT_TRUE(view.isVisible());
    // The height of 10 given above does not stick: the view sets its own, 18 for each of the three
    // presets plus a fixed 70, so 124.
    EXPECT_EQ(view.getHeight(), 18 * 3 + 70);
    const char* const suffix = " will be controlled by the hardware monitor controls";
    EXPECT_EQ(view.getPresetButtons()[0]->getTooltip(), juce::String("All analogue outputs") + suffix);
    EXPECT_EQ(view.getPresetButtons()[1]->getTooltip(), juce::String("Analogue outputs 1-2") + suffix);
    EXPECT_EQ(view.getPresetButtons()[2]->getTooltip(), juce::String("No outputs") + suffix);

    // A click sends the preset and changes nothing until the echo.
    view.getPresetButtons()[1]->triggerClick();
    // triggerClick posts the click as a message instead of running it at once, so the loop has to
    // run before anything can be in the log.
    ASSERT_TRUE(loop.runUntil([&] { return !model.sent.messages.empty(); }));
    // The arguments are the device id, the item id and the value. take also empties the log, which
    // the later checks for no messages depend on.
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{oneItemSet(3, 19, "1-2")});
    EXPECT_FALSE(view.getPresetButtons()[1]->getToggleState());
    model.echo({{19, "1-2"}});
    EXPECT_EQ(view.getSelectedPreset(), "1-2");
    EXPECT_TRUE(view.getPresetButtons()[1]->getToggleState());
    EXPECT_FALSE(view.getPresetButtons()[0]->getToggleState());

    // The preset already selected sends nothing.
    controller.monitorOutputsChosen("1-2");
    // The handler was called directly and the log was emptied above, so a message here could only
    // come from choosing the same preset again.
    EXPECT_TRUE(model.sent.messages.empty());

    // Speaker switching on: disabled and faded; off again: back.
    model.echo({{13, "true"}});
    EXPECT_FALSE(view.isEnabled());
    // 0.25 of 255 is 63.75, which is no whole step; the nearest, 64, reads back as about 0.251,
    // hence the tolerance. Full opacity is exact and needs none.
    EXPECT_NEAR(view.getAlpha(), 0.25f, 0.01f); // kept in eight bits
    model.echo({{13, "false"}});
    EXPECT_TRUE(view.isEnabled());
    EXPECT_FLOAT_EQ(view.getAlpha(), 1.0f);
}

TEST_F(PanelTest, SpeakerSwitchingDrivesAltEnableOfTheFirstGroup)
{
    DeviceHarness model(kFullDevice);
    SpeakerSwitchingController controller(*model.device->getMonitoring());
    auto& view = *static_cast<SpeakerSwitchingView*>(controller.getView());
    EXPECT_EQ(view.getHeight(), 108);

    // Calling the listener method directly runs the controller at once, so the request can be
    // taken without running the message loop.
    view.radioButtonChanged("Enable");
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{oneItemSet(3, 13, "true")});
    // The echo brings the model to true first; the repeated choice below is then a choice of the
    // value the device already has.
    model.echo({{13, "true"}});
    // Already on: nothing more.
    view.radioButtonChanged("Enable");
    EXPECT_TRUE(model.sent.messages.empty());
    view.radioButtonChanged("Disable");
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{oneItemSet(3, 13, "false")});
}

TEST_F(PanelTest, SpeakerSwitchingWithoutControlGroupsIsEmptyAndSendsNothing)
{
    // Monitoring exists here and has a preset, but no groups, so there is no alt enable item for
    // the switch to set.
    const std::string description = R"(
      <monitoring><preset id="19"><enum value="All"/></preset></monitoring>)";
    DeviceHarness model(description, "M");
    SpeakerSwitchingController controller(*model.device->getMonitoring());
    EXPECT_EQ(controller.getView()->getWidth(), 0);
    EXPECT_EQ(controller.getView()->getHeight(), 0);
    // An empty view gives the user nothing to click, so the callback is called by hand to show
    // that the controller copes with the missing group.
    static_cast<SpeakerSwitchingView*>(controller.getView())->radioButtonChanged("Enable");
    EXPECT_TRUE(model.sent.messages.empty());
}

TEST_F(PanelTest, DeviceSettingsHeightFollowsTheRowsTheDeviceHas)
{
    struct Case
    {
        const char* settings;
        int height;
    };
    // 226 is the height with no optional rows. A meter source with a single value adds nothing,
    // while two values add 64. The S/PDIF mode and phantom persistence together add 128, even
    // though that mode offers just one value.
    const std::vector<Case> cases = {
        {"", 226},
        {R"(<settings><meter-source id="400"><enum value="Input"/></meter-source></settings>)", 226},
        {R"(<settings><meter-source id="400"><enum value="Input"/><enum value="Output"/></meter-source></settings>)",
         290},
        {R"(<settings><spdif-mode name="S"><mode id="401"><enum value="RCA"/></mode></spdif-mode>
            <phantom-persistence id="405"/></settings>)",
         354},
    };
    for (const auto& c : cases)
    {
        // Every case carries nickname, clocking and firmware, so the rows they bring are constant
        // and only the settings element can change the height.
        const std::string description = std::string(R"(
          <nickname id="1"/><clocking><sample-rate id="300"><enum value="48000"/></sample-rate></clocking>
          <firmware><version id="601"/></firmware>)") +
                                        c.settings + "";
        DeviceHarness model(description, "M");
        DeviceSettingsController controller(*model.device);
        // The settings text is printed on failure, since the loop would otherwise not tell which
        // case broke.
        EXPECT_EQ(controller.getView()->getHeight(), c.height) << c.settings;
    }
    DeviceHarness full(kFullDevice);
    DeviceSettingsController controller(*full.device);
    // With every optional row present the height is 226 plus 192, that is three times 64.
    EXPECT_EQ(controller.getView()->getHeight(), 418);
}

TEST_F(PanelTest, DeviceSettingsSendsTheUsersChoicesAndFollowsEchoes)
{
    DeviceHarness model(kFullDevice);
    DeviceSettingsController controller(*model.device);
    auto& view = controller.getSettingsView();
    view.setSize(295, view.getHeight());
    EXPECT_EQ(view.getModelNameLabel().getText(), "Quindel QB");
    EXPECT_EQ(view.getSampleRateBox().getNumItems(), 3);
    // Item texts are looked up by zero-based index, so 2 is the third source; the selections
    // further down use item ids, which start at 1 here.
    EXPECT_EQ(view.getClockSourceBox().getItemText(2), "ADAT");
    // No values have been echoed yet, so this and the empty firmware text and the "Disable" below
    // are what the view shows before the server has spoken.
    EXPECT_EQ(view.getLockStateLabel().getText(), "Not locked");
    EXPECT_EQ(view.getSpdifCaption().getText(), "Digital I/O");
    EXPECT_EQ(view.getSpdifModeBox().getTooltip(),
              "Choose the source for the S/PDIF input. In optical mode, your ADAT output mirrors the S/PDIF output.");
    EXPECT_EQ(view.getFirmwareLabel().getText(), "");
    EXPECT_EQ(view.getRetain48VButton().getSelected(), "Disable");

    // The full set after subscription.
    model.echo({{1, "Studio"},
                {300, "48000"},
                {301, "true"},
                {302, "ADAT"},
                {400, "Output"},
                {401, "Optical"},
                {405, "true"},
                {601, "1.2.3"}});
    EXPECT_EQ(view.getNicknameLabel().getText(), "Studio");
    EXPECT_EQ(view.getSampleRateBox().getText(), "48000");
    EXPECT_EQ(view.getClockSourceBox().getText(), "ADAT");
    EXPECT_EQ(view.getLockStateLabel().getText(), "Locked");
    EXPECT_EQ(view.getFirmwareLabel().getText(), "Firmware: 1.2.3");
    EXPECT_EQ(view.getRetain48VButton().getSelected(), "Enable");
    // The echo reaches the meter-source and S/PDIF boxes, whose asynchronous
    // notifications meet the current value and send nothing.
    ASSERT_TRUE(loop.runPosted());
    EXPECT_EQ(view.getMeterSourceBox().getText(), "Output");
    EXPECT_EQ(view.getSpdifModeBox().getText(), "Optical");
    EXPECT_TRUE(model.sent.messages.empty());

    // The user's choices, each one set; texts not offered send nothing.
    view.getSampleRateBox().setSelectedId(3, juce::sendNotificationSync);
    // Synchronous notification runs the controller inside each call, so the requests are logged in
    // the order of these lines without running the loop.
    view.getClockSourceBox().setSelectedId(1, juce::sendNotificationSync);
    view.getMeterSourceBox().setSelectedId(1, juce::sendNotificationSync);
    view.getSpdifModeBox().setSelectedId(1, juce::sendNotificationSync);
    view.radioButtonChanged("Disable");
    // 22050 is not among the three offered rates; the list expected below has five requests for
    // six actions because this one is dropped.
    controller.sampleRateChosen("22050");
    EXPECT_EQ(model.sent.take(), (std::vector<std::string>{oneItemSet(3, 300, "96000"), oneItemSet(3, 302, "Internal"),
                                                           oneItemSet(3, 400, "Input"), oneItemSet(3, 401, "RCA"),
                                                           oneItemSet(3, 405, "false")}));
    // Nothing changes before the echo.
    EXPECT_EQ(model.device->getClocking()->getSampleRateValue(), "48000");

    // The nickname: empty or unchanged texts are not sent.
    auto& nickname = view.getNicknameLabel();
    nickname.setText("", juce::sendNotificationSync);
    nickname.setText("Studio", juce::sendNotificationSync);
    EXPECT_TRUE(model.sent.messages.empty());
    nickname.setText("Booth & <Live>", juce::sendNotificationSync);
    // The name travels inside XML, so the ampersand and angle brackets must arrive as entities;
    // sent raw they would break the message.
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{oneItemSet(3, 1, "Booth &amp; &lt;Live&gt;")});
}

TEST_F(PanelTest, DeviceSettingsSpdifTooltipWithoutAdatOutputs)
{
    // The only output is an analogue one, so the tooltip must lose its second sentence, the one
    // about the ADAT output mirroring S/PDIF.
    const std::string description = R"(
      <outputs><analogue name="Out 1"/></outputs>
      <settings><spdif-mode name="S/PDIF"><mode id="401"><enum value="RCA"/><enum value="Optical"/></mode></spdif-mode></settings>)";
    DeviceHarness model(description, "M");
    DeviceSettingsController controller(*model.device);
    EXPECT_EQ(controller.getSettingsView().getSpdifModeBox().getTooltip(), "Choose the source for the S/PDIF input.");
}

TEST_F(PanelTest, DeviceSettingsLeavesOutSectionsTheDeviceLacks)
{
    // No clocking, firmware or settings: no clock or firmware rows, nothing
    // read from absent sections, and choices reaching them send nothing.
    DeviceHarness model(kBareDevice, "Velk One");
    DeviceSettingsController controller(*model.device);
    auto& view = controller.getSettingsView();
    view.setSize(295, view.getHeight());
    // Starts from the 226 of a device with clocking and firmware but no optional rows, and takes
    // off the rows missing here, leaving 88.
    EXPECT_EQ(view.getHeight(), 226 - 94 - 22 - 22);
    EXPECT_FALSE(view.getSampleRateBox().isVisible());
    EXPECT_FALSE(view.getClockSourceBox().isVisible());
    EXPECT_FALSE(view.getLockStateLabel().isVisible());
    EXPECT_FALSE(view.getFirmwareLabel().isVisible());
    EXPECT_FALSE(view.getMeterSourceBox().isVisible());
    // The label keeps a margin of 24 on both sides: 295 less 48 is 247.
    EXPECT_EQ(view.getNicknameLabel().getBounds(), juce::Rectangle<int>(24, 44, 247, 22));
    // The hidden boxes cannot be used, so the controller is called directly; each call aims at a
    // section that this device does not have.
    controller.sampleRateChosen("48000");
    controller.clockSourceChosen("Internal");
    controller.meterSourceChosen("Input");
    controller.spdifModeChosen("RCA");
    controller.retain48VChanged(true);
    EXPECT_TRUE(model.sent.messages.empty());
    // The nickname is still present, so its echo must reach the label even on a device this bare.
    model.echo({{1, "Desk"}});
    EXPECT_EQ(view.getNicknameLabel().getText(), "Desk");
}

TEST_F(PanelTest, PanelsBuiltAfterTheValueSetShowWhatTheModelHolds)
{
    // The server's full value set may arrive before the settings page is
    // built (a second one after subscribing changes nothing, so it notifies
    // nobody): the panels start from the model's values.
    DeviceHarness model(kFullDevice);
    // The echo must come before the controllers are built: afterwards it would reach them as
    // notifications, and the test would no longer show that they read the model on construction.
    model.echo({{19, "None"}, {13, "true"}, {405, "true"}, {601, "2.0"}});
    MonitorController monitor(*model.device->getMonitoring());
    SpeakerSwitchingController speakers(*model.device->getMonitoring());
    DeviceSettingsController settings(*model.device);
    auto& monitorView = *static_cast<MonitorView*>(monitor.getView());
    EXPECT_EQ(monitorView.getSelectedPreset(), "None");
    EXPECT_TRUE(monitorView.getPresetButtons()[2]->getToggleState());
    // Item 13 is already true, so the monitor panel has to start disabled without having seen the
    // switch change.
    EXPECT_FALSE(monitorView.isEnabled());
    EXPECT_EQ(static_cast<SpeakerSwitchingView*>(speakers.getView())->getSwitch().getSelected(), "Enable");
    EXPECT_EQ(settings.getSettingsView().getFirmwareLabel().getText(), "Firmware: 2.0");
    EXPECT_EQ(settings.getSettingsView().getRetain48VButton().getSelected(), "Enable");
    // Filling the controls with starting values must not look like user choices, or opening the
    // page would send sets to the device.
    EXPECT_TRUE(model.sent.messages.empty());
}
