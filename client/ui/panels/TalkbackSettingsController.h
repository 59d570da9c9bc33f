#pragma once

// Binds the talkback panel to the device's settings section: the chosen
// source and level go to the model, and the echoes of the source, the
// attenuation, the inputs' availability and the source input's meter are
// shown. A device without talkback gets an empty (0 x 0) panel.

#include "client/model/Control.h"
#include "client/model/DeviceSettings.h"
#include "client/ui/foundation/ControlWatch.h"
#include "client/ui/foundation/ViewController.h"
#include "client/ui/panels/TalkbackSettingsView.h"

#include <memory>
#include <vector>

class Input;

// The source menu: inputs whose names contain "Analogue" in the submenu
// "Analogue Input", others containing "ADAT" in "ADAT Input", the rest at
// the top; each item is the input's control id, enabled while the input is
// available, ticked when it is the current source.
juce::PopupMenu buildTalkbackMenu(const std::vector<std::shared_ptr<Input>>& inputs, const std::string& source);

class TalkbackSettingsController : public ViewController, public TalkbackSettingsViewListener
{
public:
    explicit TalkbackSettingsController(const Settings& settings);
    ~TalkbackSettingsController() override;

    juce::Component* getView() override { return &m_view; }
    TalkbackSettingsView& getTalkbackView() { return m_view; }

    void talkbackSourceChosen(int inputId) override;
    void talkbackLevelChanged(int db) override;

private:
    void sourceChanged();
    void rebuildMenu();

    Settings m_settings;
    TalkbackSettingsView m_view;
    std::shared_ptr<StringProperty> m_source;
    std::shared_ptr<IntProperty> m_attenuation;
    std::shared_ptr<FloatProperty> m_sourceMeter;
    bool m_watching = false;
    ControlWatch m_sourceWatch, m_attenuationWatch, m_sourceMeterWatch;
    std::vector<ControlWatch> m_availableWatches;
};
