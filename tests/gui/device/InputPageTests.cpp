// The input page against a described device, headless: which inputs get a
// cell, which controls a cell shows and where, at the widths the device
// window gives the page, and what the line-level buttons show and send.

#include "client/ui/device/DeviceView.h"
#include "client/ui/device/InputSettingsController.h"
#include "client/ui/device/LineRefController.h"
#include "client/ui/screens/MainWindow.h"
#include "tests/gui/device/DeviceTestSupport.h"
#include "tests/gui/device/InputPageChecks.h"
#include "tests/gui/support/HeadlessGui.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using clienttest::setItem;
using devicetest::setText;

namespace {

// One input of each kind the device pack has, with an S/PDIF input among
// them so that input numbers and page places differ from Analogue 2 on:
// Analogue 1  Moravel preamp: three modes, ZEPHRA and PAD, no gain (ids 10..)
// Analogue 2  full preamp with a line-level reference (ids 20..)
// Analogue 3  line only, with stereo link and a line-level reference (30..)
// Analogue 4  line only, with stereo link and gain (40..)
// Analogue 5  line only, with a gain alone (50..)
// One line output (Line 1, 90) pairs with Analogue 2; Analogue 3 has none.
const char* const kDescription = R"(<device id="3" model="Quindel QB" class="Quindel"><inputs>
  <analogue id="1" name="Analogue 1"><mode id="10"><enum value="Mic"/><enum value="Line"/><enum value="Inst"/></mode><zephra id="11"/><pad id="12"/><nickname id="13"/><meter id="14"/></analogue>
  <spdif-rca id="2" name="S/PDIF L"><meter id="15"/></spdif-rca>
  <analogue id="3" name="Analogue 2"><mode id="20"><enum value="Mic"/><enum value="Line"/><enum value="Inst"/></mode><zephra id="21"/><phantom id="22"/><phase id="23"/><hpf id="24"/><gain id="25"/><stereo-link id="26"/><line-input-ref id="27"/><pad id="28"/><meter id="29"/></analogue>
  <analogue id="4" name="Analogue 3"><mode id="30"><enum value="Line"/></mode><gain id="31"/><stereo-link id="32"/><line-input-ref id="33"/><meter id="34"/></analogue>
  <analogue id="5" name="Analogue 4"><mode id="40"><enum value="Line"/></mode><gain id="41"/><stereo-link id="42"/><meter id="43"/></analogue>
  <analogue id="6" name="Analogue 5"><mode id="50"><enum value="Line"/></mode><gain id="51"/><meter id="52"/></analogue>
</inputs><outputs>
  <analogue name="Line 1"><line-output-ref id="90"/></analogue>
</outputs></device>)";

// The echo of a subscription on a fresh device: modes only (the server
// leaves out switches that are off and gains of 0).
std::string freshState()
{
    return setItem(10, "Mic") + setItem(20, "Mic") + setItem(30, "Line") + setItem(40, "Line") + setItem(50, "Line");
}

// The widths the device window gives the page at its default (and least)
// size, without and with the settings panel beside it.
int pageWidth(bool settingsOpen)
{
    const int panel = settingsOpen ? DeviceView::kSettingsWidth : 0;
    return MainWindow::kDefaultWidth - panel - 2 * DeviceView::kMargin;
}

int pageHeight()
{
    return MainWindow::kDefaultHeight - DeviceView::kTopBarHeight - DeviceView::kTipHeight - 2 * DeviceView::kMargin;
}

class InputPage : public ::testing::Test
{
protected:
    InputPage() { EXPECT_TRUE(model.applySet(freshState())); }

    InputView& cell(std::size_t i) { return page->getInputControllers().at(i)->getInputView(); }
    void build()
    {
        page = std::make_unique<InputSettingsController>(model.device->getInputs(), model.device->getOutputs());
    }

