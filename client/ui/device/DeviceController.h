#pragma once

// The device window of one device: subscribes to the device on the server,
// builds the top bar, the pages and the window menus, and carries out what
// the view and the menus ask for: snapshots, copying and pasting a mix,
// switching pages and talkback. Every change goes to the server; what the
// window shows follows the server's echo.

#include "client/model/Control.h"
#include "client/model/Mixer.h"
#include "client/ui/device/DeviceDialogs.h"
#include "client/ui/device/DeviceMenuBarModel.h"
#include "client/ui/device/DeviceView.h"
#include "client/ui/device/InputSettingsController.h"
#include "client/ui/device/MixerController.h"
#include "client/ui/device/OutputTabsController.h"
#include "client/ui/device/topbar/MenuController.h"
#include "client/ui/foundation/ControlWatch.h"
#include "client/ui/foundation/MainViews.h"
#include "client/ui/foundation/ViewController.h"
#include "client/ui/panels/FirmwareController.h"
#include "client/ui/panels/GlobalSettingsController.h"
#include "client/ui/panels/QuickStartController.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Device;
class Output;

class DeviceController : public DeviceViewListener,
                         public ViewController,
                         public DeviceControllerBase,
                         private juce::Timer
{
public:
    // The window menus: File, Edit, Device and Help (DeviceMenuBarModel.h).
    using DeviceMenuBarModel = ::DeviceMenuBarModel;

    explicit DeviceController(std::shared_ptr<Device> device);
    ~DeviceController() override;

    juce::Component* getView() override { return &m_view; }
    DeviceView& getDeviceView() { return m_view; }
    MenuController& getMenuController() { return m_menuController; }
    OutputTabsController& getOutputTabsController() { return m_outputTabsController; }
    MixerController& getMixerController() { return m_mixerController; }
    InputSettingsController& getInputSettingsController() { return m_inputSettingsController; }
    GlobalSettingsController& getGlobalSettingsController() { return m_globalSettingsController; }
    DeviceMenuBarModel& getMenuBarModel() { return m_menuBarModel; }
    const std::shared_ptr<Device>& getDevice() const { return m_device; }
    int getSelectedPage() const { return m_selectedPage; }
    bool isSavePending() const { return m_savePending; }
    const std::optional<MixSettings>& getCopiedMix() const { return m_copiedMix; }
    // How long a requested snapshot may take to arrive before the save is
    // given up; a test shortens it.
    void setSnapshotTimeout(std::chrono::milliseconds timeout) { m_snapshotTimeout = timeout; }
    // The dialogs of the view and the menus; tests give their own.
    void setDialogs(std::shared_ptr<DeviceDialogs> dialogs);

    void saveSnapshot(const std::string& path) override;
    bool loadSnapshot(const std::string& path) override;
    void copyMix() override;
    void pasteMix() override;
    void pageSelected(int page) override;
    void toggleTalkback() override;

    // The output whose mix the mixer page shows; null without one.
    Output* selectedOutput() const;
    bool isQuickStartMsdMode() const;
    bool msdModeActive() const override { return isQuickStartMsdMode(); }
    bool firmwareWindowVisible() const override { return m_firmwareController.isWindowVisible(); }
    DeviceViewPlace getPlace() override;
    void restorePlace(const DeviceViewPlace& place) override;
    FirmwareController& getFirmwareController() { return m_firmwareController; }
    QuickStartController& getQuickStartController() { return m_quickStartController; }

private:
    void timerCallback() override;
    void writeSnapshot(const std::string& text);
    void endSave();
    // The mix feeding the selected output, null when it is fed otherwise.
    Mix* selectedMix() const;
    void sendSubscription(bool subscribe);

    std::shared_ptr<Device> m_device;
    DeviceMenuBarModel m_menuBarModel;
    MenuController m_menuController;
    OutputTabsController m_outputTabsController;
    MixerController m_mixerController;
    GlobalSettingsController m_globalSettingsController;
    InputSettingsController m_inputSettingsController;
    FirmwareController m_firmwareController;
    QuickStartController m_quickStartController;
    DeviceView m_view;
    int m_selectedPage = 0;
    std::shared_ptr<StringProperty> m_snapshot;
    bool m_savePending = false;
    std::string m_pendingPath;
    std::chrono::milliseconds m_snapshotTimeout{10000};
    std::optional<MixSettings> m_copiedMix;
    // The snapshot, and what the Device menu shows (48V retention, rate).
    std::vector<ControlWatch> m_watches;
};
