#pragma once

// Binds one channel strip to a mixer channel (MixerInput), its source Input
// and the channel's settings in the shown mix (MixInput). User actions go to
// the model's setters; the strip is redrawn from the model on every echo.

#include "client/model/Control.h"
#include "client/ui/device/ChannelStripView.h"
#include "client/ui/foundation/ControlWatch.h"
#include "client/ui/foundation/ViewController.h"

#include <memory>
#include <vector>

class Input;
class MixInput;
class MixerInput;

class ChannelStripController : public ViewController, public ChannelStripListener
{
public:
    ChannelStripController();
    ~ChannelStripController() override;
    ChannelStripController(const ChannelStripController&) = delete;
    ChannelStripController& operator=(const ChannelStripController&) = delete;

    void setMixerInput(MixerInput* mixerInput);
    void setMixInput(MixInput* mixInput);
    void refresh();

    juce::Component* getView() override { return &m_view; }
    ChannelStripView& getStripView() { return m_view; }
    MixerInput* getMixerInput() const { return m_mixerInput; }
    MixInput* getMixInput() const { return m_mixInput; }
    Input* getInput() const { return m_input; }

    void nicknameChanged(const std::string& text) override;
    void panChanged(float pan) override;
    void gainChanged(float db) override;
    void muteClicked(bool on) override;
    void soloClicked(bool on) override;
    void removeClicked() override;

private:
    void showLevels();
    bool isStereo() const;

    ChannelStripView m_view;
    MixInput* m_mixInput = nullptr;
    MixerInput* m_mixerInput = nullptr;
    Input* m_input = nullptr;
    std::shared_ptr<FloatProperty> m_inputMeter;
    std::shared_ptr<FloatProperty> m_partnerMeter;
    std::shared_ptr<BoolProperty> m_stereoControl;
    // The mix input's gain, pan, mute and solo; the source input's
    // nickname and meters and the mixer input's stereo flag.
    std::vector<ControlWatch> m_mixInputWatches, m_mixerInputWatches;
};
