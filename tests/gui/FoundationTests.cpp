// The GUI's fixed vocabulary, its embedded images, its listener lists and
// the watch by which controllers follow the model.

#include "client/base/Listenable.h"
#include "client/ui/device/ChannelStripView.h"
#include "client/ui/device/OutputTab.h"
#include "client/ui/foundation/ControlWatch.h"
#include "client/ui/foundation/EmbeddedResources.h"
#include "client/ui/foundation/UiConstants.h"
#include "tests/gui/support/HeadlessGui.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace UiConstants;

// ---------------------------------------------------------------------------
// Layout groups: the views lay their parts out where the groups say.

TEST(UiConstantsTest, ChannelStripsAndOutputTabsLayTheirPartsOutByTheLayoutGroups)
{
    // Declared before the views, so it is destroyed after them.
    guitest::HeadlessGui gui;
    ChannelStripView mono;
    mono.setStereo(false);
    // 298 is where the lowest part ends: the name label starts at 281 and is 17 high.
    mono.setSize(ChannelStripView::kWidth, 298);
    // setSize() already lays the strip out when the size changes; the explicit call repeats that,
    // so the bounds read below never depend on whether it did.
    mono.resized();
    ChannelStripView stereo;
    stereo.setStereo(true);
    stereo.setSize(ChannelStripView::kWidth, 298);
    stereo.resized();
    ::OutputTab tab(nullptr);
    // The view class and the group of constants are both called OutputTab, so each is written with
    // its full scope here.
    tab.setSize(UiConstants::OutputTab::kWidth, UiConstants::OutputTab::kHeight);
    tab.resized();

    // Holds a reference to the part, so the three views must outlive the table. getBounds() is
    // relative to a part's direct parent, and so is the expected rectangle.
    struct PartCase
    {
        const char* name;
        juce::Component& part;
        juce::Rectangle<int> expected;
    };
    // The numbers hang together. In the 104 wide strip the stereo meters sit 26 from either edge
    // (70 + 8 = 78, and 104 - 78 = 26). Each meter starts 10 below its fader's top and ends 10
    // above its bottom: 51 + 10 = 61 and 186 - 20 = 166 in the strip, 8 + 10 = 18 and 116 - 20 =
    // 96 in the tab. Changing one of a pair means changing the other.
    const PartCase parts[] = {
        {"strip nickname", mono.getNicknameField(), {0, 0, 104, 25}},
        {"strip remove", mono.getRemoveButton(), {79, 0, 25, 25}},
        {"strip pan", mono.getPanFader(), {26, 30, 52, 16}},
        {"strip mono fader", mono.getGainFader(), {52, 51, 26, 186}},
        {"strip stereo fader", stereo.getGainFader(), {41, 51, 20, 186}},
        {"strip stereo left meter", stereo.getLeftMeter(), {26, 61, 8, 166}},
        {"strip stereo right meter", stereo.getRightMeter(), {70, 61, 8, 166}},
        {"strip mono meter", mono.getLeftMeter(), {34, 61, 8, 166}},
        {"strip mono readout", mono.getReadoutRow(), {26, 243, 52, 15}},
        {"strip stereo readout", stereo.getReadoutRow(), {13, 243, 78, 15}},
        {"strip mute", mono.getMuteButton(), {26, 264, 26, 15}},
        {"strip solo", mono.getSoloButton(), {52, 264, 26, 15}},
        {"strip name", mono.getNameLabel(), {2, 281, 100, 17}},
        {"tab left meter", tab.getLeftMeter(), {16, 18, 6, 96}},
        {"tab right meter", tab.getRightMeter(), {30, 18, 6, 96}},
        {"tab fader", tab.getFader(), {40, 8, 16, 116}},
        {"tab selector", tab.getSelector(), {73, 18, 151, 44}},
        {"tab name", tab.getNameLabel(), {73, 67, 151, 15}},
        {"tab nickname", tab.getNicknameLabel(), {73, 85, 151, 15}},
        {"tab source", tab.getSourceLabel(), {73, 104, 151, 15}},
        {"tab source button", tab.getSourceButton(), {73, 104, 151, 15}},
        {"tab gain read-out", tab.getGainReadout(), {56, 5, 60, 20}},
        {"tab mute", tab.getMuteButton(), {0, 132, 74, 25}},
        {"tab dim", tab.getDimButton(), {74, 132, 74, 25}},
        {"tab link", tab.getLinkButton(), {148, 132, 105, 25}},
    };
    // EXPECT rather than ASSERT, so one run names every part that is out of place.
    for (const auto& c : parts)
        EXPECT_EQ(c.part.getBounds(), c.expected) << c.name;
}

