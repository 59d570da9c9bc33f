#pragma once

// The top of the GUI's object tree: creates and starts the client model,
// owns the main window and the full-window screens, applies the model's
// queued events on the message thread, chooses the device the window shows
// and builds its controller, and moves a bus-powered device through the
// power screens. Message thread only.

#include "client/model/AudioSystemModel.h"
#include "client/ui/foundation/MainViews.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

enum PowerScreen : int
{
    PowerScreenNone = 0,
    PowerScreenLost = 1, // waiting: the no-hardware screen
    PowerScreenInsufficient = 2,
    PowerScreenPoweringUp = 3,
    PowerScreenBack = 4
};

class MainController : public AudioSystemModelListener, public juce::AsyncUpdater, public juce::Timer
{
public:
    // Starts the model (its networking's start may throw).
    MainController(std::shared_ptr<AudioSystemModel> model, MainViewFactory& views);
    ~MainController() override;

    void eventsPending() override;
    void modelChanged() override;
    void devicesChanged() override;
    void handleAsyncUpdate() override;
    void timerCallback() override;

    void setDevice(const std::shared_ptr<Device>& device);

    const std::shared_ptr<Device>& getCurrentDevice() const { return m_device; }
    DeviceControllerBase* getDeviceController() const { return m_deviceController.get(); }
    int getPowerScreen() const { return m_powerScreen.load(); }
    int getLastPowerMode() const { return m_lastPowerMode; }
    AudioSystemModel& getModel() { return *m_model; }

private:
    void rebuild();
    // The device to show once the current one is gone: the same device
    // come back (arrived again, or its server restarted), else the first
    // registered one.
    std::shared_ptr<Device> chooseDevice() const;
    void refreshNoHardwareState();
    void checkPower();
    void updatePowerScreens();

    std::shared_ptr<AudioSystemModel> m_model;
    std::unique_ptr<MainWindowView> m_window;
    std::shared_ptr<Device> m_device;
    std::shared_ptr<NoHardwareScreen> m_noHardware;
    std::shared_ptr<PoweringUpScreen> m_poweringUp;
    std::shared_ptr<InsufficientPowerScreen> m_insufficientPower;
    std::shared_ptr<DeviceControllerBase> m_deviceController;
    // Which device the controller shows, and where the user was in the last
    // device window that went, so the same device coming back opens there.
    std::string m_controllerDevice;
    struct RememberedPlace
    {
        std::string device;
        DeviceViewPlace place;
    };
    std::optional<RememberedPlace> m_place;
    MainViewFactory& m_views;
    int m_lastPowerMode = -1;
    std::atomic<int> m_powerScreen{PowerScreenNone};
    std::atomic<int> m_ticks{0};
};
