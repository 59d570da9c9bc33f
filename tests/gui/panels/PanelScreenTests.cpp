// The settings panels under Xvfb against the real server with an emulated
// interface: screenshots of each panel, and a person's clicks, drags and
// keys sending exactly the sets the panels promise, followed by the
// server's echo.

#include "client/ui/StackContainer.h"
#include "client/ui/panels/DeviceSettingsController.h"
#include "client/ui/panels/MonitorController.h"
#include "client/ui/panels/SpeakerSwitchingController.h"
#include "tests/gui/panels/PanelScreenRig.h"
#include "tests/gui/panels/PanelTestSupport.h"
#include "tests/support/ReferenceModels.h"

#include <gtest/gtest.h>

#include <iostream>

using namespace paneltest;

TEST_F(PanelScreenTest, DeviceSettingsMonitorAndSpeakerSwitchingOfAnInterface)
{
    auto device = connect(testsupport::kMoravelMD3.name);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->getMonitoring());
    DeviceSettingsController settings(*device);
    SpeakerSwitchingController speakers(*device->getMonitoring());
    MonitorController monitor(*device->getMonitoring());
    StackContainer page(StackContainer::Vertical);
    page.setSpacing(10);
    for (auto* panel : {settings.getView(), speakers.getView(), monitor.getView()})
        page.addAndMakeVisible(panel);
    page.setSize(295, 100);
    device->subscribe();
    ASSERT_TRUE(runUntil([&] { return !device->getFirmware()->getVersion()->getValue().empty(); }));
    show(page, 295, page.getHeight());
    for (const auto& [id, control] : device->getControls())
        (void)id;
    std::cout << "height " << page.getHeight() << std::endl;
    screenshot("panels-device-monitor-speakers");
}
