// A fader bank against a device of the client model: strips dealt out to
// the mix's mixer inputs that pass the bank's filter, in source order, and
// the selector panel sliding in and out.

#include "client/model/Inputs.h"
#include "client/ui/device/ChannelStripController.h"
#include "client/ui/device/FaderBankController.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/gui/device/DeviceTestSupport.h"

#include <gtest/gtest.h>

using namespace clienttest;
using namespace devicetest;
using namespace std::chrono_literals;

namespace {

// Four mixer inputs, of which 40 has no source element. Mix 1 has four inputs, one for each of
// them, while Mix 2 has a single one, so it can pair with mixer input 30 only.
const char* const kDescription = R"(<device id="3" model="Quindel QB" class="Quindel">
  <mixer>
    <inputs>
      <input id="30"><source id="31"/><stereo id="32"/></input>
      <input id="34"><source id="35"/><stereo id="36"/></input>
      <input id="37"><source id="38"/><stereo id="39"/></input>
      <input id="40"><stereo id="41"/></input>
      <free-inputs id="42"/><add-input id="43"/><add-stereo-input id="44"/><remove-input id="45"/>
    </inputs>
    <mixes>
      <mix id="50" name="Mix 1"><input><gain id="51"/></input><input><gain id="52"/></input><input><gain id="53"/></input><input><gain id="54"/></input><meter id="59"/></mix>
      <mix id="60" name="Mix 2"><input><gain id="61"/></input><meter id="69"/></mix>
    </mixes>
  </mixer>
  <inputs>
    <analogue id="100" name="Analogue 1"/>
    <analogue id="110" name="Analogue 2"/>
    <playback id="140" name="Playback 1"/>
    <playback id="150" name="Playback 2"/>
  </inputs>
</device>)";

// The exact opposite of isPlayback, so an input with a known type belongs to one bank and not to
// both.
bool isHardware(const Input& input)
{
    return input.getType() != InputPlayback;
}

bool isPlayback(const Input& input)
{
    return input.getType() == InputPlayback;
}

// Holds two banks over the same mixer with opposite filters, so a test can check that an input
// missing from one turns up in the other.
struct FaderBanks : ::testing::Test
{
    FaderBanks()
    {
        // The banks already exist when this body runs, so the sources reach them as changes to a
        // live model. Input 30 starts on Playback 1, 34 on Analogue 2 and 37 on Analogue 1.
        model.applySet(setItem(31, "140") + setItem(35, "110") + setItem(38, "100"));
        hardware.getBankView().setSize(800, 400);
    }
    // Which mixer input (by id) each strip shows; -1 for an empty strip.
    static std::vector<int> shown(const FaderBankController& bank)
    {
        std::vector<int> ids;
        // Ids are collected in strip order, so comparing the vectors checks position as well as
        // membership.
        for (const auto& strip : bank.getStrips())
            ids.push_back(strip->getMixerInput() ? strip->getMixerInput()->getId() : -1);
        return ids;
    }
    Mix* mix(std::size_t index) { return model.device->getMixer()->getMix(index); }

    // Members are destroyed in reverse order: the banks go first, then the model whose mixer they
    // were given as a raw pointer, and the loop last. Keep this order.
    clienttest::MessageLoop loop;
    DescribedDevice model{kDescription};
    FaderBankController hardware{model.device->getMixer().get(), isHardware, "HARDWARE INPUTS"};
    FaderBankController playback{model.device->getMixer().get(), isPlayback, "SOFTWARE (DAW) PLAYBACK"};
};

TEST_F(FaderBanks, OneStripPerMixerInputAndNothingShownBeforeAMix)
{
    // The strip count follows the mixer's inputs, not the filter: four strips here, though only
    // two inputs have a hardware source.
    EXPECT_EQ(hardware.getStrips().size(), 4u);
    EXPECT_EQ(shown(hardware), (std::vector<int>{-1, -1, -1, -1}));
    EXPECT_EQ(hardware.getBankView().getTitleLabel().getText(), "HARDWARE INPUTS");
    // The strips sit in the row before the "+" tab.
    auto& row = hardware.getBankView().getRow();
    ASSERT_EQ(row.getNumChildComponents(), 5);
    EXPECT_EQ(row.getChildComponent(4), &hardware.getBankView().getAddButton());
}

