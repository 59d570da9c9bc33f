// Output tabs, the mixer page and the input page, headless: user actions
// give the exact set requests, and the views follow the model's echoes.

#include "client/ui/device/InputSettingsController.h"
#include "client/ui/device/MixerController.h"
#include "client/ui/device/OutputTabsController.h"
#include "client/ui/foundation/UiConstants.h"
#include "client/ui/foundation/UserSettings.h"
#include "tests/gui/device/DevicePagesTestSupport.h"
#include "tests/support/TempDir.h"

using namespace devicepages;
using clienttest::setItem;

namespace {

// Sets a value the way a user's drag does. The scoped object announces the start of a drag and,
// when it goes out of scope, the end; the views tell a user's change from a programmatic one by
// this, and a bare setValue sends no request.
void drag(juce::Slider& slider, double value)
{
    juce::Slider::ScopedDragNotification drag(slider);
    slider.setValue(value, juce::sendNotificationSync);
}

// The texts and states of a menu's items, sub-menus by their name.
std::vector<std::string> menuTexts(const juce::PopupMenu& menu)
{
    std::vector<std::string> texts;
    // The iterator stands before the first item, so next() must run before getItem(). A sub-menu
    // is flattened into its parent's text by recursion: an item "Playback (DAW)" with entries 1
    // and 2 becomes "Playback (DAW): 1 2", and a disabled entry keeps its mark within that text.
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
    {
        const auto& item = it.getItem();
        std::string text = item.text.toStdString();
        if (!item.isEnabled)
            text += " (disabled)";
        if (item.subMenu)
        {
            text += ":";
            for (const auto& sub : menuTexts(*item.subMenu))
                text += " " + sub;
        }
        texts.push_back(text);
    }
    return texts;
}

// Keeps every report in order, repeats and null included, so a test can tell a missing report from
// a superfluous one by the count.
class SelectionRecorder : public SelectedOutputListener
{
public:
    void selectedOutputChanged(Output* output) override { outputs.push_back(output); }
    std::vector<Output*> outputs;
};

class OutputTabsTest : public DevicePagesTest
{
protected:
    // Uses at(), so a wrong index throws and fails the test instead of reading past the end.
    OutputTabController& tab(std::size_t k) { return *tabs.getTabControllers().at(k); }

    // Built after the base fixture's device and destroyed before it, so the controllers never
    // outlive the outputs they show.
    OutputTabsController tabs{device.getOutputs()};
};

} // namespace

TEST(OutputTabFader, TableMapsGainsToPositionsAndBack)
{
    // Position 0 is full level and 255 the bottom at -127 dB. Gains outside that range land on 255
    // at either end: 3 dB goes to the bottom just as -128 dB does, not to the top. Fractions do
    // not get positions of their own near the top: -0.5 dB still gives 0, while -1.5 dB gives 13.
    const std::vector<std::pair<float, int>> cases = {{-20.0f, 100}, {-94.0f, 226},  {-128.0f, 255}, {3.0f, 255},
                                                      {0.0f, 0},     {-127.0f, 255}, {-0.5f, 0},     {-1.5f, 13}};
    for (const auto& [gain, position] : cases)
        EXPECT_EQ(OutputTab::positionForGain(gain), position) << gain;
    EXPECT_EQ(OutputTab::gainForPosition(100), -20.0f);
    // The way back is not exact for values that were out of range: -128 dB gives position 255,
    // which reads as -127 dB.
    EXPECT_EQ(OutputTab::gainForPosition(255), -127.0f);
    EXPECT_EQ(OutputTab::gainForPosition(0), 0.0f);
}