// The groups of views that need a window of their own to be laid out.
TEST(UiConstantsTest, DerivedLayoutGroupsHoldTheirValues)
{
    // Compares constants with constants: no view is built, so this checks the numbers themselves
    // and not that a window uses them.
    struct AreaCase
    {
        const char* name;
        Area actual;
        Area expected;
    };
    const AreaCase areas[] = {
        {"firmware progress", UiConstants::FirmwareWindow::kProgressBar, {30, 100, 440, 40}},
        {"firmware left button", UiConstants::FirmwareWindow::kLeftButton, {260, 160, 100, 30}},
        {"version row", UiConstants::GlobalSettings::kVersionRow, {0, 22, 295, 16}},
    };
    for (const auto& c : areas)
        EXPECT_EQ(c.actual, c.expected) << c.name;
    EXPECT_EQ(UiConstants::OutputTabs::kColumnsY, 25);
}

// The expected rectangles are those of the strip's pan fader, the tab's selector and the strip's
// nickname field in the first test, which ties the constants to what the views do with them.
// Without an inset the area comes back unchanged.
TEST(UiConstantsTest, BoundsAreTheAreaLessTheInset)
{
    EXPECT_EQ(boundsOf(ChannelStrip::kPanRow, ChannelStrip::kPanFaderInset), juce::Rectangle<int>(26, 30, 52, 16));
    EXPECT_EQ(boundsOf(OutputTab::kSelector, OutputTab::kSelectorInset), juce::Rectangle<int>(73, 18, 151, 44));
    EXPECT_EQ(boundsOf(ChannelStrip::kNicknameRow), juce::Rectangle<int>(0, 0, 104, 25));
}

// ---------------------------------------------------------------------------
// Output tab icon names.

TEST(IconResourceNameTest, NamesTheArtworkOfEachType)
{
    // Indexed by type - 1. The artwork's number is not the type: type 1 uses Icon4 and type 3 uses
    // Icon1, so the order of this list is the mapping under test.
    const std::vector<std::string> bases = {"Icon4", "Icon3", "Icon1", "Icon2", "Icon8",
                                            "Icon7", "Icon6", "Icon5", "Icon9"};
    for (int type = 1; type <= 9; ++type)
    {
        EXPECT_EQ(iconResourceName(type, true), bases[type - 1] + "_light2x_png") << type;
        EXPECT_EQ(iconResourceName(type, false), bases[type - 1] + "_dark2x_png") << type;
    }
    // Two full names written out, independent of the list and the string building above.
    EXPECT_EQ(iconResourceName(3, true), "Icon1_light2x_png");
    EXPECT_EQ(iconResourceName(1, false), "Icon4_dark2x_png");
}

TEST(IconResourceNameTest, OtherTypesThrow)
{
    // 0 and 10 lie just outside the valid range of 1 to 9.
    for (int type : {0, 10, -1, 1000})
    {
        try
        {
            iconResourceName(type, true);
            // Reached only when nothing was thrown. The failure does not end the test, so the
            // remaining types are still tried.
            ADD_FAILURE() << "no exception for type " << type;
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ(error.what(), "Unknown icon type");
        }
    }
}

// ---------------------------------------------------------------------------
// The embedded image table.

struct ExpectedImage
{
    std::string name;
    int width;
    int height;
};

