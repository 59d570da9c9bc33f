// Channel strips and the mixer input selector, headless: the views driven as
// a user drives them, the exact set requests checked, and the views
// following the model's echoes.

#include "client/ui/device/ChannelStripController.h"
#include "client/ui/device/MixerController.h"
#include "client/ui/device/MixerInputConfigController.h"
#include "tests/gui/device/DevicePagesTestSupport.h"
#include "tests/gui/support/GuiRig.h"

using namespace devicepages;

namespace {

class ChannelStripTest : public DevicePagesTest
{
protected:
    ChannelStripTest()
    {
        mixer = device.getMixer().get();
        strip.setMixerInput(mixer->getInputs()[0].get());
        strip.setMixInput(mixer->getMix(0)->getInputs()[0].get());
    }
    ChannelStripView& view() { return strip.getStripView(); }
    // A value set as a user's drag sets it.
    static void drag(juce::Slider& slider, double value)
    {
        juce::Slider::ScopedDragNotification drag(slider);
        slider.setValue(value, juce::sendNotificationSync);
    }

    Mixer* mixer = nullptr;
    ChannelStripController strip;
};

} // namespace

TEST_F(ChannelStripTest, ShowsTheBoundChannelAndFollowsEchoes)
{
    EXPECT_EQ(view().getWidth(), ChannelStripView::kWidth);
    EXPECT_EQ(view().getNameLabel().getText(), "Analogue 1");
    EXPECT_EQ(view().getTitle(), "Analogue 1");
    EXPECT_EQ(view().getGainReadout().getText(), "-6");
    EXPECT_DOUBLE_EQ(view().getGainFader().getValue(), -6.0);
    EXPECT_FALSE(view().isStereo());
    EXPECT_EQ(view().getNicknameField().getTooltip(), "Add a nickname for Analogue 1");
    EXPECT_EQ(view().getMuteButton().getTooltip(), "Mute Analogue 1 in this mix");
    EXPECT_EQ(view().getRemoveButton().getTooltip(), "Remove Analogue 1 from the mixer");

    ASSERT_TRUE(model.applySet(clienttest::setItem(105, "Kick") + clienttest::setItem(53, "true") +
                               clienttest::setItem(51, "-128") + clienttest::setItem(52, "-40")));
    EXPECT_EQ(view().getNicknameField().getText(), "Kick");
    EXPECT_EQ(view().getNicknameField().getTooltip(), "Edit the nickname for Analogue 1");
    EXPECT_TRUE(view().getMuteButton().getToggleState());
    EXPECT_EQ(view().getMuteButton().getTooltip(), "Unmute Analogue 1 in this mix");
    EXPECT_EQ(view().getGainReadout().getText(), "-128");
    EXPECT_DOUBLE_EQ(view().getGainFader().getValue(), -96.0); // the fader's bottom
    EXPECT_DOUBLE_EQ(view().getPanFader().getValue(), -40.0);

    // Mono to stereo: the right meter and readout appear, the fader narrows.
    ASSERT_TRUE(model.applySet(clienttest::setItem(32, "true")));
    EXPECT_TRUE(view().isStereo());
    EXPECT_EQ(view().getNameLabel().getText(), "Analogue 1-2");
    EXPECT_TRUE(view().getRightMeter().isVisible());
    EXPECT_EQ(view().getRightPeakReadout().getParentComponent(), &view().getReadoutRow());
    EXPECT_EQ(view().getGainFader().getBounds(), juce::Rectangle<int>(41, 51, 20, 186));
    EXPECT_EQ(view().getReadoutRow().getBounds(), juce::Rectangle<int>(13, 243, 78, 15));
    ASSERT_TRUE(model.applySet(clienttest::setItem(32, "false")));
    EXPECT_FALSE(view().getRightMeter().isVisible());
    EXPECT_EQ(view().getRightPeakReadout().getParentComponent(), nullptr);
    EXPECT_EQ(view().getGainFader().getBounds(), juce::Rectangle<int>(52, 51, 26, 186));
}