TEST_F(OutputTabsTest, TabsShowTheirOutputsAndFollowEchoes)
{
    ASSERT_EQ(tabs.getTabControllers().size(), 4u);
    OutputTab& line1 = tab(0).getTab();
    EXPECT_TRUE(line1.isSelected());
    EXPECT_FALSE(tab(1).getTab().isSelected());
    EXPECT_EQ(line1.getNameLabel().getText(), "Line 1");
    EXPECT_EQ(line1.getSourceLabel().getText(), "Custom Mix");
    EXPECT_EQ(line1.getSourceButton().getTitle(), "Custom Mix, current source");
    // The slider holds the negated position, so that a higher value means a louder output: -20 dB
    // is position 100 and the fader stands at -100. The -94 dB echo below gives -226 in the same
    // way.
    EXPECT_DOUBLE_EQ(line1.getFader().getValue(), -100.0);
    EXPECT_EQ(line1.getGainReadout().getText(), "-20 dB");
    EXPECT_EQ(tab(2).getTab().getSourceLabel().getText(), "Analogue 2");
    EXPECT_TRUE(tab(0).getTab().getLinkButton().isVisible());
    EXPECT_FALSE(tab(1).getTab().getLinkButton().isVisible());
    EXPECT_TRUE(line1.getDimButton().isVisible());
    EXPECT_FALSE(tab(1).getTab().getDimButton().isVisible());
    EXPECT_EQ(line1.getMuteButton().getTooltip(), "Mute Line 1");
    EXPECT_EQ(line1.getTooltip(), "Click to view the mix for Line 1");

    ASSERT_TRUE(model.applySet(setItem(201, "-94") + setItem(202, "true") + setItem(207, "Mains")));
    EXPECT_DOUBLE_EQ(line1.getFader().getValue(), -226.0);
    EXPECT_TRUE(line1.getMuteButton().getToggleState());
    EXPECT_EQ(line1.getNicknameLabel().getText(), "Mains");
    EXPECT_EQ(line1.getNicknameLabel().getTooltip(), "Click to edit nickname for Line 1");
    EXPECT_EQ(line1.getGainReadout().getText(), "-94 dB");

    // The read-out fades out 1.8 s after the last change.
    EXPECT_TRUE(line1.getGainReadout().isVisible());
    // Either end state counts, a hidden label or one faded to nearly nothing. The five seconds are
    // only an upper limit, well above the 1.8 s delay and the fade.
    EXPECT_TRUE(
        loop.runUntil([&] { return !line1.getGainReadout().isVisible() || line1.getGainReadout().getAlpha() < 0.01f; },
                      std::chrono::seconds(5)));
}

TEST_F(OutputTabsTest, GesturesSendTheirSets)
{
    OutputTab& line1 = tab(0).getTab();
    // No echo is applied anywhere in this test, so the model keeps its first values, -20 dB and
    // source 50. What is sent next therefore depends on what the tab last asked for, not on the
    // model alone.
    drag(line1.getFader(), -50.0); // position 50: 8 dB down
    EXPECT_EQ(model.sent.takeOne(), set(201, "-8"));
    // Back to the model's own gain before the echo came: the drag takes the
    // change back, so it is sent; a level already asked for is not.
    drag(line1.getFader(), -100.0);
    EXPECT_EQ(model.sent.takeOne(), set(201, "-20"));
    // Moves only the display. Without it the next drag would set the value the slider already has,
    // and a slider does not notify when nothing changes. Now the drag does notify, and it is the
    // comparison with the -20 dB already asked for that keeps the tab silent.
    line1.getFader().setValue(-50.0, juce::dontSendNotification);
    drag(line1.getFader(), -100.0);
    EXPECT_TRUE(model.sent.messages.empty());
    // After a drag the fader holds its own value for a while. Waiting until that ends makes sure
    // that the next line is judged as a plain programmatic change and not as the tail of the drag.
    ASSERT_TRUE(loop.runUntil([&] { return !line1.getFader().isHoldingModelValues(); })); // the hand has settled
    line1.getFader().setValue(-10.0, juce::sendNotificationSync);                         // not a user's drag
    EXPECT_TRUE(model.sent.messages.empty());

    // A synchronous notification stands for a finished edit of the label, so the request is there
    // when setText returns.
    line1.getNicknameLabel().setText("Mains", juce::sendNotificationSync);
    EXPECT_EQ(model.sent.takeOne(), set(207, "Mains"));

    struct Case
    {
        juce::Button& button;
        std::string expected;
    };
    for (const auto& [button, expected] : std::vector<Case>{{line1.getMuteButton(), set(202, "true")},
                                                            {line1.getDimButton(), set(203, "true")},
                                                            {line1.getLinkButton(), set(205, "true")}})
    {
        // The click is posted, so the request appears only once the loop has run. Each button asks
        // for the opposite of the model's state, here false for all three, and waits for the echo.
        button.triggerClick();
        ASSERT_TRUE(waitForSent(1));
        EXPECT_EQ(model.sent.takeOne(), expected);
    }

    // The chosen menu id is itself the source id that is written to 204. The tab remembers it as
    // the pending choice, and that is why choosing it again sends nothing.
    line1.sourceMenuItemChosen(120);
    EXPECT_EQ(model.sent.takeOne(), set(204, "120"));
    line1.sourceMenuItemChosen(120); // asked for already
    EXPECT_TRUE(model.sent.messages.empty());
    line1.sourceMenuItemChosen(50); // the model's source: takes 120 back before its echo
    EXPECT_EQ(model.sent.takeOne(), set(204, "50"));
    // The two mix entries are not source ids. They are requests to controls of their own, 210 and
    // 211, which are set to true while 204 is left alone.
    line1.sourceMenuItemChosen(OutputTab::kMixItem);
    EXPECT_EQ(model.sent.takeOne(), set(210, "true"));
    line1.sourceMenuItemChosen(OutputTab::kMixTalkbackItem);
    EXPECT_EQ(model.sent.takeOne(), set(211, "true"));
    line1.sourceMenuItemChosen(0); // dismissed
    EXPECT_TRUE(model.sent.messages.empty());
}

