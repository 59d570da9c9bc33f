/*
 * Builds the main window, its screens and the device controllers, and hands each to the caller.
 * createMainWindow() has to come first, because the screen methods register their screen through
 * the m_window pointer it sets.
 */
#include "client/ui/JuceViewFactory.h"

#include "client/ui/InsufficientPower.h"
#include "client/ui/MainWindow.h"
#include "client/ui/NoHardwareConnected.h"
#include "client/ui/PoweringUp.h"
#include "client/ui/Views.h"

namespace {

// Screens start at the window's size, so a window that resizes to fit one
// keeps its size.
template <typename Screen>
std::shared_ptr<Screen> makeScreen()
{
    auto screen = std::make_shared<Screen>();
    screen->setSize(MainWindow::DefaultWidth, MainWindow::DefaultHeight);
    return screen;
}

} // namespace

std::unique_ptr<MainWindowView> JuceViewFactory::createMainWindow()
{
    auto window = std::make_unique<MainWindow>();
    // Does not own the window: the caller does, so this pointer is usable only as long as the
    // caller keeps the window.
    m_window = window.get();
    return window;
}

std::shared_ptr<NoHardwareScreen> JuceViewFactory::createNoHardwareScreen()
{
    auto screen = makeScreen<NoHardwareConnected>();
    screen->setVisible(false);
    m_window->setScreen(MainContent::NoHardware, screen.get());
    return screen;
}

std::shared_ptr<PoweringUpScreen> JuceViewFactory::createPoweringUpScreen()
{
    // Unlike the other two screens, this one is not hidden explicitly before it is registered.
    auto screen = makeScreen<PoweringUp>();
    m_window->setScreen(MainContent::PoweringUp, screen.get());
    return screen;
}

std::shared_ptr<InsufficientPowerScreen> JuceViewFactory::createInsufficientPowerScreen()
{
    auto screen = makeScreen<InsufficientPower>();
    screen->setVisible(false);
    m_window->setScreen(MainContent::InsufficientPower, screen.get());
    return screen;
}

std::shared_ptr<DeviceControllerBase> JuceViewFactory::createDeviceController(const std::shared_ptr<Device>& device)
{
    return std::make_shared<DeviceController>(device);
}