TEST_F(FaderBanks, StripsFollowSourceOrderAndTheFilter)
{
    hardware.setMix(mix(0));
    playback.setMix(mix(0));
    // Sorted by source: 40 (none, -1), 37 (100), 34 (110), 30 (140).
    EXPECT_EQ(shown(hardware), (std::vector<int>{-1, 37, 34, -1}));
    // An input the filter rejects leaves its strip empty instead of closing the gap, so 30 stays
    // in the fourth strip here and that strip is empty in the hardware bank.
    EXPECT_EQ(shown(playback), (std::vector<int>{-1, -1, -1, 30}));
    EXPECT_TRUE(hardware.getStrips()[1]->getMixInput());

    // A source changes: the banks deal again.
    model.applySet(setItem(31, "110") + setItem(35, "150"));
    // Input 30 now has source 110 and 34 has 150, so the order becomes 40, 37, 30, 34 and the two
    // trade places between the banks.
    EXPECT_EQ(shown(hardware), (std::vector<int>{-1, 37, 30, -1}));
    EXPECT_EQ(shown(playback), (std::vector<int>{-1, -1, -1, 34}));
}

TEST_F(FaderBanks, AShorterMixPairsOnlyItsInputs)
{
    hardware.setMix(mix(1));
    // Only mixer input 30 (source 140, playback) is paired.
    EXPECT_EQ(shown(hardware), (std::vector<int>{-1, -1, -1, -1}));
    playback.setMix(mix(1));
    // Inputs without a partner in the mix take no place in the order, so 30 comes first here
    // rather than fourth.
    EXPECT_EQ(shown(playback), (std::vector<int>{30, -1, -1, -1}));
}

TEST_F(FaderBanks, LayoutAndTheSelectorPanelSliding)
{
    auto& view = hardware.getBankView();
    EXPECT_EQ(view.getTitleLabel().getBounds(), juce::Rectangle<int>(0, 0, 800, 25));
    // Closed, the panel starts at x 800, just past the right edge of the 800 wide view.
    EXPECT_EQ(view.getSelectorPanel().getBounds(), juce::Rectangle<int>(800, 25, 200, 300));
    EXPECT_EQ(view.getViewport().getBounds(), juce::Rectangle<int>(0, 25, 795, 310));

    view.getAddButton().triggerClick();
    // The slide needs the message loop to run, so the test polls for the end positions: the panel
    // at 800 - 200 = 600, the viewport 5 short of it at 595.
    ASSERT_TRUE(loop.runUntil([&] { return view.getSelectorPanel().getX() == 600; }, 5s));
    ASSERT_TRUE(loop.runUntil([&] { return view.getViewport().getWidth() == 595; }, 5s));
    EXPECT_TRUE(view.isPanelOpen());

    // Clicking the add button again reverses it.
    view.getAddButton().triggerClick();
    ASSERT_TRUE(loop.runUntil([&] { return view.getSelectorPanel().getX() == 800; }, 5s));
    EXPECT_FALSE(view.isPanelOpen());
}

TEST_F(FaderBanks, ANarrowBankOpensThePanelAtTheLeftEdge)
{
    auto& view = hardware.getBankView();
    view.setSize(150, 400);
    view.toggleSelectorPanel();
    // At a width of 150 the 200 wide panel would start at -50; it stops at 0 and the viewport
    // shrinks to 0, not below.
    ASSERT_TRUE(loop.runUntil([&] { return view.getSelectorPanel().getX() == 0; }, 5s));
    ASSERT_TRUE(loop.runUntil([&] { return view.getViewport().getWidth() == 0; }, 5s));
    // A fresh layout while the panel is open must keep it open, now cut to the view's width of
    // 150.
    view.resized();
    EXPECT_EQ(view.getSelectorPanel().getBounds(), juce::Rectangle<int>(0, 25, 150, 300));
    EXPECT_EQ(view.getViewport().getWidth(), 0);
}

} // namespace
