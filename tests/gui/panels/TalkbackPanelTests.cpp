// The talkback panel without a display: the source menu, the source and
// level requests, the source's meter, and a fader that sends only what the
// user does.

#include "client/model/Inputs.h"
#include "client/ui/panels/TalkbackSettingsController.h"
#include "tests/gui/panels/PanelTestSupport.h"

#include <gtest/gtest.h>

using namespace paneltest;

TEST_F(PanelTest, TalkbackMenuGroupsTheInputsAndFollowsTheirAvailability)
{
    DeviceHarness model(kFullDevice);
    const auto inputs = model.device->getSettings()->getTalkbackInputs();
    ASSERT_EQ(inputs.size(), 4u);
    model.echo({{107, "true"}, {114, "false"}, {122, "true"}, {132, "true"}});
    const auto menu = buildTalkbackMenu(inputs, "Analogue 1");
    // S/PDIF at the top, then the two submenus.
    juce::PopupMenu::MenuItemIterator top(menu);
    std::vector<juce::String> names;
    std::vector<const juce::PopupMenu::Item*> items;
    while (top.next())
    {
        names.push_back(top.getItem().text);
        items.push_back(&top.getItem());
    }
    ASSERT_EQ(names, (std::vector<juce::String>{"S/PDIF 1", "Analogue Input", "ADAT Input"}));
    EXPECT_EQ(items[0]->itemID, 120);
    ASSERT_NE(items[1]->subMenu, nullptr);
    juce::PopupMenu::MenuItemIterator analogue(*items[1]->subMenu);
    ASSERT_TRUE(analogue.next());
    EXPECT_EQ(analogue.getItem().itemID, 100);
    EXPECT_TRUE(analogue.getItem().isTicked);
    EXPECT_TRUE(analogue.getItem().isEnabled);
    ASSERT_TRUE(analogue.next());
    EXPECT_EQ(analogue.getItem().text, "Analogue 2");
    EXPECT_FALSE(analogue.getItem().isEnabled); // unavailable: listed, greyed out
    EXPECT_FALSE(analogue.getItem().isTicked);
    EXPECT_FALSE(analogue.next());
}

TEST_F(PanelTest, TalkbackSendsSourceAndAttenuationAndFollowsTheSourceMeter)
{
    DeviceHarness model(kFullDevice);
    TalkbackSettingsController controller(*model.device->getSettings());
    auto& view = controller.getTalkbackView();
    view.setSize(295, view.getHeight());
    EXPECT_EQ(view.getHeight(), 180);
    EXPECT_EQ(view.getMeter().getBounds(), juce::Rectangle<int>(24, 150, 247, 8));
    EXPECT_EQ(view.getLevelFader().getBounds(), juce::Rectangle<int>(14, 118, 267, 22));

    model.echo({{402, "Analogue 1"}, {403, "6"}, {107, "true"}});
    EXPECT_EQ(view.getSourceChooser().getText(), "Analogue 1");
    EXPECT_DOUBLE_EQ(view.getLevelFader().getValue(), -6.0);

    // The chosen menu item is an input's id; the source goes out by name.
    view.popupMenuItemChosen(130);
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{oneItemSet(3, 402, "ADAT 1")});
    view.popupMenuItemChosen(0);   // dismissed
    view.popupMenuItemChosen(140); // not talkback-capable
    EXPECT_TRUE(model.sent.messages.empty());

    // The meter follows the source: Analogue 1 now, ADAT 1 after the echo.
    model.echo({{105, "-20"}});
    EXPECT_FLOAT_EQ(view.getMeter().getLevel(), -20.0f);
    model.echo({{402, "ADAT 1"}});
    model.echo({{105, "-3"}});
    EXPECT_FLOAT_EQ(view.getMeter().getLevel(), -20.0f);
    model.echo({{131, "-10"}});
    EXPECT_FLOAT_EQ(view.getMeter().getLevel(), -10.0f);
    // A lower value is not taken: the meter falls by itself.
    model.echo({{131, "-30"}});
    EXPECT_FLOAT_EQ(view.getMeter().getLevel(), -10.0f);
}

TEST_F(PanelTest, TalkbackFaderSendsOnlyWhatTheUserDoes)
{
    DeviceHarness model(kFullDevice);
    TalkbackSettingsController controller(*model.device->getSettings());
    auto& view = controller.getTalkbackView();
    view.setSize(295, view.getHeight());
    auto& fader = view.getLevelFader();

    {
        // A drag to -12 (JUCE brackets a drag with these notifications).
        juce::Slider::ScopedDragNotification drag(fader);
        fader.setValue(-12.0, juce::sendNotificationSync);
        // An older echo arrives while the user holds the fader.
        model.echo({{403, "5"}});
    }
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{oneItemSet(3, 403, "12")});
    EXPECT_DOUBLE_EQ(fader.getValue(), -12.0);
    // After the drag the fader shows the held echo; that is the server's
    // value, and must not go back out as the user's.
    ASSERT_TRUE(loop.runUntil([&] { return fader.getValue() == -5.0; }, std::chrono::seconds(5)));
    ASSERT_TRUE(loop.runPosted());
    EXPECT_TRUE(model.sent.messages.empty());

    // An echo outside a drag moves the fader silently.
    model.echo({{403, "12"}});
    EXPECT_DOUBLE_EQ(fader.getValue(), -12.0);
    ASSERT_TRUE(loop.runPosted());
    EXPECT_TRUE(model.sent.messages.empty());

    // A double-click returns it to 0 dB and sends attenuation 0.
    {
        juce::Slider::ScopedDragNotification drag(fader);
        fader.setValue(0.0, juce::sendNotificationSync);
    }
    EXPECT_EQ(model.sent.take(), std::vector<std::string>{oneItemSet(3, 403, "0")});
}

TEST_F(PanelTest, TalkbackPanelIsEmptyWithoutTalkback)
{
    const std::string description = R"(
      <inputs><analogue id="100" name="Analogue 1" supports-talkback="true"><meter id="105"/></analogue></inputs>
      <settings><talkback><talkback-input-source id="402"/><source-attenuation id="403"/></talkback></settings>)";
    DeviceHarness model(description, "M");
    TalkbackSettingsController controller(*model.device->getSettings());
    EXPECT_EQ(controller.getView()->getWidth(), 0);
    EXPECT_EQ(controller.getView()->getHeight(), 0);
    controller.getTalkbackView().popupMenuItemChosen(100);
    EXPECT_TRUE(model.sent.messages.empty());
    EXPECT_TRUE(model.device->getSettings()->getTalkbackInputSource()->listenerCount() == 0);
}

TEST_F(PanelTest, TalkbackBuiltAfterTheValueSetShowsSourceAndLevel)
{
    DeviceHarness model(kFullDevice);
    model.echo({{402, "S/PDIF 1"}, {403, "9"}});
    TalkbackSettingsController controller(*model.device->getSettings());
    auto& view = controller.getTalkbackView();
    EXPECT_EQ(view.getSourceChooser().getText(), "S/PDIF 1");
    EXPECT_DOUBLE_EQ(view.getLevelFader().getValue(), -9.0);
    model.echo({{121, "-6"}});
    EXPECT_FLOAT_EQ(view.getMeter().getLevel(), -6.0f);
    EXPECT_TRUE(model.sent.messages.empty());
}
