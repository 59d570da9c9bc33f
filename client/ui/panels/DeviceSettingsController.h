#pragma once

// Binds the device settings panel to the device: the user's choices go to
// the model's setters (which send them), and the server's echoes of the
// watched properties are shown. Sections the device lacks are left out.

#include "client/model/Control.h"
#include "client/ui/foundation/ControlWatch.h"
#include "client/ui/foundation/ViewController.h"
#include "client/ui/panels/DeviceSettingsView.h"

#include <functional>
#include <memory>
#include <vector>

class Device;

class DeviceSettingsController : public ViewController, public DeviceSettingsListener
{
public:
    explicit DeviceSettingsController(Device& device);
    ~DeviceSettingsController() override;

    juce::Component* getView() override { return &m_view; }
    DeviceSettingsView& getSettingsView() { return m_view; }

    void deviceNicknameChanged(const std::string& text) override;
    void sampleRateChosen(const std::string& text) override;
    void clockSourceChosen(const std::string& text) override;
    void meterSourceChosen(const std::string& text) override;
    void spdifModeChosen(const std::string& text) override;
    void retain48VChanged(bool enable) override;

private:
    void watch(const std::shared_ptr<Control>& property, std::function<void()> onChange);

    Device* m_device;
    DeviceSettingsView m_view;
    std::shared_ptr<StringProperty> m_nickname;
    std::shared_ptr<StringProperty> m_sampleRate;
    std::shared_ptr<StringProperty> m_clockSource;
    std::shared_ptr<BoolProperty> m_locked;
    std::shared_ptr<StringProperty> m_meterSource;
    std::shared_ptr<StringProperty> m_spdifMode;
    std::shared_ptr<BoolProperty> m_phantomPersistence;
    std::shared_ptr<StringProperty> m_firmwareVersion;
    std::vector<ControlWatch> m_watches;
};
