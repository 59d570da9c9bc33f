// The foundation's widgets in a real window under Xvfb: meters and the
// look-and-feel as a person sees them, and a click on a meter.

#include "client/ui/foundation/QueuedWindowEvents.h"
#include "client/ui/foundation/QuindelLookAndFeel.h"
#include "client/ui/foundation/UiConstants.h"
#include "client/ui/layout/DividerComponent.h"
#include "client/ui/widgets/Meter.h"
#include "client/ui/widgets/MeterManager.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/gui/support/GuiRig.h"
#include "tests/gui/support/JuceWindows.h"
#include "tests/support/Sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

using namespace UiConstants;

std::int64_t frozenClock()
{
    return 1000000; // meters hold their levels while the pictures are taken
}

struct PeakLog : MeterListener
{
    void meterPeakChanged(Meter* meter, float peak) override { calls.push_back({meter, peak}); }
    std::vector<std::pair<Meter*, float>> calls;
};

// A window of the foundation's widgets, each in a known place.
class Gallery : public juce::Component
{
public:
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 360;

    Gallery()
    {
        setName("Foundation gallery");
        const float levels[] = {-42.0f, -30.0f, -12.0f, -6.0f, 3.0f};
        for (float level : levels)
        {
            auto meter = std::make_unique<Meter>(-42.0f, 0.0f, -12.0f, true);
            meter->setLevel(level);
            addAndMakeVisible(*meter);
            meters.push_back(std::move(meter));
        }
        horizontal.setLevel(-9.0f);
        addAndMakeVisible(horizontal);

        talkback.getProperties().set(kPropertyTalkbackButton, true);
        for (auto* button : {&talkback, &mute, &dim})
        {
            button->setClickingTogglesState(true);
            addAndMakeVisible(*button);
        }
        talkback.setToggleState(true, juce::dontSendNotification);
        mute.setToggleState(true, juce::dontSendNotification);
        phantom.setToggleState(true, juce::dontSendNotification);
        addAndMakeVisible(phantom);

        for (auto* box : {&rate, &disabledRate})
        {
            box->addItemList({"44.1kHz", "48kHz", "96kHz"}, 1);
            box->setSelectedId(2, juce::dontSendNotification);
            addAndMakeVisible(*box);
        }
        disabledRate.setEnabled(false);

        channelGain.setName(kChannelGainName);
        channelPan.setName(kChannelPanName);
        channelPan.getProperties().set(kPropertyPanFader, true);
        outputGain.setName(kOutputGainName);
        channelPan.setRange(-100.0, 100.0);
        channelPan.setValue(-40.0);
        channelGain.setRange(0.0, 1.0);
        channelGain.setValue(0.7);
        outputGain.setRange(0.0, 1.0);
        outputGain.setValue(0.4);
        for (auto* slider : {&channelGain, &channelPan, &outputGain})
            addAndMakeVisible(*slider);

        addAndMakeVisible(progress);
        addAndMakeVisible(divider);
        title.setFont(juce::Font(kTypefaceName, kTypefaceStyleLight, 18.0f));
        addAndMakeVisible(title);
        setSize(kWidth, kHeight);
    }

    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff3a3a3a)); }

    void resized() override
    {
        for (std::size_t i = 0; i < meters.size(); ++i)
            meters[i]->setBounds(20 + static_cast<int>(i) * 20, 20, 8, 166);
        horizontal.setBounds(20, 220, 200, 8);
        talkback.setBounds(140, 20, 100, 25);
        mute.setBounds(140, 55, 74, 25);
        dim.setBounds(140, 90, 74, 25);
        phantom.setBounds(140, 125, 120, 25);
        rate.setBounds(270, 20, 140, 24);
        disabledRate.setBounds(270, 55, 140, 24);
        channelGain.setBounds(430, 20, 26, 186);
        outputGain.setBounds(470, 20, 16, 132);
        channelPan.setBounds(500, 20, 104, 26);
        progress.setBounds(270, 100, 140, 24);
        title.setBounds(20, 250, 600, 30);
        divider.setBounds(0, 200, kWidth, 10);
    }

    void mouseUp(const juce::MouseEvent&) override { ++mouseUps; }

    std::vector<std::unique_ptr<Meter>> meters;
    Meter horizontal{-42.0f, 0.0f, -12.0f, false};
    juce::TextButton talkback{"TALKBACK"}, mute{kTextMute}, dim{kTextDim};
    juce::ToggleButton phantom{"48V"};
    juce::ComboBox rate, disabledRate;
    juce::Slider channelGain{juce::Slider::LinearVertical, juce::Slider::NoTextBox};
    juce::Slider outputGain{juce::Slider::LinearVertical, juce::Slider::NoTextBox};
    juce::Slider channelPan{juce::Slider::LinearHorizontal, juce::Slider::NoTextBox};
    double progressValue = 0.4;
    juce::ProgressBar progress{progressValue};
    juce::Label title{{}, kTextNoHardwareDetected};
    DividerComponent divider{true};
    int mouseUps = 0;
};