TEST_F(OutputTabsTest, HardwareControlGoesToTheFrontPanelGroup)
{
    OutputTab& line1 = tab(0).getTab();
    ASSERT_TRUE(model.applySet(setItem(208, "true") + setItem(10, "-30")));
    EXPECT_DOUBLE_EQ(line1.getFader().getValue(), -OutputTab::positionForGain(-30.0f));
    EXPECT_FALSE(line1.getFader().isEnabled()); // exclusive group
    EXPECT_EQ(line1.getFader().getTooltip(), "Set the gain for Line 1. The fader is disabled because this output is "
                                             "exclusively under hardware control.");
    EXPECT_EQ(line1.getFader().findColour(juce::Slider::thumbColourId), juce::Colour(0xff03fd81));

    // A front-panel change follows; the group's limits hold the output's gain.
    ASSERT_TRUE(model.applySet(setItem(10, "-12")));
    EXPECT_DOUBLE_EQ(line1.getFader().getValue(), -OutputTab::positionForGain(-12.0f));
    // Calls the controller directly, because the fader is disabled. The 0 dB asked for is cut to
    // the group's limit of -6 dB before it is sent, and the fader moves to that value without
    // waiting for an echo. Unlike mute and dim below, the gain still goes to the output's own
    // control, 201.
    tab(0).gainChanged(0.0f);
    EXPECT_EQ(model.sent.takeOne(), set(201, "-6"));
    EXPECT_DOUBLE_EQ(line1.getFader().getValue(), -OutputTab::positionForGain(-6.0f));

    // The same buttons that wrote 202 and 203 now write the group's 12 and 11, so the press acts
    // on the front panel's state and not on the output's.
    line1.getMuteButton().triggerClick();
    ASSERT_TRUE(waitForSent(1));
    EXPECT_EQ(model.sent.takeOne(), set(12, "true"));
    line1.getDimButton().triggerClick();
    ASSERT_TRUE(waitForSent(1));
    EXPECT_EQ(model.sent.takeOne(), set(11, "true"));
}

TEST_F(OutputTabsTest, SourceMenuListsWhatTheOutputCanTake)
{
    // The menu is read anew for each check and reflects the model at that moment, so no refresh is
    // needed between an echo and the next comparison.
    EXPECT_EQ(menuTexts(tab(0).getTab().getSourceMenu()),
              (std::vector<std::string>{"Playback (DAW): 1 2 3", "Custom Mix", "Custom Mix + Talkback"}));
    // Every mix is in use and Line 5 is fed by an input.
    EXPECT_EQ(menuTexts(tab(2).getTab().getSourceMenu()),
              (std::vector<std::string>{"Playback (DAW): 1 2 3", "[Max mixes reached] (disabled)"}));

    // A stereo output lists the playback pairs; an unavailable channel shows
    // disabled in every tab's menu.
    ASSERT_TRUE(model.applySet(setItem(205, "true") + setItem(123, "false")));
    // 123 belongs to playback channel 1. A pair needs both of its channels, so losing one disables
    // the whole entry "1-2", while the mono menu of the third tab loses only channel 1.
    EXPECT_EQ(menuTexts(tab(0).getTab().getSourceMenu()),
              (std::vector<std::string>{"Playback (DAW): 1-2 (disabled) 3-4", "Custom Mix", "Custom Mix + Talkback"}));
    EXPECT_EQ(menuTexts(tab(2).getTab().getSourceMenu()).front(), "Playback (DAW): 1 (disabled) 2 3");
}