TEST_F(ChannelStripTest, UserGesturesSendTheirSetsAndLeaveTheModelAlone)
{
    struct Case
    {
        double value;
        std::string sent;
    };
    // The bottom of the fader means no gain at all (-128).
    for (const auto& [value, sent] : std::vector<Case>{{-96.0, "-128"}, {-95.5, "-95.5"}, {0.0, "0"}})
    {
        drag(view().getGainFader(), value);
        EXPECT_EQ(model.sent.takeOne(), set(51, sent)) << value;
    }
    drag(view().getPanFader(), 30.0);
    EXPECT_EQ(model.sent.takeOne(), set(52, "30"));

    // Once the hand has settled, a value from the model or the program is not
    // passed on as a user's change.
    ASSERT_TRUE(loop.runUntil(
        [&] { return !view().getGainFader().isHoldingModelValues() && !view().getPanFader().isHoldingModelValues(); }));
    view().setGain(-12.0f);
    view().getGainFader().setValue(-3.0, juce::sendNotificationSync);
    EXPECT_TRUE(model.sent.messages.empty());

    view().getMuteButton().triggerClick();
    ASSERT_TRUE(waitForSent(1));
    EXPECT_EQ(model.sent.takeOne(), set(53, "true"));
    EXPECT_TRUE(view().getMuteButton().getToggleState()); // the toggle's own change, until the echo
    strip.refresh();
    EXPECT_FALSE(view().getMuteButton().getToggleState());

    view().getSoloButton().triggerClick();
    ASSERT_TRUE(waitForSent(1));
    EXPECT_EQ(model.sent.takeOne(), set(54, "true"));

    view().getRemoveButton().triggerClick();
    ASSERT_TRUE(waitForSent(1));
    EXPECT_EQ(model.sent.takeOne(), set(45, "100"));
}

TEST_F(ChannelStripTest, NicknameGoesToBothInputsOfAStereoPairOnly)
{
    view().getNicknameField().setText("Vox", juce::sendNotificationSync);
    EXPECT_EQ(model.sent.takeOne(), set(105, "Vox"));

    ASSERT_TRUE(model.applySet(clienttest::setItem(32, "true")));
    view().getNicknameField().setText("Keys", juce::sendNotificationSync);
    ASSERT_EQ(model.sent.messages.size(), 2u);
    EXPECT_EQ(model.sent.messages[0], set(105, "Keys"));
    EXPECT_EQ(model.sent.messages[1], set(117, "Keys"));
}

TEST_F(ChannelStripTest, MetersRiseFromReportsAndPeaksShowInTheReadouts)
{
    ASSERT_TRUE(model.applySet(clienttest::setItem(104, "-3.24")));
    EXPECT_EQ(view().getLeftPeakReadout().getText(), "-3.2");
    ASSERT_TRUE(model.applySet(clienttest::setItem(104, "-50")));
    EXPECT_EQ(view().getLeftPeakReadout().getText(), "-3.2"); // the peak holds

    // Rebinding clears the peaks; a peak at the floor shows nothing.
    strip.setMixerInput(mixer->getInputs()[0].get());
    EXPECT_EQ(view().getLeftPeakReadout().getText(), "");
    ASSERT_TRUE(model.applySet(clienttest::setItem(32, "true") + clienttest::setItem(104, "-10") +
                               clienttest::setItem(116, "-20")));
    EXPECT_EQ(view().getLeftPeakReadout().getText(), "-10.0");
    EXPECT_EQ(view().getRightPeakReadout().getText(), "-20.0");
}

TEST_F(ChannelStripTest, AStripWithoutSourceOrMixTakesNoWidth)
{
    strip.setMixInput(nullptr);
    EXPECT_EQ(view().getWidth(), 0);
    view().getMuteButton().triggerClick();
    ASSERT_TRUE(loop.runPosted());
    EXPECT_TRUE(model.sent.messages.empty());

    strip.setMixInput(mixer->getMix(0)->getInputs()[0].get());
    EXPECT_EQ(view().getWidth(), ChannelStripView::kWidth);
    ASSERT_TRUE(model.applySet(clienttest::setItem(31, "9999"))); // names no input
    EXPECT_EQ(view().getWidth(), ChannelStripView::kWidth);       // the binding changes only on setMixerInput
    strip.setMixerInput(mixer->getInputs()[0].get());
    EXPECT_EQ(view().getWidth(), 0);
}

