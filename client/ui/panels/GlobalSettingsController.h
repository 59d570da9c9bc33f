#pragma once

// Builds the settings page for one device and owns the controllers of its
// panels: device settings, speaker switching and monitor (with a monitoring
// section), talkback (with a settings section), halo colours (with a
// halo-settings section) and the remote-device approvals of the device's
// server (while that server is still known).

#include "client/ui/foundation/ViewController.h"
#include "client/ui/panels/AuthorisationController.h"
#include "client/ui/panels/DeviceSettingsController.h"
#include "client/ui/panels/GlobalSettingsView.h"
#include "client/ui/panels/HaloSettingsController.h"
#include "client/ui/panels/MonitorController.h"
#include "client/ui/panels/SpeakerSwitchingController.h"
#include "client/ui/panels/TalkbackSettingsController.h"

#include <memory>

class Device;

class GlobalSettingsController : public ViewController
{
public:
    explicit GlobalSettingsController(Device& device);
    ~GlobalSettingsController() override;

    juce::Component* getView() override { return &m_view; }
    GlobalSettingsView& getSettingsView() { return m_view; }

    DeviceSettingsController* getDeviceSettingsController() const { return m_deviceSettings.get(); }
    SpeakerSwitchingController* getSpeakerSwitchingController() const { return m_speakerSwitching.get(); }
    MonitorController* getMonitorController() const { return m_monitor.get(); }
    HaloSettingsController* getHaloSettingsController() const { return m_haloSettings.get(); }
    TalkbackSettingsController* getTalkbackSettingsController() const { return m_talkback.get(); }
    AuthorisationController* getAuthorisationController() const { return m_authorisation.get(); }

private:
    GlobalSettingsView m_view;
    std::unique_ptr<DeviceSettingsController> m_deviceSettings;
    std::unique_ptr<SpeakerSwitchingController> m_speakerSwitching;
    std::unique_ptr<MonitorController> m_monitor;
    std::unique_ptr<HaloSettingsController> m_haloSettings;
    std::unique_ptr<TalkbackSettingsController> m_talkback;
    // Empty when the device's server was already gone when the page was built.
    std::unique_ptr<AuthorisationController> m_authorisation;
};