// Ten icons in two variants make 20 entries, and the eight single images bring the list to 28.
// Icon10 is among them although iconResourceName() gives no type from 1 to 9 that picture.
std::vector<ExpectedImage> expectedPngs()
{
    std::vector<ExpectedImage> all;
    for (int i = 1; i <= 10; ++i)
        for (const char* variant : {"_light", "_dark"})
            all.push_back({"Icon" + std::to_string(i) + variant + "2x_png", 244, 80});
    all.push_back({"Insufficient_Power_QA_USB_png", 1218, 774});
    all.push_back({"Kestrovan_Logo_White_png", 310, 72});
    all.push_back({"meter2x_png", 14, 178});
    all.push_back({"meter_l2x_png", 16, 310});
    all.push_back({"meter_png", 7, 89});
    all.push_back({"clip2x_png", 14, 14});
    all.push_back({"clip_l2x_png", 16, 22});
    all.push_back({"AppIcon_png", 512, 512});
    return all;
}

TEST(EmbeddedResourcesTest, EveryPngDecodesAtItsSize)
{
    const auto pngs = expectedPngs();
    // Checks the helper's own list, so that an entry dropped from it cannot quietly shorten the
    // test.
    ASSERT_EQ(pngs.size(), 28u);
    juce::PNGImageFormat format;
    for (const auto& expected : pngs)
    {
        // Starts at an impossible size: if find() returned data without setting it, the check for
        // a size above zero would fail.
        int size = -1;
        const char* data = EmbeddedResources::find(expected.name.c_str(), size);
        ASSERT_NE(data, nullptr) << expected.name;
        ASSERT_GT(size, 0) << expected.name;
        // The last argument tells the stream not to copy, so it reads the embedded bytes in place.
        juce::MemoryInputStream stream(data, static_cast<size_t>(size), false);
        // Decoded directly by the format, not through EmbeddedResources::image(), so no cached
        // picture can stand in for the bytes.
        const juce::Image image = format.decodeImage(stream);
        ASSERT_TRUE(image.isValid()) << expected.name;
        EXPECT_EQ(image.getWidth(), expected.width) << expected.name;
        EXPECT_EQ(image.getHeight(), expected.height) << expected.name;
    }
}

TEST(EmbeddedResourcesTest, ApprovalButtonsAreSvgDrawingsOfTheirSize)
{
    for (const char* name : {"approvalbutton_svg", "approvalbuttonover_svg", "approvalbuttondown_svg"})
    {
        int size = 0;
        const char* data = EmbeddedResources::find(name, size);
        ASSERT_NE(data, nullptr) << name;
        // The length is passed along, so the text need not end in a zero byte.
        const auto xml = juce::parseXML(juce::String::fromUTF8(data, size));
        ASSERT_NE(xml, nullptr) << name;
        EXPECT_TRUE(xml->hasTagName("svg")) << name;
        // The attributes are compared as text, so the same size written another way, such as
        // 69.850mm, would fail.
        EXPECT_EQ(xml->getStringAttribute("width"), "69.85mm") << name;
        EXPECT_EQ(xml->getStringAttribute("height"), "34.92mm") << name;
        EXPECT_EQ(xml->getStringAttribute("viewBox"), "0 0 247.49 123.74") << name;
    }
}

// 31 is the 28 PNG images plus the three SVG buttons. An image added to the table needs both this
// count and the matching list above brought up to date.
TEST(EmbeddedResourcesTest, TableHoldsThirtyOneDistinctNames)
{
    ASSERT_EQ(EmbeddedResources::entryCount(), 31);
    std::set<std::string> names;
    std::set<std::uint32_t> hashes;
    for (int i = 0; i < EmbeddedResources::entryCount(); ++i)
    {
        const auto& entry = EmbeddedResources::entries()[i];
        names.insert(entry.name);
        hashes.insert(entry.nameHash);
        // The hash is stored beside the name, so a renamed entry must have its hash computed
        // again.
        EXPECT_EQ(entry.nameHash, EmbeddedResources::hashName(entry.name)) << entry.name;
    }
    EXPECT_EQ(names.size(), 31u);
    // As many hashes as entries means that no two embedded names share one.
    EXPECT_EQ(hashes.size(), 31u);
}

