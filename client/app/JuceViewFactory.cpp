/*
 * Builds the concrete window, screens and device controllers behind the view interfaces.
 * createMainWindow has to be called before any screen is made, because each screen is registered
 * with the window noted there.
 */
#include "client/app/JuceViewFactory.h"

#include "client/ui/device/DeviceController.h"
#include "client/ui/screens/InsufficientPower.h"
#include "client/ui/screens/MainWindow.h"
#include "client/ui/screens/NoHardwareConnected.h"
#include "client/ui/screens/PoweringUp.h"

namespace {

// Screens start at the window's size, so a window that resizes to fit one
// keeps its size; the window learns which component stands for `content`.
template <typename Screen>
std::shared_ptr<Screen> makeScreen(MainWindow& window, MainContent content, bool visible)
{
    auto screen = std::make_shared<Screen>();
    screen->setSize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
    screen->setVisible(visible);
    // The window gets a plain pointer while the shared pointer goes to the caller, who decides how
    // long the screen lives.
    window.setScreen(content, screen.get());
    return screen;
}

} // namespace

std::unique_ptr<MainWindowView> JuceViewFactory::createMainWindow()
{
    auto window = std::make_unique<MainWindow>();
    // Ownership goes to the caller; the factory keeps only a pointer, so screens must be made
    // while that window exists.
    m_window = window.get();
    return window;
}

std::shared_ptr<NoHardwareScreen> JuceViewFactory::createNoHardwareScreen()
{
    return makeScreen<NoHardwareConnected>(*m_window, MainContent::NoHardware, false);
}

std::shared_ptr<PoweringUpScreen> JuceViewFactory::createPoweringUpScreen()
{
    // The one screen that starts visible; the other two are created hidden.
    return makeScreen<PoweringUp>(*m_window, MainContent::PoweringUp, true);
}

std::shared_ptr<InsufficientPowerScreen> JuceViewFactory::createInsufficientPowerScreen()
{
    return makeScreen<InsufficientPower>(*m_window, MainContent::InsufficientPower, false);
}

std::shared_ptr<DeviceControllerBase> JuceViewFactory::createDeviceController(const std::shared_ptr<Device>& device)
{
    return std::make_shared<DeviceController>(device);
}
