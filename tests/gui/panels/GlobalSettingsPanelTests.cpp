// The settings page without a display: the panels a device gets, the
// separate scroll bar, a server that is gone, and controllers that leave the
// model when they go.

#include "client/ui/panels/GlobalSettingsController.h"
#include "tests/gui/panels/PanelTestSupport.h"

#include <gtest/gtest.h>

using namespace paneltest;

TEST_F(PanelTest, GlobalSettingsStacksThePanelsTheDeviceHas)
{
    {
        DeviceHarness model(kFullDevice);
        GlobalSettingsController controller(*model.device);
        auto& page = controller.getSettingsView();
        page.setSize(310, 600);
        EXPECT_NE(controller.getSpeakerSwitchingController(), nullptr);
        EXPECT_NE(controller.getMonitorController(), nullptr);
        EXPECT_NE(controller.getTalkbackSettingsController(), nullptr);
        EXPECT_NE(controller.getAuthorisationController(), nullptr);
        auto& stack = page.getPanelStack();
        // Version box, device settings, speaker switching, monitor, talkback, approvals.
        ASSERT_EQ(stack.getNumChildComponents(), 6);
        EXPECT_EQ(stack.getChildComponent(1), controller.getDeviceSettingsController()->getView());
        EXPECT_EQ(stack.getChildComponent(0)->getHeight(), 60);
        EXPECT_EQ(stack.getChildComponent(1)->getY(), 70);
        EXPECT_EQ(stack.getWidth(), 295);
        EXPECT_GT(stack.getHeight(), 600);

        // Dragging the separate bar scrolls the panels by the same amount.
        page.getScrollBar().setCurrentRangeStart(120, juce::sendNotificationSync);
        EXPECT_EQ(page.getViewport().getViewPositionY(), 120);
        EXPECT_DOUBLE_EQ(page.getScrollPosition(), 120.0);
        // Scrolling the viewport (the wheel) moves the separate bar.
        page.getViewport().setViewPosition(0, 200);
        EXPECT_DOUBLE_EQ(page.getScrollBar().getCurrentRangeStart(), 200.0);
        // Listeners leave with the controllers.
    }
    {
        // A server that is gone: no approval panel, no crash.
        DeviceHarness model(kBareDevice, "Velk One");
        auto device = model.device;
        model.registry.erase({7, 3});
        model.server.reset();
        GlobalSettingsController controller(*device);
        EXPECT_EQ(controller.getAuthorisationController(), nullptr);
        EXPECT_EQ(controller.getSettingsView().getPanelStack().getNumChildComponents(), 2);
    }
}

TEST_F(PanelTest, ControllersLeaveTheModelWhenDestroyed)
{
    DeviceHarness model(kFullDevice);
    {
        GlobalSettingsController controller(*model.device);
        model.echo({{402, "Analogue 2"}});
        EXPECT_FALSE(model.device->getNickname()->listenerCount() == 0);
    }
    for (const auto& [id, control] : model.device->getControls())
        EXPECT_TRUE(control->listenerCount() == 0) << id;
}