TEST(EmbeddedResourcesTest, NullEmptyAndUnknownNamesFindNothing)
{
    // Besides null and empty, these are near misses: a trailing space, other case, a missing last
    // letter and a file-like spelling. The cast gives the null the same type as the literals,
    // which a braced list in a range-for needs.
    for (const char* name : {static_cast<const char*>(nullptr), "", "Icon0_light2x_png", "meter_png ", "METER_PNG",
                             "meter_pn", "Icon1_light@2x.png"})
    {
        // A leftover value, so the zero expected below must have been written by find() itself.
        int size = 123;
        EXPECT_EQ(EmbeddedResources::find(name, size), nullptr) << (name ? name : "(null)");
        EXPECT_EQ(size, 0) << (name ? name : "(null)");
    }
}

// A name of the same length and hash as `name`: the first two characters
// (a, b) become (a + 1, b - 31), which leaves 31 * a + b unchanged.
std::string sameHashOtherName(const std::string& name)
{
    // For "meter_png", m (109) and e (101) become n (110) and F (70): 31 * 109 + 101 and 31 * 110
    // + 70 are both 3480. The name needs at least two characters, and the second must be at least
    // 31 to stay in range.
    std::string other = name;
    other[0] = static_cast<char>(other[0] + 1);
    other[1] = static_cast<char>(other[1] - 31);
    return other;
}

TEST(EmbeddedResourcesTest, NameWithAnEntrysHashButAnotherSpellingFindsNothing)
{
    for (const char* name : {"meter_png", "Kestrovan_Logo_White_png", "AppIcon_png", "Icon1_dark2x_png"})
    {
        const std::string other = sameHashOtherName(name);
        ASSERT_NE(other, name);
        // Confirms that the two names really collide. If the hash function changed, the lookups
        // below would only repeat the test for unknown names, so the test stops here instead.
        ASSERT_EQ(EmbeddedResources::hashName(other.c_str()), EmbeddedResources::hashName(name)) << other;
        int size = 123;
        EXPECT_EQ(EmbeddedResources::find(other.c_str(), size), nullptr) << other;
        EXPECT_EQ(size, 0) << other;
        EXPECT_NE(EmbeddedResources::find(name, size), nullptr) << name;
    }
}

TEST(EmbeddedResourcesTest, ImagesAreDecodedOnceThroughTheCache)
{
    const juce::Image first = EmbeddedResources::image("Kestrovan_Logo_White_png");
    ASSERT_TRUE(first.isValid());
    EXPECT_EQ(first.getWidth(), 310);
    const juce::Image second = EmbeddedResources::image("Kestrovan_Logo_White_png");
    // Equal pointers mean that both images share one block of pixels; a second decoding would have
    // made its own.
    EXPECT_EQ(first.getPixelData(), second.getPixelData());
    EXPECT_FALSE(EmbeddedResources::image("no_such_png").isValid());
    // A colliding hash must not fetch the picture here either: the spelling counts for image() as
    // it does for find().
    EXPECT_FALSE(EmbeddedResources::image(sameHashOtherName("meter_png").c_str()).isValid());
}

// ---------------------------------------------------------------------------
// Listener lists.

struct Probe
{
    virtual ~Probe() = default;
    virtual void poked(int value) = 0;
};

class ProbeList : public Listenable<Probe>
{
public:
    // Hands the method pointer and its argument to the base class, which makes the call on the
    // listeners it holds.
    void poke(int value) { call(&Probe::poked, value); }
};

// A listener that records its calls and may act on the list while called.
struct Recorder : Probe
{
    // All recorders of a test write to one log held by reference, so the log shows the order
    // across listeners and must outlive them.
    Recorder(std::string n, std::vector<std::string>& l) : name(std::move(n)), log(l) {}
    void poked(int value) override
    {
        // Logged before the action runs, so entries from a pass started inside onCall follow this
        // one.
        log.push_back(name + std::to_string(value));
        if (onCall)
            onCall();
    }
    std::string name;
    std::vector<std::string>& log;
    std::function<void()> onCall;
};

class ListenableTest : public ::testing::Test
{
public:
    // Public because the cases below reach these members through a ListenableTest reference from
    // inside a derived test class, which protected access would not allow.
    ProbeList list;
    std::vector<std::string> log;
    Recorder a{"A", log}, b{"B", log}, c{"C", log}, d{"D", log};

protected:
    void addABC()
    {
        list.addListener(&a);
        list.addListener(&b);
        list.addListener(&c);
    }
};