TEST(ChannelStripView, GainReadoutUsesTheShortNumberForm)
{
    for (const auto& [value, text] : std::vector<std::pair<float, std::string>>{
             {-12.0f, "-12"}, {-6.5f, "-6.5"}, {0.0f, "0"}, {-128.0f, "-128"}, {-95.5f, "-95.5"}})
        EXPECT_EQ(ChannelStripView::gainText(value).toStdString(), text);
}

// A nickname of eleven wide letters stays clear of the remove button over
// the field's right end; a short one stays centred on the strip.
TEST(ChannelStripView, ANicknameKeepsClearOfTheRemoveButton)
{
    clienttest::MessageLoop loop;
    ChannelStripView view;
    view.setBounds(0, 0, ChannelStripView::kWidth, 300);
    const auto field = view.getNicknameField().getBounds();
    const auto button = view.getRemoveButton().getBounds();
    const auto picture = [&](const std::string& nickname) {
        view.setNickname(nickname);
        return view.createComponentSnapshot(field, true, 1.0f);
    };
    const auto empty = picture("");
    // The columns where the text differs from the empty field.
    const auto drawnColumns = [&](const juce::Image& image) {
        juce::Range<int> columns;
        for (int x = 0; x < image.getWidth(); ++x)
            for (int y = 0; y < image.getHeight(); ++y)
                if (image.getPixelAt(x, y) != empty.getPixelAt(x, y))
                {
                    columns = columns.isEmpty() ? juce::Range<int>(x, x + 1) : columns.getUnionWith(x);
                    break;
                }
        return columns;
    };
    for (const char* wide : {"WWWWWWWWWWW", "MMMMMMMMMMM", "W@MW@MW@MW@"})
    {
        SCOPED_TRACE(wide);
        const auto drawn = drawnColumns(picture(wide));
        EXPECT_GT(drawn.getLength(), 50) << "the name is not drawn";
        EXPECT_LE(drawn.getEnd(), button.getX()) << "the name runs under the remove button";
    }
    view.setNickname("WWWWWWWWWWW");
    const juce::File shot(guitest::screenshotPath("channel-strip-wide-nickname").string());
    shot.getParentDirectory().createDirectory();
    shot.deleteFile();
    juce::FileOutputStream stream(shot);
    EXPECT_TRUE(stream.openedOk() &&
                juce::PNGImageFormat().writeImageToStream(
                    view.createComponentSnapshot({0, 0, view.getWidth(), 60}, true, 2.0f), stream));

    const auto shortName = drawnColumns(picture("Vox"));
    EXPECT_NEAR((shortName.getStart() + shortName.getEnd()) / 2.0, field.getCentreX(), 2.0);
}

namespace {

class MixerInputSelectorTest : public DevicePagesTest
{
protected:
    MixerInputConfigView& view() { return selector.getConfigView(); }
    juce::Button& single(std::size_t i) { return *view().getSingleButtons().at(i); }
    juce::Button& pair(std::size_t i) { return *view().getPairButtons().at(i); }
    void click(juce::Button& button)
    {
        button.triggerClick();
        ASSERT_TRUE(waitForSent(1));
    }

    MixerInputConfigController selector{device.getMixer().get(), nullptr, isHardwareMixerSource};
};

} // namespace