TEST(OutputTabHardwareInputs, ListedWhenTheUserSettingAsks)
{
    // XDG_CONFIG_HOME names the user's configuration directory. It points to a temporary one
    // before this test touches the settings, and the end of the test removes the stored value and
    // the variable so that later tests don't list hardware inputs.
    testsupport::TempDir config("device-pages-config");
    ::setenv("XDG_CONFIG_HOME", config.str().c_str(), 1);
    guitest::HeadlessGui loop;
    clienttest::DescribedDevice model{kDescription};
    ASSERT_TRUE(model.applySet(initialState()));
    auto& settings = UserSettings::getInstance();
    settings.setValue(UiConstants::kSettingShowHardwareInputs, 1);
    ASSERT_TRUE(settings.saveIfNeeded());

    // The tabs are built after the setting is stored, so the menus have the hardware inputs from
    // the start.
    OutputTabsController tabs{model.device->getOutputs()};
    EXPECT_EQ(
        menuTexts(tabs.getTabControllers()[0]->getTab().getSourceMenu()),
        (std::vector<std::string>{"Playback (DAW): 1 2 3", "Hardware Input: Analogue 1 Analogue 2 S/PDIF 1 Analogue 3",
                                  "Custom Mix", "Custom Mix + Talkback"}));
    // Stereo: one entry per pair, its left input (the right one, Analogue 2,
    // names the same pair); inputs without a pair name are left out.
    ASSERT_TRUE(model.applySet(setItem(205, "true")));
    EXPECT_EQ(menuTexts(tabs.getTabControllers()[0]->getTab().getSourceMenu()),
              (std::vector<std::string>{"Playback (DAW): 1-2 3-4", "Hardware Input: Analogue 1-2", "Custom Mix",
                                        "Custom Mix + Talkback"}));
    settings.removeValue(UiConstants::kSettingShowHardwareInputs);
    settings.saveIfNeeded();
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(OutputTabsTest, SelectionIsReportedAndFollowsHiddenTabs)
{
    SelectionRecorder recorder;
    // Adding a listener reports the present selection to it at once, so a page that joins late
    // needs no query of its own. This first report is why the counts below start at one.
    tabs.addListener(&recorder);
    ASSERT_EQ(recorder.outputs.size(), 1u);
    EXPECT_EQ(recorder.outputs[0], device.getOutput(0));

    // A click on the tab that is already selected must neither report again nor switch its button
    // off, otherwise no tab would appear selected. The loop runs what was posted first, because
    // the click would not have happened yet.
    tab(0).getTab().getSelector().getButton().triggerClick(); // the selected tab again
    ASSERT_TRUE(loop.runPosted());
    EXPECT_EQ(recorder.outputs.size(), 1u);
    EXPECT_TRUE(tab(0).getTab().getSelector().getButton().getToggleState());

    tab(1).getTab().getSelector().getButton().triggerClick();
    ASSERT_TRUE(loop.runUntil([&] { return recorder.outputs.size() == 2; }));
    EXPECT_EQ(recorder.outputs[1], device.getOutput(1));
    EXPECT_TRUE(tab(1).getTab().isSelected());
    EXPECT_FALSE(tab(0).getTab().isSelected());

    // Linking Line 1 hides Line 2, its partner, and the selection moves up.
    ASSERT_TRUE(model.applySet(setItem(205, "true")));
    EXPECT_TRUE(tab(1).getTab().isHidden());
    EXPECT_EQ(tabs.getSelectedIndex(), 0);
    ASSERT_EQ(recorder.outputs.size(), 3u);
    EXPECT_EQ(recorder.outputs[2], device.getOutput(0));
    EXPECT_EQ(tab(0).getTab().getNameLabel().getText(), "Line 1-2");
    EXPECT_TRUE(tab(0).getTab().getRightMeter().isVisible());
    tabs.removeListener(&recorder);
}

TEST_F(OutputTabsTest, TabsStackInAScrollingColumn)
{
    auto& view = tabs.getTabsView();
    // 400 is lower than four tabs together, so the bar must show. The column has its full height
    // all the same, and the viewport shows a part of it.
    view.setSize(270, 400);
    EXPECT_EQ(view.getColumn().getHeight(), 4 * OutputTab::kHeight);
    EXPECT_EQ(tab(1).getTab().getY(), OutputTab::kHeight);
    EXPECT_TRUE(view.getScrollBar().isVisible());
    // The bar drives the viewport: a range start of 100 becomes a view position of 100 pixels, one
    // to one.
    view.getScrollBar().setCurrentRangeStart(100.0, juce::sendNotificationSync);
    EXPECT_EQ(view.getViewport().getViewPositionY(), 100);

    ASSERT_TRUE(model.applySet(setItem(246, "false"))); // Line 5 unavailable: hidden
    // A hidden tab leaves no gap, so the column shrinks by one tab height. At 1000 pixels the
    // remaining three fit and the bar goes away.
    EXPECT_EQ(view.getColumn().getHeight(), 3 * OutputTab::kHeight);
    view.setSize(270, 1000);
    EXPECT_FALSE(view.getScrollBar().isVisible());
}

TEST(OutputTabIcon, TypesFollowTheOutputKind)
{
    guitest::HeadlessGui loop;
    clienttest::DescribedDevice model{kDescription};
    const auto outputs = model.device->getOutputs();
    EXPECT_EQ(OutputTabController::iconType(*outputs[0]), 6);
    EXPECT_EQ(OutputTabController::iconType(*outputs[2]), 1);
    EXPECT_EQ(OutputTabController::iconType(*outputs[3]), 5);
    ASSERT_TRUE(model.applySet(setItem(205, "true") + setItem(245, "true")));
    EXPECT_EQ(OutputTabController::iconType(*outputs[0]), 7);
    EXPECT_EQ(OutputTabController::iconType(*outputs[2]), 2);
    EXPECT_EQ(OutputTabController::getDisplayName(outputs[0].get()), "Line 1-2");

    // Optical S/PDIF has the S/PDIF icon; kinds the tabs have no icon for
    // keep none.
    clienttest::DescribedDevice optical{R"(<device id="3" model="M"><outputs>
        <spdif-opt name="Optical 1" stereo-name="Optical 1-2"><stereo id="1"/></spdif-opt>
        <dante name="Dante 1"><stereo id="2"/></dante></outputs></device>)"};
    const auto others = optical.device->getOutputs();
    ASSERT_EQ(others.size(), 2u);
    EXPECT_EQ(OutputTabController::iconType(*others[0]), 5);
    EXPECT_EQ(OutputTabController::iconType(*others[1]), 0);
}

TEST(MixerOverlay, OutputNamesSplitIntoCaptionAndLabels)
{
    struct Case
    {
        std::string name;
        bool stereo;
        // The prefix is the caption above the labels; the second label is empty for a mono output.
        std::string prefix, first, second;
    };
    // The name is split at its last separator, which may be a space, a dot or a bracket. A stereo
    // pair such as "Out 2.1-2.2" must yield the shared part once, "Out 2", with 1 and 2 below it.
    // A stereo name without a pair in it keeps its whole text and gets L and R. With nothing to
    // split, as in "Main", all three stay empty.
    const std::vector<Case> cases = {
        {"Line 5", false, "Line", "5", ""},
        {"Line 3-4", true, "Line", "3", "4"},
        {"Mix 5", true, "Mix 5", "L", "R"},
        {"Out 2.3", false, "Out 2", "3", ""},
        {"Phones 1 (Left)", false, "Phones 1", "Left", ""},
        {"Out 2.1-2.2", true, "Out 2", "1", "2"},
        {"Main", false, "", "", ""},
    };
    MixerBypassedView view;
    for (const auto& c : cases)
    {
        // The state is new for each case but the view is reused, so the cases also show that
        // labels of the previous name are cleared: "Main" comes straight after a name that filled
        // all three.
        MixerBypassState state;
        state.outputName = c.name;
        state.stereo = c.stereo;
        view.setState(state);
        EXPECT_EQ(view.getPrefix(), c.prefix) << c.name;
        EXPECT_EQ(view.getFirstLabel(), c.first) << c.name;
        EXPECT_EQ(view.getSecondLabel(), c.second) << c.name;
    }
}

namespace {

class MixerPageTest : public OutputTabsTest
{
protected:
    MixerBypassedView& overlay() { return mixer.getMixerView().getOverlay(); }

    // Declared in the derived fixture, so it is built after the tabs it listens to and destroyed
    // before them.
    MixerController mixer{device.getMixer().get(), &tabs};
};

} // namespace

TEST_F(MixerPageTest, OverlayFollowsTheSelectedOutputsSource)
{
    // No tab was clicked: the mixer page takes over the selection that the tabs already had when
    // it was built.
    EXPECT_EQ(mixer.getSelectedOutput(), device.getOutput(0));
    EXPECT_EQ(overlay().getState().state, MixerBypassState::MixShown);
    EXPECT_FALSE(overlay().isVisible());

    tabs.selectOutput(2); // Line 5, fed directly by Analogue 2
    const auto& state = overlay().getState();
    EXPECT_EQ(state.state, MixerBypassState::RoutedElsewhere);
    // Number and type describe the source, Analogue 2, while the output name describes the
    // destination. The tooltip joins the two, and the caption and label are split from the
    // output's name alone.
    EXPECT_EQ(state.number, 2);
    EXPECT_EQ(state.typeName, "Analogue");
    EXPECT_EQ(state.outputName, "Line 5");
    EXPECT_EQ(overlay().getTooltip(), "Analogue 2 is routed to Line 5");
    EXPECT_EQ(overlay().getPrefix(), "Line");
    EXPECT_EQ(overlay().getFirstLabel(), "5");
    EXPECT_TRUE(overlay().isVisible());

    // Fed by a mix again, then the mixer becomes unavailable.
    ASSERT_TRUE(model.applySet(setItem(244, "70")));
    EXPECT_EQ(overlay().getState().state, MixerBypassState::MixShown);
    ASSERT_TRUE(model.applySet(setItem(69, "false")));
    EXPECT_EQ(overlay().getState().state, MixerBypassState::MixerDisabled);
    EXPECT_TRUE(overlay().isVisible());
}

TEST_F(MixerPageTest, BanksAreHalfTheFixedPageHigh)
{
    auto& view = mixer.getMixerView();
    // Heights below, equal to and above the fixed page of 2 * 335 = 670. The banks keep their
    // bounds in all three, whereas the overlay takes the full size of the view so that it covers
    // whatever is visible.
    for (int height : {500, 670, 900})
    {
        view.setSize(800, height);
        ASSERT_NE(view.getTopBank(), nullptr);
        EXPECT_EQ(view.getTopBank()->getBounds(), juce::Rectangle<int>(5, 0, 795, 335));
        EXPECT_EQ(view.getBottomBank()->getBounds(), juce::Rectangle<int>(5, 335, 795, 335));
        EXPECT_EQ(overlay().getBounds(), juce::Rectangle<int>(0, 0, 800, height));
    }
}

TEST(MixerPageWithoutOutputs, SaysRoutingIsNotSupported)
{
    guitest::HeadlessGui loop;
    clienttest::DescribedDevice model{kDescription};
    // With no outputs there is no tab to select. The device does have a mixer, so the state comes
    // from the missing output, and the selected output must be null and not a stale pointer.
    OutputTabsController tabs{{}};
    MixerController mixer{model.device->getMixer().get(), &tabs};
    mixer.refresh();
    EXPECT_EQ(mixer.getMixerView().getOverlay().getState().state, MixerBypassState::NoOutput);
    EXPECT_EQ(mixer.getSelectedOutput(), nullptr);
}

namespace {

class InputPageTest : public DevicePagesTest
{
protected:
    // The index counts cells, not device inputs. Inputs without a cell are skipped, so the two
    // numberings may differ.
    InputView& cell(std::size_t i) { return page.getInputControllers().at(i)->getInputView(); }

    // The outputs are needed too, because an input's line-level reference is set together with
    // that of its paired output.
    InputSettingsController page{device.getInputs(), device.getOutputs()};
};

} // namespace

TEST_F(InputPageTest, CellsForAnalogueInputsAndTheLinePanel)
{
    // Analogue 1 (Zephra), Analogue 2 and Analogue 3 (a gain only).
    ASSERT_EQ(page.getInputControllers().size(), 3u);
    EXPECT_FALSE(page.getSettingsView().getNoInputsLabel().isVisible());
    ASSERT_NE(page.getLineRefController(), nullptr);
    EXPECT_EQ(page.getInputControllers()[1]->getPairedOutput(), device.getOutput(0));
    EXPECT_EQ(page.getInputControllers()[0]->getPairedOutput(), nullptr);
    EXPECT_TRUE(cell(0).getSwitchButton(InputCellSwitchId::Zephra).isVisible());
    EXPECT_FALSE(cell(0).getGainKnob().isVisible());
    EXPECT_TRUE(cell(1).getGainKnob().isVisible());
    EXPECT_TRUE(cell(1).getSwitchButton(InputCellSwitchId::Phase).isVisible());
    EXPECT_FALSE(cell(1).getSwitchButton(InputCellSwitchId::Pad).isVisible());
    EXPECT_TRUE(cell(2).getGainKnob().isVisible());

    auto& view = page.getSettingsView();
    // Three cells in two columns make two rows of 157, and the panel of 471 below them ends at
    // 785. That fits into 900, so no scroll bar takes width and each column gets the full 400.
    view.setSize(800, 900);
    EXPECT_EQ(cell(0).getBounds(), juce::Rectangle<int>(0, 0, 400, 157));
    EXPECT_EQ(cell(1).getBounds(), juce::Rectangle<int>(400, 0, 400, 157));
    EXPECT_EQ(cell(2).getBounds(), juce::Rectangle<int>(0, 157, 400, 157));
    EXPECT_EQ(view.getLineLevelPanel()->getBounds(), juce::Rectangle<int>(0, 2 * 157, 800, 471));
    EXPECT_EQ(cell(1).getInputCount(), 3u);
    EXPECT_FALSE(view.getViewport().getVerticalScrollBar().isVisible());

    // A page lower than the cells and the panel scrolls; the scroll bar
    // takes its width from the cells, and the panel can be brought into view.
    view.setSize(800, 400);
    const int bar = view.getViewport().getScrollBarThickness();
    // Whole-number division: with an odd bar width one pixel is left over. The panel is as wide as
    // the two columns together, so it ends flush with the cells and not at the bar.
    const int column = (800 - bar) / 2;
    EXPECT_EQ(cell(1).getBounds(), juce::Rectangle<int>(column, 0, column, 157));
    auto* panel = view.getLineLevelPanel();
    EXPECT_EQ(panel->getBounds(), juce::Rectangle<int>(0, 2 * 157, 2 * column, 471));
    EXPECT_EQ(view.getViewport().getViewedComponent()->getHeight(), 2 * 157 + 471);
    EXPECT_TRUE(view.getViewport().getVerticalScrollBar().isVisible());
    // Taller than the view: its top is shown.
    view.scrollToShow(*panel);
    EXPECT_EQ(view.getViewport().getViewPositionY(), 2 * 157);
    // At 500 the panel fits and the view moves only as far as needed to show its lower edge: 314 +
    // 471 - 500 = 285. The view is then asked for the first cell's field, which takes it back up
    // to 0.
    view.setSize(800, 500);
    view.scrollToShow(*panel);
    EXPECT_EQ(view.getViewport().getViewPositionY(), 2 * 157 + 471 - 500);
    view.scrollToShow(cell(0).getNicknameField());
    EXPECT_EQ(view.getViewport().getViewPositionY(), 0);

    // This one input gets no cell, so the page shows its notice although its input list is not
    // empty.
    InputSettingsController none{{device.getInputs()[5]}, {}};
    EXPECT_TRUE(none.getSettingsView().getNoInputsLabel().isVisible());
    EXPECT_TRUE(none.getInputControllers().empty());
}

TEST_F(InputPageTest, ActionsSendAndEchoesShow)
{
    // The first cell's controls have ids from 101 and the second's from 111, so each id also
    // proves that the click reached the right input.
    cell(1).getSwitchButton(InputCellSwitchId::Phantom).triggerClick();
    ASSERT_TRUE(waitForSent(1));
    EXPECT_EQ(model.sent.takeOne(), set(112, "true"));
    cell(0).getSwitchButton(InputCellSwitchId::Zephra).triggerClick();
    ASSERT_TRUE(waitForSent(1));
    EXPECT_EQ(model.sent.takeOne(), set(102, "true"));

    ASSERT_TRUE(model.applySet(setItem(115, "20")));
    EXPECT_EQ(cell(1).getGainKnob().getValueLabel().getText(), "20 dB");
    drag(cell(1).getGainKnob(), 5.0); // 1 to 7 dB snap back to 0
    EXPECT_EQ(model.sent.takeOne(), set(115, "0"));
    // The knob itself jumps to the snapped value without waiting for an echo, so it never rests on
    // a gain that was not sent. 8 dB, just above the gap, goes out as it is.
    EXPECT_DOUBLE_EQ(cell(1).getGainKnob().getValue(), 0.0);
    drag(cell(1).getGainKnob(), 8.0);
    EXPECT_EQ(model.sent.takeOne(), set(115, "8"));
    // While the knob holds the value of the last drag it would not show an echo. Without this wait
    // the label could still read the dragged 8 dB.
    ASSERT_TRUE(loop.runUntil([&] { return !cell(1).getGainKnob().isHoldingModelValues(); })); // hold over
    ASSERT_TRUE(model.applySet(setItem(115, "6")));
    // Snapping also applies to what the model reports: 6 dB lies in the gap from 1 to 7 and is
    // shown as 0 dB.
    EXPECT_EQ(cell(1).getGainKnob().getValueLabel().getText(), "0 dB");

    // 18 dBu sets the input's and the paired output's reference.
    cell(1).lineRefButtonChanged("18 dBu", &cell(1).getLineRefButton());
    ASSERT_EQ(model.sent.messages.size(), 2u);
    EXPECT_EQ(model.sent.messages[0], set(119, "true"));
    EXPECT_EQ(model.sent.messages[1], set(209, "true"));
    model.sent.clear();
    ASSERT_TRUE(model.applySet(setItem(119, "true")));
    EXPECT_EQ(cell(1).getLineRefButton().getSelectedText(), "Mixed");
    ASSERT_TRUE(model.applySet(setItem(209, "true")));
    EXPECT_EQ(cell(1).getLineRefButton().getSelectedText(), "18 dBu");
}

TEST_F(InputPageTest, ModeRulesShowAndEnableTheRightControls)
{
    // In Line mode the reference button takes the place of the gain knob, and the switches for
    // phase, high-pass and phantom stay visible but can't be used. Inst brings the knob and phase
    // back without phantom, which only Mic enables.
    ASSERT_TRUE(model.applySet(setItem(111, "Line")));
    EXPECT_FALSE(cell(1).getGainKnob().isVisible());
    EXPECT_TRUE(cell(1).getLineRefButton().isVisible());
    EXPECT_FALSE(cell(1).getSwitchButton(InputCellSwitchId::Phase).isEnabled());
    EXPECT_FALSE(cell(1).getSwitchButton(InputCellSwitchId::Hpf).isEnabled());
    EXPECT_FALSE(cell(1).getSwitchButton(InputCellSwitchId::Phantom).isEnabled());

    ASSERT_TRUE(model.applySet(setItem(111, "Inst")));
    EXPECT_TRUE(cell(1).getGainKnob().isVisible());
    EXPECT_FALSE(cell(1).getLineRefButton().isVisible());
    EXPECT_TRUE(cell(1).getSwitchButton(InputCellSwitchId::Phase).isEnabled());
    EXPECT_FALSE(cell(1).getSwitchButton(InputCellSwitchId::Phantom).isEnabled());

    ASSERT_TRUE(model.applySet(setItem(111, "Mic")));
    EXPECT_TRUE(cell(1).getSwitchButton(InputCellSwitchId::Phantom).isEnabled());

    // The other cell has no line-level reference: the line button stays hidden.
    ASSERT_TRUE(model.applySet(setItem(101, "Line")));
    EXPECT_FALSE(cell(0).getLineRefButton().isVisible());
    // Line mode disables only some switches; this one stays usable.
    EXPECT_TRUE(cell(0).getSwitchButton(InputCellSwitchId::Zephra).isEnabled());
}

TEST_F(InputPageTest, NicknamesAreElevenCharactersAtMost)
{
    auto& field = cell(0).getNicknameField();
    field.showEditor();
    auto* editor = field.getCurrentTextEditor();
    ASSERT_NE(editor, nullptr);
    // Twelve characters are pasted at once and the twelfth is dropped during entry, so the limit
    // applies to pasted text as well as to single keys.
    editor->insertTextAtCaret("123456789012");
    EXPECT_EQ(editor->getText(), "12345678901");
    // False means that the text is kept and not discarded, so closing the editor commits it and
    // sends the shortened nickname.
    field.hideEditor(false);
    EXPECT_EQ(model.sent.takeOne(), set(105, "12345678901"));
}
