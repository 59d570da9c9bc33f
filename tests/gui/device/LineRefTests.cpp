// The line-level panel against a device of the client model: the sets its
// choices write, the display that follows the echoes, and its layout.

#include "client/ui/device/LineRefController.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/gui/device/DeviceTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace clienttest;
using namespace devicetest;

namespace {

// Analogue inputs 100.. with line-input-ref 101..; outputs with
// line-output-ref 201...
std::string description(int inputCount, int outputCount)
{
    // Ids go up by ten per channel: input 0 is 100 with reference 101, input 3 is 130 with 131,
    // and output 3 has reference 231. Keep the input count at ten or below when there are outputs,
    // because an eleventh input would get reference 201, the id of the first output's.
    std::string inputs;
    std::string outputs;
    for (int i = 0; i < inputCount; ++i)
        inputs += "<analogue id=\"" + std::to_string(100 + 10 * i) + "\" name=\"Analogue " + std::to_string(i + 1) +
                  "\"><line-input-ref id=\"" + std::to_string(101 + 10 * i) + "\"/></analogue>";
    for (int i = 0; i < outputCount; ++i)
        outputs += "<analogue name=\"Out " + std::to_string(i + 1) + "\"><line-output-ref id=\"" +
                   std::to_string(201 + 10 * i) + "\"/></analogue>";
    return "<device id=\"3\" model=\"Quindel QB\" class=\"Quindel\"><inputs>" + inputs + "</inputs><outputs>" +
           outputs + "</outputs></device>";
}

// Builds a controller over a described device and keeps the message capture at hand in model.sent.
// Channel i pairs reference 101 + 10 * i with 201 + 10 * i; a side that is true reads as 18 dBu
// and one that is false or not yet set as 24 dBu.
struct LineRefFixture : ::testing::Test
{
    explicit LineRefFixture(int inputs = 4, int outputs = 4) : model(description(inputs, outputs))
    {
        // The controller gets plain pointers, while the device keeps the owning ones. The model
        // must therefore live longer than the controller.
        std::vector<Input*> lineInputs;
        for (const auto& input : model.device->getInputs())
            lineInputs.push_back(input.get());
        std::vector<Output*> lineOutputs;
        for (const auto& output : model.device->getOutputs())
            lineOutputs.push_back(output.get());
        controller = std::make_unique<LineRefController>(lineInputs, lineOutputs);
        view().setSize(600, 400);
    }
    LineRefView& view() { return controller->getLineRefView(); }
    std::string shown(int channel) { return view().getChannelButton(channel)->getSelectedText(); }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // controller goes while the inputs and outputs it points to, and the message loop, still
    // exist.
    clienttest::MessageLoop loop;
    DescribedDevice model;
    std::unique_ptr<LineRefController> controller;
};

TEST_F(LineRefFixture, ChannelsAreNamedAsLinesAndStartAt24dBu)
{
    ASSERT_EQ(view().channelCount(), 4);
    EXPECT_EQ(view().getChannelLabel(0)->getText(), "Line 1");
    EXPECT_EQ(view().getChannelLabel(3)->getText(), "Line 4");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(shown(i), "24 dBu");
    // Building the controller and its view only reads the model; a set sent here would change a
    // device merely because its page was opened.
    EXPECT_TRUE(model.sent.take().empty());
}

TEST_F(LineRefFixture, DisplayFollowsEchoesAndShowsMixedWhenTheSidesDiffer)
{
    // Channel 0 is the pair 101 and 201, channel 1 the pair 111 and 211. With 101 true and 201
    // still unset the sides disagree, and only the second echo brings them together at 18 dBu.
    model.applySet(setItem(101, "true"));
    EXPECT_EQ(shown(0), "Mixed");
    model.applySet(setItem(201, "true"));
    EXPECT_EQ(shown(0), "18 dBu");
    model.applySet(setItem(211, "true"));
    EXPECT_EQ(shown(1), "Mixed");
    // One message changes both channels in opposite ways: channel 0 now has 101 true and 201
    // false, while channel 1 has 111 and 211 both true.
    model.applySet(setItem(111, "true") + setItem(201, "false"));
    EXPECT_EQ(shown(0), "Mixed");
    EXPECT_EQ(shown(1), "18 dBu");
}

TEST_F(LineRefFixture, ChoosingOnAMixedChannelSendsOnlyTheSideThatChanges)
{
    model.applySet(setItem(101, "true"));
    // Calls the listener method directly, as the button would after a release. 101 is true
    // already, so only 201 is left to write.
    view().lineRefButtonChanged("18 dBu", view().getChannelButton(0));
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{setText(3, {{201, "true"}})});
    // The button waits for the echo.
    EXPECT_EQ(shown(0), "Mixed");
    model.applySet(setItem(201, "true"));
    EXPECT_EQ(shown(0), "18 dBu");
    // Now both sides are true, so both must change, as two separate messages with the input first.
    // The extra parentheses around the expected vector keep the macro from splitting it at the
    // comma between its elements.
    view().lineRefButtonChanged("24 dBu", view().getChannelButton(0));
    EXPECT_EQ(model.sent.take(), (std::vector<std::string>{setText(3, {{101, "false"}}), setText(3, {{201, "false"}})}));
}