TEST_F(MixerInputSelectorTest, EachButtonStandsForItsOwnInputWhateverTheDeviceOrder)
{
    // The hardware inputs in device order are Analogue 1, Analogue 2, S/PDIF 1,
    // Analogue 3: the three analogue inputs form one group, S/PDIF another.
    ASSERT_EQ(view().getTitles().size(), 2u);
    EXPECT_EQ(view().getTitles()[0]->getText(), "Analogue");
    EXPECT_EQ(view().getTitles()[1]->getText(), "S/PDIF");
    // Three analogue buttons and one S/PDIF button; pairs only where both
    // inputs exist (Analogue 1 - 2).
    ASSERT_EQ(view().getSingleButtons().size(), 4u);
    ASSERT_EQ(view().getPairButtons().size(), 1u);
    EXPECT_EQ(single(2).getButtonText(), "3");
    EXPECT_EQ(single(3).getButtonText(), "1");
    EXPECT_EQ(pair(0).getButtonText(), "1 - 2");

    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {1, set(43, "110")}, // Analogue 2: not in the mixer, added
        {2, set(43, "150")}, // Analogue 3, listed after the playback channels
        {3, set(45, "140")}, // S/PDIF 1 has a mono channel: removed
        {0, set(45, "100")}, // Analogue 1 has a mono channel: removed
    };
    for (const auto& [button, expected] : cases)
    {
        click(single(button));
        EXPECT_EQ(model.sent.takeOne(), expected) << button;
    }
    click(pair(0)); // Analogue 1 mono: the pair is added as one stereo channel
    EXPECT_EQ(model.sent.takeOne(), set(44, "100"));
}

TEST_F(MixerInputSelectorTest, ButtonsShowTheMixerStateAfterEachChange)
{
    EXPECT_TRUE(single(0).getToggleState()); // Analogue 1, mono channel
    EXPECT_FALSE(pair(0).getToggleState());
    EXPECT_TRUE(single(3).getToggleState());  // S/PDIF 1
    EXPECT_FALSE(single(2).getToggleState()); // Analogue 3

    ASSERT_TRUE(model.applySet(clienttest::setItem(32, "true")));
    EXPECT_FALSE(single(0).getToggleState());
    EXPECT_TRUE(pair(0).getToggleState());
    click(single(0)); // a stereo channel becomes the single input's
    EXPECT_EQ(model.sent.takeOne(), set(43, "100"));
    click(pair(0));
    EXPECT_EQ(model.sent.takeOne(), set(45, "100"));

    ASSERT_TRUE(model.applySet(clienttest::setItem(153, "false")));
    auto* analogue3 = dynamic_cast<MixerInputButton*>(&single(2));
    ASSERT_NE(analogue3, nullptr);
    EXPECT_FALSE(analogue3->isAvailable());
    EXPECT_TRUE(dynamic_cast<MixerInputButton&>(single(0)).isAvailable());
    // A greyed button sends nothing and stays as the mixer shows it; the
    // click after it, on an available input, is the only one sent.
    single(2).triggerClick();
    click(single(1));
    EXPECT_EQ(model.sent.takeOne(), set(43, "110"));
    EXPECT_FALSE(single(2).getToggleState());
    EXPECT_EQ(MixerInputButton::textColour(false, false), juce::Colour(0xff6b6b6b));
}

TEST_F(MixerInputSelectorTest, TooltipFollowsTheFreeInputs)
{
    for (const auto& [free, text] :
         std::vector<std::pair<std::string, juce::String>>{{"0", "The mixer is full"},
                                                           {"1", "There is 1 space remaining in the mixer"},
                                                           {"5", "There are 5 spaces remaining in the mixer"}})
    {
        ASSERT_TRUE(model.applySet(clienttest::setItem(42, free))); // each differs from the one before
        EXPECT_EQ(view().getTooltip(), text);
        EXPECT_EQ(single(0).getTooltip(), text);
        EXPECT_EQ(view().getTitles()[0]->getTooltip(), text);
    }
}

TEST_F(MixerInputSelectorTest, PlaybackFilterListsNamedPlaybackChannels)
{
    MixerInputConfigController playback(device.getMixer().get(), nullptr, isPlaybackMixerSource);
    ASSERT_EQ(playback.getInputs().size(), 2u); // the nameless channel is left out
    auto& buttons = playback.getConfigView().getSingleButtons();
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_FALSE(buttons[0]->getToggleState()); // Playback 1 has a stereo channel
    EXPECT_TRUE(playback.getConfigView().getPairButtons().at(0)->getToggleState());
}
