/*
 * Links one channel strip view to a mixer input (names, stereo, meters) and a mix input (gain,
 * pan, mute, solo). The two can be set in either order; the strip stays collapsed until both and
 * the source input are present. Model changes arrive through watches that call refresh() or
 * showLevels(), while user actions arrive through the listener methods and are written to the
 * model only.
 */
#include "client/ui/device/ChannelStripController.h"

#include "client/model/Device.h"

namespace {

constexpr float kNoGain = -128.0f;
// Fader positions at or below this are sent as kNoGain: -96 becomes -128, while -95.5 is sent
// unchanged.
constexpr float kFaderBottom = -96.0f;

} // namespace

ChannelStripController::ChannelStripController()
{
    m_view.addListener(this);
    refresh(); // collapsed until it has an input to show: never a strip without a name
}

ChannelStripController::~ChannelStripController()
{
    m_view.removeListener(this);
}

void ChannelStripController::setMixInput(MixInput* mixInput)
{
    if (mixInput != m_mixInput)
    {
        // The watches on the former input's controls go before the new ones are added. Setting the
        // same input again keeps them and only refreshes.
        m_mixInputWatches.clear();
        m_mixInput = mixInput;
        if (m_mixInput)
            for (const auto& control : std::initializer_list<std::shared_ptr<Control>>{
                     m_mixInput->getGain(), m_mixInput->getPan(), m_mixInput->getMute(), m_mixInput->getSolo()})
                m_mixInputWatches.emplace_back(control, [this] { refresh(); });
    }
    refresh();
}

void ChannelStripController::setMixerInput(MixerInput* mixerInput)
{
    // Rebuilt even for the same mixer input, so a changed source input or stereo partner is picked
    // up.
    m_mixerInputWatches.clear();
    m_inputMeter.reset();
    m_partnerMeter.reset();
    m_stereoControl.reset();

    m_mixerInput = mixerInput;
    m_input = m_mixerInput ? m_mixerInput->getSourceInput() : nullptr;
    if (m_input)
    {
        m_mixerInputWatches.emplace_back(m_input->getNickname(), [this] { refresh(); });
        m_inputMeter = m_input->getMeter();
        m_mixerInputWatches.emplace_back(m_inputMeter, [this] { showLevels(); });
        // The partner's meter is watched even while the strip is mono, so a later switch to stereo
        // needs no new watches; showLevels() decides whether it is used.
        if (const auto partner = m_input->getStereoPartner(); partner && partner->getMeter())
        {
            m_partnerMeter = partner->getMeter();
            m_mixerInputWatches.emplace_back(m_partnerMeter, [this] { showLevels(); });
        }
    }
    if (m_mixerInput)
    {
        m_stereoControl = m_mixerInput->getStereo();
        m_mixerInputWatches.emplace_back(m_stereoControl, [this] { refresh(); });
    }
    m_view.clearPeaks();
    refresh();
}

bool ChannelStripController::isStereo() const
{
    return m_mixerInput && m_mixerInput->getStereo() && m_mixerInput->getStereo()->getValue();
}

void ChannelStripController::refresh()
{
    if (!m_mixerInput || !m_input || !m_mixInput)
    {
        m_view.setCollapsed(true);
        return;
    }
    m_view.setCollapsed(false);
    const bool stereo = isStereo();
    m_view.setChannelName(stereo ? m_input->getStereoName() : m_input->getName());
    m_view.setNickname(m_input->getNicknameValue());
    m_view.setStereo(stereo);
    const auto& gain = m_mixInput->getGain();
    const auto& pan = m_mixInput->getPan();
    const auto& mute = m_mixInput->getMute();
    const auto& solo = m_mixInput->getSolo();
    // A missing control falls back to a neutral value: kNoGain, pan 0, mute and solo off.
    m_view.setGain(gain ? gain->getValue() : kNoGain);
    m_view.setPan(pan ? pan->getValue() : 0.0f);
    m_view.setMute(mute && mute->getValue());
    m_view.setSolo(solo && solo->getValue());
}

void ChannelStripController::showLevels()
{
    // In stereo, a change of either meter passes both current values on. Without stereo or a
    // partner meter, only the left level is raised, and a partner's change just repeats the
    // input's own value.
    if (isStereo() && m_inputMeter && m_partnerMeter)
        m_view.setMeterLevels(m_inputMeter->getValue(), m_partnerMeter->getValue());
    else if (m_inputMeter)
        m_view.raiseLeftLevel(m_inputMeter->getValue());
}

void ChannelStripController::nicknameChanged(const std::string& text)
{
    if (!m_input)
        return;
    m_input->setNickname(text);
    // Only an even-numbered input copies its nickname to the partner: 4 does, 5 does not.
    if (isStereo() && m_input->getNumber() % 2 == 0)
        if (const auto partner = m_input->getStereoPartner())
            partner->setNickname(text);
}

void ChannelStripController::panChanged(float pan)
{
    if (m_mixInput)
        m_mixInput->setPan(pan);
}

void ChannelStripController::gainChanged(float db)
{
    if (m_mixInput)
        m_mixInput->setGain(db <= kFaderBottom ? kNoGain : db);
}

void ChannelStripController::muteClicked(bool on)
{
    if (m_mixInput)
        m_mixInput->setMute(on);
}

void ChannelStripController::soloClicked(bool on)
{
    if (m_mixInput)
        m_mixInput->setSolo(on);
}

void ChannelStripController::removeClicked()
{
    if (!m_mixerInput || !m_input)
        return;
    const auto device = m_mixerInput->getDevice();
    // The mixer removes by the source input's id, not the mixer input's own. Without a device or
    // mixer the click does nothing.
    if (device && device->getMixer())
        device->getMixer()->removeInput(m_input->getId());
}
