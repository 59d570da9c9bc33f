#pragma once

// What the main controller needs of the main window, the three full-window
// screens and the per-device controller. The GUI's views implement these
// (client/ui/screens/MainWindow, NoHardwareConnected, PoweringUp, InsufficientPower,
// built by client/app/JuceViewFactory); tests give stand-ins, so the
// controller's choices are checked without a display.

#include <memory>

class Device;

class NoHardwareScreen
{
public:
    enum State : int
    {
        Initialising = 0, // "Initialising..."
        Detected = 1,     // "No Hardware Detected": no server found
        Connected = 2     // "No Hardware Connected": a server, but no device
    };

    virtual ~NoHardwareScreen() = default;
    virtual void setState(int state) = 0;
};

class PoweringUpScreen
{
public:
    virtual ~PoweringUpScreen() = default;
    // Shows the dots of `step` out of `steps`.
    virtual void setProgress(int step, int steps) = 0;
};

class InsufficientPowerScreen
{
public:
    virtual ~InsufficientPowerScreen() = default;
};

// Where the user is in a device window: the page, the settings page slid
// out or not, the selected output and how far each scrolling column is
// scrolled. A window rebuilt for the same device takes it over.
struct DeviceViewPlace
{
    int page = 0; // 0 input settings, 1 output routing
    bool settingsShown = false;
    int selectedOutput = 0;
    int inputScroll = 0;
    int outputScroll = 0;
    int settingsScroll = 0;
    bool operator==(const DeviceViewPlace&) const = default;
};

// The controller of the device window. Built for the current device, it
// subscribes to it; destroyed, it unsubscribes.
class DeviceControllerBase
{
public:
    virtual ~DeviceControllerBase() = default;
    virtual DeviceViewPlace getPlace() = 0;
    // Shows the window where `place` says (what this device has of it).
    virtual void restorePlace(const DeviceViewPlace& place) = 0;
    // The device sits in its first-use storage mode (quick start).
    virtual bool msdModeActive() const = 0;
    virtual bool firmwareWindowVisible() const = 0;
};

// What fills the main window.
enum class MainContent
{
    NoHardware,
    InsufficientPower,
    PoweringUp,
    Device
};

class MainWindowView
{
public:
    virtual ~MainWindowView() = default;
    // `device` is the controller whose view to show for MainContent::Device.
    virtual void showContent(MainContent content, DeviceControllerBase* device, bool resizeToFit) = 0;
    virtual void removeMenuBar() = 0;
    virtual bool isShowing() const = 0;
    virtual void grabFocus() = 0;
    // Clears the clip indicator of every meter and repaints it.
    virtual void clearMeterClips() = 0;
};

class MainViewFactory
{
public:
    virtual ~MainViewFactory() = default;
    virtual std::unique_ptr<MainWindowView> createMainWindow() = 0;
    virtual std::shared_ptr<NoHardwareScreen> createNoHardwareScreen() = 0;
    virtual std::shared_ptr<PoweringUpScreen> createPoweringUpScreen() = 0;
    virtual std::shared_ptr<InsufficientPowerScreen> createInsufficientPowerScreen() = 0;
    virtual std::shared_ptr<DeviceControllerBase> createDeviceController(const std::shared_ptr<Device>& device) = 0;
};