TEST_F(ListenableTest, CallsTheLastAddedFirst)
{
    addABC();
    list.poke(1);
    EXPECT_EQ(log, (std::vector<std::string>{"C1", "B1", "A1"}));
}

TEST_F(ListenableTest, HoldsEachListenerOnceAndIgnoresNull)
{
    list.addListener(&a);
    list.addListener(&a);
    list.addListener(nullptr);
    list.removeListener(nullptr);
    // Removing a listener that is not held changes nothing; the cleanup in the next test relies on
    // it.
    list.removeListener(&b); // never added
    EXPECT_EQ(list.listenerCount(), 1);
    list.poke(1);
    EXPECT_EQ(log, (std::vector<std::string>{"A1"}));
}

TEST_F(ListenableTest, ChangesDuringACall)
{
    struct Case
    {
        const char* what;
        std::function<void(ListenableTest&)> arrange; // sets B's action
        std::vector<std::string> firstPass;
        std::vector<std::string> secondPass;
    };
    // Passes run C, B, A, and B acts in the middle. Removing A, whose turn is still to come, drops
    // it from this pass; removing C or B itself neither skips A nor repeats anyone. D, being the
    // newest, belongs ahead of C, a place the pass has already left, so it is first called in the
    // second pass.
    const Case cases[] = {
        {"B removes itself",
         [](ListenableTest& t) { t.b.onCall = [&t] { t.list.removeListener(&t.b); }; },
         {"C1", "B1", "A1"},
         {"C2", "A2"}},
        {"B removes A",
         [](ListenableTest& t) { t.b.onCall = [&t] { t.list.removeListener(&t.a); }; },
         {"C1", "B1"},
         {"C2", "B2"}},
        {"B removes C, already called",
         [](ListenableTest& t) { t.b.onCall = [&t] { t.list.removeListener(&t.c); }; },
         {"C1", "B1", "A1"},
         {"B2", "A2"}},
        {"B adds D",
         [](ListenableTest& t) { t.b.onCall = [&t] { t.list.addListener(&t.d); }; },
         {"C1", "B1", "A1"},
         {"D2", "C2", "B2", "A2"}},
    };
    for (const auto& testCase : cases)
    {
        log.clear();
        // Actions and members left by the previous case are cleared, D included, so that addABC()
        // always starts from an empty list and gives the same order.
        a.onCall = b.onCall = c.onCall = d.onCall = nullptr;
        for (auto* r : {&a, &b, &c, &d})
            list.removeListener(r);
        addABC();
        testCase.arrange(*this);
        list.poke(1);
        EXPECT_EQ(log, testCase.firstPass) << testCase.what;
        log.clear();
        // B only listens in the second pass, which therefore shows the list exactly as the first
        // pass left it.
        b.onCall = nullptr;
        list.poke(2);
        EXPECT_EQ(log, testCase.secondPass) << testCase.what;
    }
}

TEST_F(ListenableTest, NestedCallsSeeRemovals)
{
    addABC();
    // C starts a second pass and B removes A inside it: neither pass calls
    // A afterwards, and nobody is called twice in one pass.
    bool nested = false;
    c.onCall = [&] {
        // Without the flag C would start another pass from each pass and never return.
        if (!nested)
        {
            nested = true;
            list.poke(2);
        }
    };
    b.onCall = [&] { list.removeListener(&a); };
    list.poke(1);
    // C1 starts the inner pass, which logs C2 and B2 and loses A. The outer pass then resumes with
    // B1, whose second removal of A does nothing, and ends.
    EXPECT_EQ(log, (std::vector<std::string>{"C1", "C2", "B2", "B1"}));
}

// ---------------------------------------------------------------------------
// ControlWatch: one control, one callback, gone with the watch.