    // The controls of a cell shown now, by their text.
    static std::set<std::string> shownControls(InputView& view)
    {
        std::set<std::string> shown;
        const std::map<std::string, juce::Component*> controls{
            {"ZEPHRA", &view.getSwitchButton(InputCellSwitchId::Zephra)},
            {"+48 V", &view.getSwitchButton(InputCellSwitchId::Phantom)},
            {"Phase", &view.getSwitchButton(InputCellSwitchId::Phase)},
            {"HPF", &view.getSwitchButton(InputCellSwitchId::Hpf)},
            {"Link", &view.getSwitchButton(InputCellSwitchId::Link)},
            {"PAD", &view.getSwitchButton(InputCellSwitchId::Pad)},
            {"mode", &view.getModeSelector()},
            {"gain", &view.getGainKnob()},
            {"line level", &view.getLineRefButton()}};
        for (const auto& [name, control] : controls)
            if (control->isVisible())
                shown.insert(name);
        return shown;
    }

    // The whole page, scrolled part included, as a screenshot.
    void saveContent(const std::string& name)
    {
        auto* content = page->getSettingsView().getViewport().getViewedComponent();
        const auto image = content->createComponentSnapshot(content->getLocalBounds(), true, 1.0f);
        const juce::File file(guitest::screenshotPath(name).string());
        file.getParentDirectory().createDirectory();
        file.deleteFile();
        juce::FileOutputStream stream(file);
        EXPECT_TRUE(stream.openedOk() && juce::PNGImageFormat().writeImageToStream(image, stream)) << name;
    }

    guitest::HeadlessGui loop;
    clienttest::DescribedDevice model{kDescription};
    std::unique_ptr<InputSettingsController> page;
};

TEST_F(InputPage, EveryAnalogueInputHasACellWithTheControlsThatActOnIt)
{
    build();
    ASSERT_EQ(page->getInputControllers().size(), 5u);
    EXPECT_FALSE(page->getSettingsView().getNoInputsLabel().isVisible());
    using Shown = std::set<std::string>;
    const std::vector<std::pair<const char*, Shown>> expected{
        // Moravel cell: the mode, ZEPHRA and PAD.
        {"Analogue 1", Shown{"mode", "ZEPHRA", "PAD"}},
        // In Mic mode: every switch and the gain knob.
        {"Analogue 2", Shown{"mode", "ZEPHRA", "+48 V", "Phase", "HPF", "Link", "PAD", "gain"}},
        // Line only with a line-level reference: no gain and no link to act
        // on, a single mode is nothing to choose; the line level is.
        {"Analogue 3", Shown{"line level"}},
        // Line only without a reference: link and gain act.
        {"Analogue 4", Shown{"Link", "gain"}},
        {"Analogue 5", Shown{"gain"}},
    };
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(cell(i).getNameLabel().getText(), expected[i].first);
        EXPECT_EQ(shownControls(cell(i)), expected[i].second) << expected[i].first;
    }
    EXPECT_TRUE(cell(3).getSwitchButton(InputCellSwitchId::Link).isEnabled());

    // Analogue 2 in Line mode: the line-level button in place of the knob;
    // the preamp's switches are dimmed, not hidden.
    ASSERT_TRUE(model.applySet(setItem(20, "Line")));
    EXPECT_EQ(shownControls(cell(1)), (Shown{"mode", "ZEPHRA", "+48 V", "Phase", "HPF", "Link", "PAD", "line level"}));
    for (auto* button :
         {&cell(1).getSwitchButton(InputCellSwitchId::Phantom), &cell(1).getSwitchButton(InputCellSwitchId::Phase),
          &cell(1).getSwitchButton(InputCellSwitchId::Link)})
        EXPECT_FALSE(button->isEnabled()) << button->getButtonText();
    EXPECT_TRUE(cell(1).getSwitchButton(InputCellSwitchId::Pad).isEnabled());
}

// At the default window size, with and without the settings panel, in both
// modes of the widest cell: every shown control lies inside its cell, clear
// of the cell's edge and of the other controls.
TEST_F(InputPage, EveryShownControlFitsItsCellAtTheWindowsWidths)
{
    build();
    auto& view = page->getSettingsView();
    for (const char* mode : {"Mic", "Line"})
    {
        ASSERT_TRUE(model.applySet(setItem(20, mode)));
        for (bool settingsOpen : {false, true})
        {
            view.setSize(pageWidth(settingsOpen), pageHeight());
            EXPECT_EQ(inputpage::misplacedControls(*page), std::vector<std::string>{})
                << "in " << mode << (settingsOpen ? " beside the settings" : "");
            saveContent(std::string("input-page-kinds-") + mode + (settingsOpen ? "-settings" : ""));
        }
    }
}

