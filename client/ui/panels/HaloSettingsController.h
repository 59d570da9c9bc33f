#pragma once

// Binds the "Gain Halos" panel to the device's halo settings: the role
// swatches follow the three colour properties, and the panel's choices,
// previews and preview mode go to the server.

#include "client/model/DeviceSettings.h"
#include "client/model/HaloSettings.h"
#include "client/ui/foundation/ControlWatch.h"
#include "client/ui/foundation/ViewController.h"
#include "client/ui/panels/HaloSettingsView.h"

#include <memory>

class HaloSettingsController : public ViewController, public HaloSettingsViewListener
{
public:
    // An empty section, or one the device does not support (a colour
    // property missing, fewer than two colours), gives a 0 x 0 panel that
    // sends nothing.
    explicit HaloSettingsController(const std::shared_ptr<HaloSettings>& settings);
    ~HaloSettingsController() override;
    HaloSettingsController(const HaloSettingsController&) = delete;
    HaloSettingsController& operator=(const HaloSettingsController&) = delete;

    juce::Component* getView() override { return &m_view; }
    HaloSettingsView& getHaloView() { return m_view; }

    void meterColourChosen(const juce::String& role, const juce::String& colour) override;
    void previewColourChanged(const juce::String& colour) override;
    void previewModeChanged(bool enabled) override;

private:
    bool m_supported;
    HaloSettings m_settings;
    HaloSettingsView m_view;
    std::shared_ptr<StringProperty> m_good;
    std::shared_ptr<StringProperty> m_preClip;
    std::shared_ptr<StringProperty> m_clipping;
    std::vector<ControlWatch> m_watches;
};
