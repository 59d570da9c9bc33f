// The gain-halo colour panel headless, with the JUCE message loop: which
// devices get a panel, the role swatches following the colours, and the pick
// of a colour with its preview, as the sets it sends.

#include "client/ui/panels/HaloSettingsController.h"
#include "tests/gui/panels/PanelModelHarness.h"
#include "tests/gui/support/HeadlessGui.h"

#include <gtest/gtest.h>

using namespace paneltest;
using namespace std::chrono_literals;

namespace {

enum Ids
{
    Good = 900,
    PreClip = 901,
    Clipping = 902,
    Preview = 903,
    Halos = 904
};

std::string haloSection(const std::vector<std::string>& colours, bool withClipping = true)
{
    std::string text = "<halo-settings><available-colours>";
    for (const auto& colour : colours)
        text += "<enum value=\"" + colour + "\"/>";
    text += "</available-colours><good-meter-colour id=\"900\"/><pre-clip-meter-colour id=\"901\"/>";
    if (withClipping)
        text += "<clipping-meter-colour id=\"902\"/>";
    return text + "<enable-preview-mode id=\"903\"/><halos id=\"904\"/></halo-settings>";
}

const std::vector<std::string> kSeven = {"red", "amber", "green", "light blue", "blue", "pink", "light pink"};

struct HaloPanel : ::testing::Test
{
    explicit HaloPanel(const std::string& section = haloSection(kSeven)) : harness(section)
    {
        harness.echo({{Good, "green"}, {PreClip, "amber"}, {Clipping, "red"}});
        controller = std::make_unique<HaloSettingsController>(harness.device->getHaloSettings());
        view().setSize(295, 130);
        harness.sent.take();
    }
    HaloSettingsView& view() { return controller->getHaloView(); }
    bool pickerOpen() { return view().getPicker().getAlpha() == 1.0f; }
    bool animating(juce::Component& component)
    {
        return juce::Desktop::getInstance().getAnimator().isAnimating(&component);
    }
    // Shrunk back onto the edited role's swatch and transparent.
    bool pickerClosed()
    {
        auto& picker = view().getPicker();
        return !animating(picker) && picker.getAlpha() == 0.0f &&
               picker.getBounds() == view().getRoleSwatch(view().getEditedRole())->getBounds();
    }
    HaloColourButton* pickerSwatch(const juce::String& colour)
    {
        for (auto* swatch : view().getPicker().getSwatches())
            if (swatch->getColourName() == colour)
                return swatch;
        return nullptr;
    }
    // A click as the inner button reports it, delivered by the message loop.
    void click(HaloColourButton& swatch) { swatch.getInnerButton().triggerClick(); }

    guitest::HeadlessGui loop;
    DeviceHarness harness;
    std::unique_ptr<HaloSettingsController> controller;
};

} // namespace

TEST(HaloPanelSupport, DevicesWithoutEnoughColoursOrAColourGetAnEmptyPanelThatSendsNothing)
{
    guitest::HeadlessGui loop;
    for (const auto& section : {haloSection({"red"}), haloSection({"red", "blue"}, false), std::string()})
    {
        SCOPED_TRACE(section);
        DeviceHarness harness(section);
        HaloSettingsController controller(harness.device->getHaloSettings());
        EXPECT_EQ(controller.getView()->getWidth(), 0);
        EXPECT_EQ(controller.getView()->getHeight(), 0);
        auto& view = controller.getHaloView();
        if (auto* good = view.getRoleSwatch("Good"))
            good->getInnerButton().triggerClick();
        ASSERT_TRUE(loop.runPosted()); // the click is handled
        view.colourChosen("red");
        EXPECT_TRUE(harness.sent.messages.empty());
    }
}

TEST_F(HaloPanel, RoleSwatchesFollowTheColoursFromTheFirstAndEveryLaterEcho)
{
    // Built after the colours arrived: shown at once.
    EXPECT_EQ(view().getRoleSwatch("Good")->getColourName(), "green");
    EXPECT_EQ(view().getRoleSwatch("Pre-clip")->getColourName(), "amber");
    EXPECT_EQ(view().getRoleSwatch("Clip")->getColourName(), "red");
    harness.echo({{Clipping, "pink"}});
    EXPECT_EQ(view().getRoleSwatch("Clip")->getColourName(), "pink");
    EXPECT_EQ(view().getRoleSwatch("Clip")->getTooltip(),
              "Choose the gain halo colour when signal is clipping (0dBFS)");
    EXPECT_EQ(view().getHeight(), 130);
    EXPECT_EQ(view().getTitle().getText(), "Gain Halos");
    EXPECT_TRUE(harness.sent.messages.empty());
}

