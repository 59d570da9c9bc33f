#pragma once

// Builds the real main window, the three full-window screens and the
// device controller for the main controller, and tells the window which
// component belongs to which screen.

#include "client/ui/foundation/MainViews.h"

class MainWindow;

class JuceViewFactory : public MainViewFactory
{
public:
    std::unique_ptr<MainWindowView> createMainWindow() override;
    std::shared_ptr<NoHardwareScreen> createNoHardwareScreen() override;
    std::shared_ptr<PoweringUpScreen> createPoweringUpScreen() override;
    std::shared_ptr<InsufficientPowerScreen> createInsufficientPowerScreen() override;
    std::shared_ptr<DeviceControllerBase> createDeviceController(const std::shared_ptr<Device>& device) override;

private:
    MainWindow* m_window = nullptr;
};
