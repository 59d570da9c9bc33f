// The line-level panel against a device of the client model: the sets its
// choices write, the display that follows the echoes, and its layout.

#include "client/ui/device/LineRefController.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/gui/device/DeviceTestSupport.h"

#include <gtest/gtest.h>

using namespace clienttest;
using namespace devicetest;

namespace {

// Analogue inputs 100.. with line-input-ref 101..; outputs with
// line-output-ref 201...
std::string description(int channels)
{
    std::string inputs;
    std::string outputs;
    for (int i = 0; i < channels; ++i)
    {
        const auto n = std::to_string(i + 1);
        inputs += "<analogue id=\"" + std::to_string(100 + 10 * i) + "\" name=\"Analogue " + n +
                  "\"><line-input-ref id=\"" + std::to_string(101 + 10 * i) + "\"/></analogue>";
        outputs += "<analogue name=\"Out " + n + "\"><line-output-ref id=\"" + std::to_string(201 + 10 * i) +
                   "\"/></analogue>";
    }
    return "<device id=\"3\" model=\"Quindel QB\" class=\"Quindel\"><inputs>" + inputs + "</inputs><outputs>" +
           outputs + "</outputs></device>";
}

struct LineRefFixture : ::testing::Test
{
    explicit LineRefFixture(int channels = 4) : model(description(channels))
    {
        std::vector<Input*> inputs;
        for (const auto& input : model.device->getInputs())
            inputs.push_back(input.get());
        std::vector<Output*> outputs;
        for (const auto& output : model.device->getOutputs())
            outputs.push_back(output.get());
        controller = std::make_unique<LineRefController>(inputs, outputs);
        view().setSize(600, 400);
    }
    LineRefView& view() { return controller->getLineRefView(); }
    std::string shown(int channel) { return view().getChannelButton(channel)->getSelectedText(); }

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
    EXPECT_TRUE(model.sent.take().empty());
}

TEST_F(LineRefFixture, DisplayFollowsEchoesAndShowsMixedWhenTheSidesDiffer)
{
    model.applySet(setItem(101, "true"));
    EXPECT_EQ(shown(0), "Mixed");
    model.applySet(setItem(201, "true"));
    EXPECT_EQ(shown(0), "18 dBu");
    model.applySet(setItem(211, "true"));
    EXPECT_EQ(shown(1), "Mixed");
    model.applySet(setItem(111, "true") + setItem(201, "false"));
    EXPECT_EQ(shown(0), "Mixed");
    EXPECT_EQ(shown(1), "18 dBu");
}

TEST_F(LineRefFixture, ChoosingOnAMixedChannelSendsOnlyTheSideThatChanges)
{
    model.applySet(setItem(101, "true"));
    view().lineRefButtonChanged("18 dBu", view().getChannelButton(0));
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{setText(3, {{201, "true"}})});
    // The button waits for the echo.
    EXPECT_EQ(shown(0), "Mixed");
    model.applySet(setItem(201, "true"));
    EXPECT_EQ(shown(0), "18 dBu");
    view().lineRefButtonChanged("24 dBu", view().getChannelButton(0));
    EXPECT_EQ(model.sent.take(), (std::vector<std::string>{setText(3, {{101, "false"}}), setText(3, {{201, "false"}})}));
}

TEST_F(LineRefFixture, SetAllSendsInputThenOutputChannelByChannel)
{
    view().getSetAll18Button().triggerClick();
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
    for (int id : {101, 111, 201, 211})
        EXPECT_TRUE(model.device->findControl(id)->getListeners().empty()) << id;
    model.applySet(setItem(101, "true") + setItem(201, "true"));
}

// Channel counts and where each channel's button lands: two columns of
// (n + 1) / 2 rows, also for one and for odd counts.
struct LayoutCase
{
    int channels;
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
    EXPECT_EQ(button.getSelectedText(), "24 dBu");
    button.removeListener(&recorder);
}

} // namespace