TEST(ControlWatchTest, CallsBackForItsControlUntilItGoes)
{
    StringProperty control(1), other(2);
    int calls = 0;
    {
        ControlWatch watch(&control, [&] { ++calls; });
        EXPECT_EQ(watch.getControl(), &control);
        control.notifyListeners();
        // Nobody watches this control, so the count stays at 1.
        other.notifyListeners();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(control.listenerCount(), 1);
    }
    EXPECT_EQ(control.listenerCount(), 0); // the watch went first
    control.notifyListeners();
    EXPECT_EQ(calls, 1);

    // A watch on no control is allowed and simply holds null.
    ControlWatch none(nullptr, [&] { ++calls; });
    EXPECT_EQ(none.getControl(), nullptr);
    ControlWatch empty(&control, nullptr); // nothing to call: nothing watched
    EXPECT_EQ(control.listenerCount(), 0);
}

TEST(ControlWatchTest, MovingResettingAndAssigningOverLeaveTheOldControl)
{
    StringProperty first(1), second(2);
    std::vector<std::string> log;
    ControlWatch watch(&first, [&] { log.push_back("first"); });
    ControlWatch moved(std::move(watch));
    EXPECT_EQ(watch.getControl(), nullptr);
    EXPECT_EQ(moved.getControl(), &first);
    // Still one listener: the move handed the registration over and did not add a second beside
    // it.
    EXPECT_EQ(first.listenerCount(), 1);
    first.notifyListeners();

    // Assigning over a live watch ends its hold on the first control, so the next notification of
    // first logs nothing and only second is heard.
    moved = ControlWatch(&second, [&] { log.push_back("second"); });
    EXPECT_EQ(first.listenerCount(), 0);
    first.notifyListeners();
    second.notifyListeners();

    std::vector<ControlWatch> many;
    for (int i = 0; i < 8; ++i) // growing moves the watches: each still watches once
        many.emplace_back(&first, [&log, i] { log.push_back(std::to_string(i)); });
    EXPECT_EQ(first.listenerCount(), 8);
    // Seven of the eight watches go, and the one left is number 0, so the notification below logs
    // a single "0".
    many.erase(many.begin() + 1, many.end());
    first.notifyListeners();

    moved.reset();
    second.notifyListeners();
    EXPECT_EQ(second.listenerCount(), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "0"}));
}

TEST(ControlWatchTest, AControlThatGoesFirstIsForgotten)
{
    int calls = 0;
    auto control = std::make_unique<StringProperty>(1);
    ControlWatch watch(control.get(), [&] { ++calls; });
    control.reset();
    // The watch learns that its control has been destroyed and gives null, not a dangling pointer.
    // Destruction does not count as a notification, so calls stays at 0.
    EXPECT_EQ(watch.getControl(), nullptr);
    watch = ControlWatch(); // nothing to leave
    EXPECT_EQ(calls, 0);
}

// A callback may end or replace its own watch, and end others', during the
// control's notification, which calls the watches first added first: an
// ended one that was not called yet is not called, a new one is called in
// the same pass, and the rest are called once.
TEST(ControlWatchTest, CallbacksMayEndWatchesDuringANotification)
{
    StringProperty control(1);
    std::vector<std::string> log;
    // Created empty and filled afterwards because the callbacks refer to c and b by name, so these
    // must exist before the callbacks are made.
    ControlWatch a, b, c;
    a = ControlWatch(&control, [&] {
        log.push_back("A");
        c.reset();
    });
    b = ControlWatch(&control, [&] {
        log.push_back("B");
        // Replaces the watch whose callback is running. It is the last statement, so the old
        // callback has nothing left to do once its watch is gone.
        b = ControlWatch(&control, [&] { log.push_back("B2"); });
    });
    c = ControlWatch(&control, [&] { log.push_back("C"); });
    control.notifyListeners(); // A ends C before its turn; B's replacement is called at the end
    EXPECT_EQ(log, (std::vector<std::string>{"A", "B", "B2"}));
    control.notifyListeners();
    // The second pass adds A and B2. A resets c again, which is already empty, and B's first
    // callback is gone.
    EXPECT_EQ(log, (std::vector<std::string>{"A", "B", "B2", "A", "B2"}));
    // The two left are A's watch and B's replacement.
    EXPECT_EQ(control.listenerCount(), 2);
}

} // namespace