// An X server of the test's own with JUCE's message loop on it, meters on
// a frozen clock, and the program's look-and-feel.
class FoundationScreenTest : public ::testing::Test
{
protected:
    FoundationScreenTest()
    {
        MeterManager::setClock(&frozenClock);
        juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    }
    ~FoundationScreenTest() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        MeterManager::setClock(nullptr);
    }

    // Shows `content` in `frame` at the screen's corner; its X window.
    std::optional<std::string> show(juce::DocumentWindow& frame, juce::Component& content)
    {
        frame.setUsingNativeTitleBar(true);
        frame.setContentNonOwned(&content, true);
        frame.setTopLeftPosition(0, 0);
        frame.setVisible(true);
        std::optional<std::string> window;
        loop.runUntil(
            [&] { return (window = display.findWindow("^" + frame.getName().toStdString() + "$")).has_value(); },
            std::chrono::seconds(20));
        return window;
    }

    struct UseDisplay
    {
        explicit UseDisplay(const guitest::XvfbDisplay& display)
        {
            ::setenv("DISPLAY", display.name().c_str(), 1); // before JUCE connects
            guitest::ignoreXErrors();
        }
    };
    guitest::XvfbDisplay display{800, 600};
    UseDisplay useDisplay{display};
    clienttest::MessageLoop loop;
    QuindelLookAndFeel lookAndFeel;
};

