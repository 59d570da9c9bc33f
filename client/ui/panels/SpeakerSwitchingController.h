#pragma once

// Binds the speaker switching panel to "alt-enable" of the device's first
// front-panel control group. A device without it gets an empty (0 x 0) panel.

#include "client/model/Control.h"
#include "client/ui/foundation/ControlWatch.h"
#include "client/ui/foundation/ViewController.h"
#include "client/ui/panels/SpeakerSwitchingView.h"

#include <memory>

class HardwareControls;
class Monitoring;

class SpeakerSwitchingController : public ViewController, public SpeakerSwitchingViewListener
{
public:
    explicit SpeakerSwitchingController(Monitoring& monitoring);
    ~SpeakerSwitchingController() override;

    juce::Component* getView() override { return &m_view; }
    void speakerSwitchingChanged(bool on) override;

private:
    SpeakerSwitchingView m_view;
    HardwareControls* m_group = nullptr;
    std::shared_ptr<BoolProperty> m_altEnable;
    ControlWatch m_altEnableWatch;
};
