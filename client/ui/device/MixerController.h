#pragma once

// The mixer page's controller: follows the output selection of the output
// tabs, gives the selected output's source mix to both fader banks, shows
// pan faders only for stereo outputs, and sets the overlay's state.

#include "client/model/Control.h"
#include "client/ui/device/FaderBankController.h"
#include "client/ui/device/MixerView.h"
#include "client/ui/device/OutputTabsController.h"
#include "client/ui/foundation/ControlWatch.h"
#include "client/ui/foundation/ViewController.h"

#include <memory>

class Input;
class Mix;
class Mixer;
class Output;

// The banks' filters: hardware inputs and playback channels with a name.
bool isHardwareMixerSource(const Input& input);
bool isPlaybackMixerSource(const Input& input);

class MixerController : public ViewController, public SelectedOutputListener
{
public:
    MixerController(Mixer* mixer, Listenable<SelectedOutputListener>* outputSelection);
    ~MixerController() override;
    MixerController(const MixerController&) = delete;
    MixerController& operator=(const MixerController&) = delete;

    void refresh();
    Output* getSelectedOutput() const { return m_selectedOutput; }
    juce::Component* getView() override { return &m_view; }
    MixerView& getMixerView() { return m_view; }
    FaderBankController& getHardwareBank() { return m_hardwareBank; }
    FaderBankController& getPlaybackBank() { return m_playbackBank; }

    void selectedOutputChanged(Output* output) override;

private:
    void showMix();
    void stereoChanged();
    // The control the selected output's source names, when it is a mix.
    Mix* sourceMix() const;

    Mixer* m_mixer = nullptr;
    MixerView m_view;
    FaderBankController m_hardwareBank;
    FaderBankController m_playbackBank;
    Listenable<SelectedOutputListener>* m_outputSelection = nullptr;
    Output* m_selectedOutput = nullptr;
    std::shared_ptr<BoolProperty> m_availability;
    ControlWatch m_availabilityWatch, m_sourceWatch, m_stereoWatch;
};