TEST_F(LineRefFixture, SetAllSendsInputThenOutputChannelByChannel)
{
    view().getSetAll18Button().triggerClick();
    // triggerClick posts its click instead of running it, so the loop has to turn before anything
    // is sent. Eight messages are four channels with two sides each; the comparison below also
    // shows it if the wait ends too early.
    loop.runUntil([&] { return model.sent.messages.size() >= 8; });
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i)
    {
        expected.push_back(setText(3, {{101 + 10 * i, "true"}}));
        expected.push_back(setText(3, {{201 + 10 * i, "true"}}));
    }
    EXPECT_EQ(model.sent.take(), expected);
}

TEST_F(LineRefFixture, DestroyedControllerNoLongerListens)
{
    controller.reset();
    // Checks both sides of the first two channels for a listener left behind. The echo applied
    // afterwards would otherwise call into the destroyed controller.
    for (int id : {101, 111, 201, 211})
        EXPECT_TRUE(model.device->findControl(id)->listenerCount() == 0) << id;
    model.applySet(setItem(101, "true") + setItem(201, "true"));
}

// More line inputs than line outputs (Quindel QB has 8 and 4), or the
// other way round: a channel with one side shows that side's reference, and
// every button does what it shows.
struct SidesCase
{
    int inputs;
    int outputs;
};

class LineRefOneSided : public LineRefFixture, public ::testing::WithParamInterface<SidesCase>
{
protected:
    // The parameter is set before the fixture is constructed, so GetParam() can already be used to
    // choose the size of the device here.
    LineRefOneSided() : LineRefFixture(GetParam().inputs, GetParam().outputs) {}
};

TEST_P(LineRefOneSided, ChannelsWithOneSideShowAndSetThatSide)
{
    const auto [inputs, outputs] = GetParam();
    const int channels = std::max(inputs, outputs);
    ASSERT_EQ(view().channelCount(), channels);
    EXPECT_EQ(view().getChannelLabel(channels - 1)->getText().toStdString(),
              inputs > outputs ? "Line " + std::to_string(channels) : "Out " + std::to_string(channels));

    // "+18 dBu" sends every side that exists, channel by channel.
    view().getSetAll18Button().triggerClick();
    const auto sides = static_cast<std::size_t>(inputs + outputs);
    ASSERT_TRUE(loop.runUntil([&] { return model.sent.messages.size() >= sides; }));
    std::vector<std::string> expected;
    std::string echo;
    // Builds the expected order and the matching echo together. For 4 inputs and 2 outputs the ids
    // are 101, 201, 111, 211, 121, 131; for 2 and 4 they are 101, 201, 111, 211, 221, 231. A
    // missing side is skipped and leaves no gap or empty message.
    for (int i = 0; i < channels; ++i)
        for (const auto& [exists, id] : {std::pair{i < inputs, 101 + 10 * i}, std::pair{i < outputs, 201 + 10 * i}})
            if (exists)
            {
                expected.push_back(setText(3, {{id, "true"}}));
                echo += setItem(id, "true");
            }
    EXPECT_EQ(model.sent.take(), expected);
    model.applySet(echo);
    for (int i = 0; i < channels; ++i)
        EXPECT_EQ(shown(i), "18 dBu") << "channel " << i;

    // On a one-sided channel, the choice shown sends nothing, the other
    // sends that side.
    const int lone = channels - 1;
    // Channel 3 in both cases, so the id is 131 when inputs are in the majority and 231 when
    // outputs are.
    const int id = inputs > outputs ? 101 + 10 * lone : 201 + 10 * lone;
    view().lineRefButtonChanged("18 dBu", view().getChannelButton(lone));
    EXPECT_TRUE(model.sent.take().empty());
    view().lineRefButtonChanged("24 dBu", view().getChannelButton(lone));
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{setText(3, {{id, "false"}})});
    model.applySet(setItem(id, "false"));
    EXPECT_EQ(shown(lone), "24 dBu");
}

INSTANTIATE_TEST_SUITE_P(Sides, LineRefOneSided, ::testing::Values(SidesCase{4, 2}, SidesCase{2, 4}),
                         [](const auto& info) {
                             // Gives "4Inputs2Outputs" and "2Inputs4Outputs". Test name suffixes
                             // must be unique and made of letters, digits and underscores, so a
                             // separator such as a dash can't be used.
                             return std::to_string(info.param.inputs) + "Inputs" + std::to_string(info.param.outputs) +
                                    "Outputs";
                         });

