#pragma once

// A fader bank: one channel strip per mixer input of the device, dealt out
// to the mixer inputs of the shown mix whose source passes the bank's filter,
// left-aligned in ascending source order. Strips without such an input
// collapse.

#include "client/model/Control.h"
#include "client/ui/device/FaderBankView.h"
#include "client/ui/device/MixerInputConfigController.h"
#include "client/ui/foundation/ControlWatch.h"
#include "client/ui/foundation/ViewController.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ChannelStripController;
class Input;
class Mix;
class MixInput;
class Mixer;
class MixerInput;

class FaderBankController : public ViewController
{
public:
    using Filter = std::function<bool(const Input&)>;

    FaderBankController(Mixer* mixer, Filter filter, const std::string& title);
    ~FaderBankController() override;
    FaderBankController(const FaderBankController&) = delete;
    FaderBankController& operator=(const FaderBankController&) = delete;

    juce::Component* getView() override { return &m_view; }
    FaderBankView& getBankView() { return m_view; }
    MixerInputConfigController& getConfigController() { return m_config; }
    const std::vector<std::shared_ptr<ChannelStripController>>& getStrips() const { return m_strips; }
    Mix* getMix() const { return m_mix; }

    void setMix(Mix* mix);
    void refresh();
    void setPansVisible(bool visible);

private:
    MixerInputConfigController m_config;
    FaderBankView m_view;
    std::vector<std::shared_ptr<ChannelStripController>> m_strips;
    std::vector<std::pair<MixerInput*, MixInput*>> m_pairs;
    Mixer* m_mixer;
    Mix* m_mix = nullptr;
    Filter m_filter;
    // Each mixer input's source and stereo flag, which order the strips.
    std::vector<ControlWatch> m_watches;
};
