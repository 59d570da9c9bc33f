#pragma once

// Binds the monitor panel to the device's monitoring section: a chosen
// preset goes to the model, the preset echo selects a button, and the panel
// is disabled and faded while speaker switching ("alt-enable") is on.

#include "client/model/Control.h"
#include "client/ui/foundation/ControlWatch.h"
#include "client/ui/foundation/ViewController.h"
#include "client/ui/panels/MonitorView.h"

#include <memory>

class Monitoring;

class MonitorController : public ViewController, public MonitorViewListener
{
public:
    explicit MonitorController(Monitoring& monitoring);
    ~MonitorController() override;

    juce::Component* getView() override { return &m_view; }
    void monitorOutputsChosen(const std::string& preset) override;

private:
    MonitorView m_view;
    Monitoring& m_monitoring;
    std::shared_ptr<StringProperty> m_preset;
    std::shared_ptr<BoolProperty> m_altEnable;
    ControlWatch m_presetWatch, m_altEnableWatch;
};