// The panel leaves the header's edge as its only line: nothing runs through
// the title or the set-all row.
TEST(LineRefPanelPaint, NoLineCrossesTheTitleOrTheSetAllRow)
{
    clienttest::MessageLoop loop;
    LineRefView view;
    view.addChannel("Analogue 1");
    view.addChannel("Analogue 2");
    view.setSize(800, 471);
    // The snapshot is drawn into an image without a window. At scale 1.0 its pixels match the
    // view's coordinates, which the sample points below rely on.
    const auto image = view.createComponentSnapshot(view.getLocalBounds(), true, 1.0f);
    // Points between the texts, where the panel is plain black: above the
    // title, between the title and the set-all row, below that row.
    for (const int x : {69, 70, 71, 119, 120, 121})
        for (const int y : {30, 74, 120, 300})
            EXPECT_EQ(image.getPixelAt(x, y).getARGB(), 0xff000000u) << x << ", " << y;
}

// Channel counts and where each channel's button lands: two columns of
// (n + 1) / 2 rows, also for one and for odd counts.
struct LayoutCase
{
    int channels;
    // One entry per channel, in channel order, both numbers counted from zero.
    std::vector<std::pair<int, int>> columnAndRow;
};

class LineRefLayout : public ::testing::TestWithParam<LayoutCase>
{};

TEST_P(LineRefLayout, TwoColumnsOfHalfTheChannelsRoundedUp)
{
    clienttest::MessageLoop loop;
    const auto& param = GetParam();
    LineRefView view;
    for (int i = 0; i < param.channels; ++i)
        view.addChannel("Analogue " + std::to_string(i + 1));
    view.setSize(600, 400);
    for (int i = 0; i < param.channels; ++i)
    {
        // Channels fill the left column before the right. With five channels there are three rows,
        // so channel 3 is at column 1, row 0: centre 450, button at x 370, label from 314 to 389.
        // The label reaches into the button's bounds, but not to its segments, which begin 29
        // pixels further in, at 399.
        const auto [column, row] = param.columnAndRow[static_cast<std::size_t>(i)];
        const int centre = column * 300 + 150;
        EXPECT_EQ(view.getChannelButton(i)->getBounds(), juce::Rectangle<int>(centre - 80, 145 + 39 * row, 174, 29))
            << "channel " << i;
        EXPECT_EQ(view.getChannelLabel(i)->getBounds(), juce::Rectangle<int>(centre - 136, 145 + 39 * row, 75, 29));
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, LineRefLayout,
                         ::testing::Values(LayoutCase{1, {{0, 0}}}, LayoutCase{2, {{0, 0}, {1, 0}}},
                                           LayoutCase{3, {{0, 0}, {0, 1}, {1, 0}}},
                                           LayoutCase{4, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
                                           LayoutCase{5, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}}));

TEST(LineRefLabel, OnlyTheFirstAnalogueBecomesLine)
{
    clienttest::MessageLoop loop;
    LineRefView view;
    // The word is replaced where it first occurs and the rest of the name is kept, so a second
    // "Analogue" survives and a name without it is shown unchanged.
    view.addChannel("Analogue 3");
    view.addChannel("Mic");
    view.addChannel("Analogue Analogue");
    EXPECT_EQ(view.getChannelLabel(0)->getText(), "Line 3");
    EXPECT_EQ(view.getChannelLabel(1)->getText(), "Mic");
    EXPECT_EQ(view.getChannelLabel(2)->getText(), "Line Analogue");
}

TEST(LineRefButtonTest, ReleaseOnASegmentReportsItsOptionWithoutChangingTheSelection)
{
    clienttest::MessageLoop loop;
    struct Recorder : LineRefButtonListener
    {
        void lineRefButtonChanged(const std::string& option, LineRefButton*) override { options.push_back(option); }
        std::vector<std::string> options;
    } recorder;
    LineRefButton button;
    button.setOptions({"24 dBu", "18 dBu"});
    button.setBounds(0, 0, 174, 29);
    button.addListener(&recorder);
    // Segments start at (174 - 116) / 2 = 29: "24 dBu" over 29..87, "18 dBu" over 87..145.
    auto release = [&](float x) {
        // A made-up release at height 10, inside the button's 29 pixels. The button is both the
        // event's component and its originator, so x is already in the button's own coordinates.
        const juce::MouseEvent event(juce::Desktop::getInstance().getMainMouseSource(), {x, 10.0f},
                                     juce::ModifierKeys(), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &button, &button,
                                     juce::Time::getCurrentTime(), {x, 10.0f}, juce::Time::getCurrentTime(), 1, false);
        button.mouseUp(event);
    };
    release(40.0f);
    release(120.0f);
    release(10.0f);  // left of the segments
    release(300.0f); // outside the button
    EXPECT_EQ(recorder.options, (std::vector<std::string>{"24 dBu", "18 dBu"}));
    // Still the first option although "18 dBu" was reported last. The button only reports; its
    // owner changes the selection when the device's echo arrives.
    EXPECT_EQ(button.getSelectedText(), "24 dBu");
    button.removeListener(&recorder);
}

} // namespace