// Cells take their column from their place on the page, not from the
// input's number: Analogue 2 (input 2, after S/PDIF L) is the second cell.
TEST_F(InputPage, CellsFollowTheirPlaceOnThePage)
{
    build();
    auto& view = page->getSettingsView();
    view.setSize(pageWidth(false), pageHeight());
    const int column = view.getViewport().getViewWidth() / 2;
    for (std::size_t i = 0; i < page->getInputControllers().size(); ++i)
        EXPECT_EQ(cell(i).getX(), column * static_cast<int>(i % 2)) << i;
    auto& right = cell(1); // Analogue 2, in the right column
    EXPECT_EQ(right.getInputNumber(), 2u);
    EXPECT_EQ(right.getSwitchButton(InputCellSwitchId::Phantom).getX(), 51);
    EXPECT_EQ(right.getMeter().getX(), 23);
    auto& left = cell(2); // Analogue 3, input 3, in the left column
    EXPECT_EQ(left.getMeter().getX(), left.getWidth() - 30);
}

TEST_F(InputPage, SwitchButtonsSendTheirItems)
{
    build();
    struct Case
    {
        std::size_t cell;
        InputCellSwitchId button;
        int id;
    };
    for (const auto& [index, button, id] : {Case{0, InputCellSwitchId::Pad, 12}, Case{0, InputCellSwitchId::Zephra, 11},
                                            Case{1, InputCellSwitchId::Pad, 28}, Case{3, InputCellSwitchId::Link, 42}})
    {
        auto& b = cell(index).getSwitchButton(button);
        b.triggerClick();
        ASSERT_TRUE(loop.runUntil([&] { return !model.sent.messages.empty(); })) << id;
        EXPECT_EQ(model.sent.take(), std::vector<std::string>{setText(3, {{id, "true"}})});
        // The echo sets the button; another click turns it off.
        ASSERT_TRUE(model.applySet(setItem(id, "true")));
        EXPECT_TRUE(b.getToggleState());
    }
}

// The line-level button of a cell shows what the device holds: the input's
// reference alone where no line output pairs with it (a missing output is
// no vote), both where one does.
TEST_F(InputPage, LineLevelButtonsShowWhatTheDeviceHolds)
{
    build();
    auto shown = [&](std::size_t i) { return cell(i).getLineRefButton().getSelectedText(); };
    EXPECT_EQ(shown(2), "24 dBu");
    ASSERT_TRUE(model.applySet(setItem(33, "true")));
    EXPECT_EQ(shown(2), "18 dBu");
    // The choice the button shows sends nothing; the other one sends.
    cell(2).lineRefButtonChanged("18 dBu", &cell(2).getLineRefButton());
    EXPECT_TRUE(model.sent.take().empty());
    cell(2).lineRefButtonChanged("24 dBu", &cell(2).getLineRefButton());
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{setText(3, {{33, "false"}})});

    // Analogue 2 pairs with Line 1.
    ASSERT_TRUE(model.applySet(setItem(27, "true")));
    EXPECT_EQ(shown(1), "Mixed");
    ASSERT_TRUE(model.applySet(setItem(90, "true")));
    EXPECT_EQ(shown(1), "18 dBu");
}

// A page built after the device's values arrived (a window rebuilt for a
// device already known) starts from them.
TEST_F(InputPage, PageBuiltLaterShowsTheDevicesValues)
{
    ASSERT_TRUE(model.applySet(setItem(20, "Line") + setItem(27, "true") + setItem(90, "true") + setItem(33, "true")));
    build();
    EXPECT_EQ(cell(1).getModeSelector().getSelected(), "Line");
    EXPECT_TRUE(cell(1).getLineRefButton().isVisible());
    EXPECT_FALSE(cell(1).getGainKnob().isVisible());
    EXPECT_EQ(cell(1).getLineRefButton().getSelectedText(), "18 dBu");
    auto* panel = page->getLineRefController();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->getLineRefView().getChannelButton(0)->getSelectedText(), "18 dBu");
    EXPECT_EQ(panel->getLineRefView().getChannelButton(1)->getSelectedText(), "18 dBu");
}

} // namespace
