#pragma once

// Connects a fader bank's mixer input selector to the device mixer: builds
// the panel's groups from the device inputs that pass the bank's filter,
// sends add / add-stereo / remove for the clicked button's input, and shows
// which inputs have a channel after every change of the mixer's inputs.

#include "client/model/Control.h"
#include "client/ui/device/MixerInputConfigView.h"
#include "client/ui/foundation/ControlWatch.h"
#include "client/ui/foundation/ViewController.h"

#include <functional>
#include <memory>
#include <vector>

class FaderBankController;
class Input;
class Mixer;
class MixerInput;

class MixerInputConfigController : public ViewController, public MixerConfigViewListener
{
public:
    using Filter = std::function<bool(const Input&)>;

    MixerInputConfigController(Mixer* mixer, FaderBankController* bank, Filter filter);
    ~MixerInputConfigController() override;
    MixerInputConfigController(const MixerInputConfigController&) = delete;
    MixerInputConfigController& operator=(const MixerInputConfigController&) = delete;

    void refresh();

    juce::Component* getView() override { return &m_view; }
    MixerInputConfigView& getConfigView() { return m_view; }
    // The listed inputs, grouped by type in ascending type order.
    const std::vector<std::shared_ptr<Input>>& getInputs() const { return m_inputs; }

    void mixerInputToggled(int index, bool stereo) override;
    void closeClicked() override;

private:
    MixerInput* channelOf(const Input& input) const;

    Mixer* m_mixer = nullptr;
    std::vector<std::shared_ptr<Input>> m_inputs;
    // The list index of each pair button's first input, in button order.
    std::vector<int> m_pairIndices;
    std::shared_ptr<IntProperty> m_freeInputs;
    MixerInputConfigView m_view;
    FaderBankController* m_bank = nullptr;
    Filter m_filter;
    // Mixer inputs' source and stereo flag, inputs' availability, free slots.
    std::vector<ControlWatch> m_watches;
};