TEST_F(HaloPanel, PickingPreviewsTheHoveredColourAndSendsTheChoice)
{
    auto* preClip = view().getRoleSwatch("Pre-clip");
    click(*preClip);
    ASSERT_TRUE(loop.runUntil([&] { return view().isPicking(); }, 2s));
    EXPECT_EQ(view().getEditedRole(), "Pre-clip");
    // Hovering while the picker still fades in sends nothing.
    view().getPicker().colourButtonStateChanged(pickerSwatch("blue"));
    EXPECT_TRUE(harness.sent.messages.empty());

    // Fully open: the colour the picker holds as hovered is previewed.
    ASSERT_TRUE(loop.runUntil([&] { return pickerOpen(); }, 2s));
    EXPECT_EQ(harness.sent.takeItems(), (std::vector<Item>{{Preview, "true"}, {Halos, "blue"}}));
    for (auto* swatch : view().getPicker().getSwatches())
        EXPECT_EQ(swatch->getTooltip(),
                  "Set gain halo colour to " + swatch->getColourName() + " when signal is almost clipping");
    EXPECT_FALSE(view().getRoleLabel("Good")->isVisible());
    EXPECT_TRUE(view().getRoleLabel("Pre-clip")->isVisible());
    EXPECT_FALSE(view().getRoleSwatch("Clip")->isVisible());

    // Preview mode is on already: only the colour changes, once.
    view().getPicker().colourButtonStateChanged(pickerSwatch("light blue"));
    EXPECT_EQ(harness.sent.takeItems(), (std::vector<Item>{{Halos, "light blue"}}));
    view().getPicker().colourButtonStateChanged(pickerSwatch("light blue"));
    EXPECT_TRUE(harness.sent.messages.empty());
    EXPECT_TRUE(pickerSwatch("light blue")->isHighlighted());
    EXPECT_FALSE(pickerSwatch("blue")->isHighlighted());

    click(*pickerSwatch("light blue"));
    ASSERT_TRUE(loop.runUntil([&] { return !view().isPicking(); }, 2s));
    EXPECT_EQ(harness.sent.takeItems(), (std::vector<Item>{{PreClip, "light blue"}, {Preview, "false"}}));
    // The closing picker shrinks under the pointer and its first frames
    // still report full opacity: its hovers preview nothing, so the preview
    // the pick ended stays ended.
    view().getPicker().setAlpha(1.0f);
    view().getPicker().colourButtonStateChanged(pickerSwatch("pink"));
    view().colourChosen("red");
    EXPECT_TRUE(harness.sent.messages.empty());
    // Nothing changes locally: the swatch keeps its colour until the echo.
    EXPECT_EQ(preClip->getColourName(), "amber");
    ASSERT_TRUE(loop.runUntil([&] { return pickerClosed() && view().getRoleLabel("Good")->getAlpha() == 1.0f; }, 2s));
    EXPECT_TRUE(view().getRoleSwatch("Clip")->isVisible());
    harness.echo({{PreClip, "light blue"}});
    EXPECT_EQ(preClip->getColourName(), "light blue");
}

TEST_F(HaloPanel, OpeningPreviewsTheRolesCurrentColour)
{
    click(*view().getRoleSwatch("Good"));
    ASSERT_TRUE(loop.runUntil([&] { return pickerOpen(); }, 2s));
    EXPECT_EQ(harness.sent.takeItems(), (std::vector<Item>{{Preview, "true"}, {Halos, "green"}}));
    EXPECT_EQ(view().getPicker().getSelectedColour(), "green");
}