TEST_F(FoundationScreenTest, MetersAndWidgetsAsDrawnAndAClickOnAMeter)
{
    Gallery gallery;
    juce::DocumentWindow frame("Foundation gallery", juce::Colours::black, 0);
    const auto window = show(frame, gallery);
    ASSERT_TRUE(window);

    // Screenshots of the window painted as it is, until the pixel at
    // (x, y) has the colour.
    const auto shootUntil = [&](const std::filesystem::path& file, int x, int y, std::uint32_t argb) {
        return loop.runUntil(
            [&] {
                return guitest::paintNow(loop) && display.screenshot(*window, file) &&
                       guitest::pixelAt(file, x, y) == std::optional<std::uint32_t>(argb);
            },
            std::chrono::seconds(20));
    };
    // Wait until the talkback button's green fill is on the screen.
    const auto shot = guitest::screenshotPath("foundation-gallery");
    ASSERT_TRUE(shootUntil(shot, 145, 30, 0xff03fd81)) << shot;
    EXPECT_EQ(guitest::pixelAt(shot, 145, 62), std::optional<std::uint32_t>(0xffd8d8d8)) << "MUTE is on";
    EXPECT_EQ(guitest::pixelAt(shot, 145, 102), std::optional<std::uint32_t>(0xff3a3a3a)) << "DIM is off";
    EXPECT_EQ(guitest::pixelAt(shot, 300, 205), std::optional<std::uint32_t>(0xff676767)) << "the divider";
    // The clipped meter (the fifth, at x 100) shows its clip box; the
    // empty one (the first) shows nothing.
    EXPECT_NE(guitest::pixelAt(shot, 104, 23), std::optional<std::uint32_t>(0xff3a3a3a));
    EXPECT_EQ(guitest::pixelAt(shot, 24, 150), std::optional<std::uint32_t>(0xff3a3a3a));

    // Releasing the mouse over the clipped meter clears its peak and
    // clip but leaves the bar; the window behind hears the release too.
    Meter& clipped = *gallery.meters[4];
    ASSERT_TRUE(clipped.isClipped());
    PeakLog log;
    clipped.addListener(&log);
    ASSERT_TRUE(display.click(*window, 104, 100));
    ASSERT_TRUE(loop.runUntil([&] { return !log.calls.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(log.calls[0].first, &clipped);
    EXPECT_FLOAT_EQ(log.calls[0].second, -42.0f);
    EXPECT_FALSE(clipped.isClipped());
    EXPECT_FLOAT_EQ(clipped.getLevel(), 0.0f);
    EXPECT_TRUE(loop.runUntil([&] { return gallery.mouseUps == 1; }, std::chrono::seconds(5)));
    clipped.removeListener(&log);

    // A shown meter whose level moved is repainted on one tick and
    // falls on the next, by the time since its last change.
    Meter& moving = *gallery.meters[3];
    moving.setLevel(-20.0f);
    MeterManager::getInstance()->tick(frozenClock() + 43);
    EXPECT_FLOAT_EQ(moving.getLevel(), -20.0f) << "repainted, not fallen";
    ASSERT_TRUE(loop.runUntil([&] { return moving.getPaintedLevel() == -20.0f; }, std::chrono::seconds(10)));
    MeterManager::getInstance()->tick(frozenClock() + 86);
    EXPECT_NEAR(moving.getLevel(), -20.0f - 86 * Meter::kDecayPerMillisecond, 0.001f);

    const auto after = guitest::screenshotPath("foundation-gallery-after-click");
    EXPECT_TRUE(shootUntil(after, 104, 23, 0xff3a3a3a)) << "the clip box stays lit: " << after;
    frame.clearContentComponent();
}

// A tick repaints a moved meter only where a person can see it: in a
// shown window, visible all the way up. Every other meter falls at once.
// Two shown windows each get their own answer.
TEST_F(FoundationScreenTest, ATickRepaintsOnlyTheMetersThatShow)
{
    // Two windows: one shown, one on the desktop but hidden; a window
    // off the desktop; in the shown ones a hidden container.
    struct Holder : juce::Component
    {
        Holder()
        {
            for (auto* meter : {&shown, &inHiddenBox})
                meter->setBounds(10, 10, 8, 160);
            addAndMakeVisible(shown);
            box.setBounds(40, 0, 40, 200);
            box.addAndMakeVisible(inHiddenBox);
            addChildComponent(box); // hidden
            setSize(100, 200);
        }
        Meter shown{-42.0f, 0.0f, -12.0f, true};
        Meter inHiddenBox{-42.0f, 0.0f, -12.0f, true};
        juce::Component box;
    };
    Holder first, second, hiddenWindow, offDesktop;
    const int flags = juce::ComponentPeer::windowHasTitleBar;
    first.setName("Meters one");
    second.setName("Meters two");
    hiddenWindow.setName("Meters hidden");
    for (auto* holder : {&first, &second, &hiddenWindow})
        holder->addToDesktop(flags);
    first.setTopLeftPosition(0, 0);
    second.setTopLeftPosition(200, 0);
    first.setVisible(true);
    second.setVisible(true);
    for (const char* name : {"^Meters one$", "^Meters two$"})
        ASSERT_TRUE(loop.runUntil([&] { return display.findWindow(name).has_value(); }, std::chrono::seconds(20)))
            << name;

    struct Case
    {
        const char* where;
        Meter* meter;
        bool repainted;
    };
    const Case cases[] = {
        {"first shown window", &first.shown, true},
        {"second shown window", &second.shown, true},
        {"hidden box of a shown window", &first.inHiddenBox, false},
        {"hidden window on the desktop", &hiddenWindow.shown, false},
        {"window off the desktop", &offDesktop.shown, false},
    };
    for (const auto& c : cases)
        c.meter->setLevel(-20.0f);
    MeterManager::getInstance()->tick(frozenClock() + 43);
    const float fallen = -20.0f - 43 * Meter::kDecayPerMillisecond;
    for (const auto& c : cases)
    {
        if (c.repainted)
        {
            EXPECT_FLOAT_EQ(c.meter->getLevel(), -20.0f) << c.where << ": repainted, not fallen";
            EXPECT_TRUE(loop.runUntil([&] { return c.meter->getPaintedLevel() == -20.0f; }, std::chrono::seconds(10)))
                << c.where << ": never painted";
        }
        else
        {
            EXPECT_NEAR(c.meter->getLevel(), fallen, 0.001f) << c.where << ": fell, not repainted";
        }
    }
}

// A moved level that lights the same pixels counts as painted without a
// paint (the screen already shows it) and does not fall on that tick; a
// level that lights other pixels is painted.
TEST_F(FoundationScreenTest, AMeterIsPaintedAgainOnlyForOtherPixels)
{
    struct CountingMeter : Meter
    {
        CountingMeter() : Meter(-42.0f, 0.0f, -12.0f, true) {}
        void paint(juce::Graphics& g) override
        {
            ++paints;
            Meter::paint(g);
        }
        int paints = 0;
    };
    struct Holder : juce::Component
    {
        Holder()
        {
            setName("Counted meter");
            meter.setBounds(10, 10, 8, 160);
            addAndMakeVisible(meter);
            setSize(100, 200);
        }
        void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::black); }
        CountingMeter meter;
    } holder;
    holder.addToDesktop(juce::ComponentPeer::windowHasTitleBar);
    holder.setVisible(true);
    ASSERT_TRUE(
        loop.runUntil([&] { return display.findWindow("^Counted meter$").has_value(); }, std::chrono::seconds(20)));
    CountingMeter& meter = holder.meter;
    std::int64_t now = frozenClock();
    const auto tickAndPaint = [&](float level) {
        meter.setLevel(level);
        MeterManager::getInstance()->tick(now += 43);
        // Whatever the tick asked for, posted or marked for repainting, is
        // painted now.
        ASSERT_TRUE(loop.runPosted());
        ASSERT_NE(holder.getPeer(), nullptr);
        holder.getPeer()->performAnyPendingRepaintsNow();
    };
    tickAndPaint(-20.0f);
    ASSERT_TRUE(loop.runUntil([&] { return meter.getPaintedLevel() == -20.0f; }, std::chrono::seconds(10)));
    const int paints = meter.paints;
    const int lit = Meter::litLength(160, Meter::kDefaultClipSize, Meter::kClipGap, meter.proportionOf(-20.0f));

    // 0.05 dB lower: more than the repaint threshold, the same pixels.
    ASSERT_EQ(Meter::litLength(160, Meter::kDefaultClipSize, Meter::kClipGap, meter.proportionOf(-20.05f)), lit);
    tickAndPaint(-20.05f);
    EXPECT_EQ(meter.paints, paints) << "painted again for the same pixels";
    EXPECT_FLOAT_EQ(meter.getPaintedLevel(), -20.05f);
    EXPECT_FLOAT_EQ(meter.getLevel(), -20.05f) << "fell on the tick that stood for its paint";

    // 6 dB higher: other pixels.
    ASSERT_NE(Meter::litLength(160, Meter::kDefaultClipSize, Meter::kClipGap, meter.proportionOf(-14.0f)), lit);
    tickAndPaint(-14.0f);
    EXPECT_TRUE(loop.runUntil([&] { return meter.paints > paints; }, std::chrono::seconds(10)));
    EXPECT_FLOAT_EQ(meter.getPaintedLevel(), -14.0f);

    // Clipping at the same pixels (full) still paints: the clip box lights.
    tickAndPaint(-0.001f);
    ASSERT_TRUE(loop.runUntil([&] { return meter.getPaintedLevel() == -0.001f; }, std::chrono::seconds(10)));
    const int beforeClip = meter.paints;
    tickAndPaint(3.0f);
    EXPECT_TRUE(meter.isClipped());
    EXPECT_TRUE(loop.runUntil([&] { return meter.paints > beforeClip; }, std::chrono::seconds(10)))
        << "the clip box was not drawn";
}

// A meter that moves repaints only the pixels between its old and its new
// lit length, in either orientation; the clip box lighting repaints it whole.
TEST_F(FoundationScreenTest, AMovedMeterRepaintsOnlyThePixelsThatChange)
{
    struct ClipRecordingMeter : Meter
    {
        explicit ClipRecordingMeter(bool vertical) : Meter(-42.0f, 0.0f, -12.0f, vertical) {}
        void paint(juce::Graphics& g) override
        {
            clips.push_back(g.getClipBounds());
            Meter::paint(g);
        }
        std::vector<juce::Rectangle<int>> clips;
    };
    struct Holder : juce::Component
    {
        Holder()
        {
            setName("Partly painted meters");
            vertical.setBounds(10, 10, 8, 160);
            horizontal.setBounds(30, 10, 160, 8);
            addAndMakeVisible(vertical);
            addAndMakeVisible(horizontal);
            setSize(200, 200);
        }
        void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::black); }
        ClipRecordingMeter vertical{true}, horizontal{false};
    } holder;
    holder.addToDesktop(juce::ComponentPeer::windowHasTitleBar);
    holder.setVisible(true);
    ASSERT_TRUE(loop.runUntil([&] { return display.findWindow("^Partly painted meters$").has_value(); },
                              std::chrono::seconds(20)));
    // The window's exposure repaints it whole; handled late, it would join
    // a meter's partial repaint and hide it, so it is handled here, first.
    ASSERT_TRUE(guitest::paintNow(loop));
    std::int64_t now = frozenClock();
    const auto moveAndPaint = [&](ClipRecordingMeter& meter, float level) {
        meter.clips.clear();
        meter.setLevel(level);
        MeterManager::getInstance()->tick(now += 43);
        return loop.runUntil([&] { return meter.getPaintedLevel() == meter.getLevel(); }, std::chrono::seconds(10));
    };
    const auto lit = [](float level) {
        return Meter::litLength(160, Meter::kDefaultClipSize, Meter::kClipGap, (level + 42.0f) * 0.5f / 30.0f);
    };
    const auto paintedWith = [&](ClipRecordingMeter& meter, juce::Rectangle<int> clip) {
        return loop.runUntil(
            [&] { return std::find(meter.clips.begin(), meter.clips.end(), clip) != meter.clips.end(); },
            std::chrono::seconds(10));
    };
    const auto describe = [](const std::vector<juce::Rectangle<int>>& clips) {
        juce::StringArray parts;
        for (const auto& clip : clips)
            parts.add(clip.toString());
        return parts.joinIntoString("; ").toStdString();
    };
    // The meters' first pictures are drawn whole.
    for (auto* meter : {&holder.vertical, &holder.horizontal})
        ASSERT_TRUE(moveAndPaint(*meter, -30.0f));
    for (auto* meter : {&holder.vertical, &holder.horizontal})
    {
        const char* which = meter->isVertical() ? "vertical" : "horizontal";
        ASSERT_TRUE(moveAndPaint(*meter, -20.0f));
        const int low = lit(-20.0f), high = lit(-14.0f);
        ASSERT_LT(low, high);
        ASSERT_TRUE(moveAndPaint(*meter, -14.0f));
        const auto band = meter->isVertical() ? juce::Rectangle<int>(0, 160 - high, 8, high - low)
                                              : juce::Rectangle<int>(low, 0, high - low, 8);
        EXPECT_TRUE(paintedWith(*meter, band)) << which << " painted " << describe(meter->clips);
        ASSERT_TRUE(moveAndPaint(*meter, 3.0f)); // the clip box lights
        EXPECT_TRUE(paintedWith(*meter, meter->getLocalBounds())) << which;
    }
}

} // namespace

// A click whose events a round trip moved into Xlib's queue (JUCE's focus
// check makes such round trips) is handled all the same: nothing on the
// connection wakes the message loop for it, the window's watch does.
TEST_F(FoundationScreenTest, InputLeftInXlibsQueueByARoundTripIsHandled)
{
    Gallery gallery;
    juce::DocumentWindow frame("Queued input", juce::Colours::black, 0);
    QueuedWindowEventsWatch watch;
    const auto window = show(frame, gallery);
    ASSERT_TRUE(window);
    ASSERT_TRUE(guitest::paintNow(loop));
    const int before = gallery.mouseUps;

    // xdotool has ended: the server has sent the click; the round trip reads
    // it into Xlib's queue before JUCE's loop looks at the connection.
    ASSERT_TRUE(display.click(*window, 24, 150));
    ASSERT_TRUE(guitest::roundTripOnly());
    EXPECT_TRUE(loop.runUntil([&] { return gallery.mouseUps > before; },
                              testsupport::answeredWithin(std::chrono::milliseconds(1000))));
}