// JUCE follows the application's mouse listeners by asking the display for
// the pointer on a timer of the desktop's. The panel listens only while a
// pick is under way, so an idle window's desktop timer rests: it runs from
// the picker's opening to a pick, and again to a click elsewhere.
TEST_F(HaloPanel, TheDesktopsPointerPollRunsOnlyWhileAPickIsUnderWay)
{
    // The desktop's timer is a private base of juce::Desktop; a C-style cast
    // reaches it.
    const auto& pointerPoll = (const juce::Timer&)juce::Desktop::getInstance();
    EXPECT_FALSE(pointerPoll.isTimerRunning()) << "a panel at rest keeps the desktop polling the pointer";

    click(*view().getRoleSwatch("Good"));
    ASSERT_TRUE(loop.runUntil([&] { return pickerOpen(); }, 2s));
    EXPECT_TRUE(pointerPoll.isTimerRunning());
    click(*pickerSwatch("blue"));
    ASSERT_TRUE(loop.runUntil([&] { return !view().isPicking(); }, 2s));
    EXPECT_FALSE(pointerPoll.isTimerRunning());

    // Again, ended by a click outside the picker as the desktop passes it on.
    ASSERT_TRUE(loop.runUntil([&] { return pickerClosed(); }, 2s));
    click(*view().getRoleSwatch("Clip"));
    ASSERT_TRUE(loop.runUntil([&] { return pickerOpen(); }, 2s));
    EXPECT_TRUE(pointerPoll.isTimerRunning());
    harness.sent.take();
    const auto mouse = juce::Desktop::getInstance().getMainMouseSource();
    const auto outside = view().getRoleLabel("Good")->getBounds().getCentre().toFloat();
    view().mouseDown(juce::MouseEvent(mouse, outside, {}, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &view(), &view(),
                                      juce::Time::getCurrentTime(), outside, juce::Time::getCurrentTime(), 1, false));
    EXPECT_FALSE(view().isPicking());
    EXPECT_EQ(harness.sent.takeItems(), (std::vector<Item>{{Preview, "false"}}));
    EXPECT_FALSE(pointerPoll.isTimerRunning());
}

TEST_F(HaloPanel, TheSevenSwatchesSpanTheRoleColumns)
{
    click(*view().getRoleSwatch("Clip"));
    ASSERT_TRUE(loop.runUntil([&] { return pickerOpen() && !animating(view().getPicker()); }, 2s));
    const auto& picker = view().getPicker();
    const auto span = view().getRoleSwatch("Good")->getBounds().getUnion(view().getRoleSwatch("Clip")->getBounds());
    EXPECT_EQ(picker.getBounds(), span);
    const auto& swatches = picker.getSwatches();
    ASSERT_EQ(swatches.size(), 7);
    EXPECT_EQ(swatches.getFirst()->getX(), 0);
    EXPECT_EQ(swatches.getLast()->getRight(), picker.getWidth());
    for (int i = 1; i < swatches.size(); ++i)
        EXPECT_GT(swatches[i]->getX(), swatches[i - 1]->getX());
}

TEST_F(HaloPanel, ASwatchOfAnUnknownColourIsListedAndCanBeChosen)
{
    controller.reset();
    DeviceHarness other(haloSection({"red", "ultraviolet"}));
    HaloSettingsController halo(other.device->getHaloSettings());
    halo.getView()->setSize(295, 130);
    other.echo({{Good, "red"}});
    auto& haloView = halo.getHaloView();
    haloView.getRoleSwatch("Good")->getInnerButton().triggerClick();
    ASSERT_TRUE(loop.runUntil([&] { return haloView.getPicker().getAlpha() == 1.0f; }, 2s));
    other.sent.take();
    auto* unknown = haloView.getPicker().getSwatches()[1];
    ASSERT_EQ(unknown->getColourName(), "ultraviolet");
    unknown->getInnerButton().triggerClick();
    ASSERT_TRUE(loop.runUntil([&] { return !haloView.isPicking(); }, 2s));
    EXPECT_EQ(other.sent.takeItems(), (std::vector<Item>{{Good, "ultraviolet"}, {Preview, "false"}}));
}

TEST(HaloLookAndFeel, NamesTheTableKnowsInAnyCaseAndAGreyForOthers)
{
    guitest::HeadlessGui gui;
    HaloSettingsLookAndFeel look;
    EXPECT_EQ(look.colourFor("light blue").getARGB(), 0xff38d2e0u);
    EXPECT_EQ(look.colourFor("Red").getARGB(), 0xffe03838u);
    EXPECT_EQ(look.colourFor("AMBER").getARGB(), 0xffe0ab38u);
    EXPECT_EQ(look.colourFor("ultraviolet").getARGB(), 0xff808080u);
    EXPECT_EQ(look.colourFor("").getARGB(), 0xff808080u);
}
