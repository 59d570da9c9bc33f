#include "client/ui/device/MixerInputConfigController.h"

#include "client/model/Device.h"
#include "client/ui/device/FaderBankController.h"

#include <algorithm>
#include <map>

MixerInputConfigController::MixerInputConfigController(Mixer* mixer, FaderBankController* bank, Filter filter)
    : m_mixer(mixer)
    , m_bank(bank)
    , m_filter(std::move(filter))
{
    m_view.addListener(this);
    const auto device = m_mixer ? m_mixer->getDevice() : nullptr;
    if (!device)
        return;

    // Buttons address this list by index, so it is kept grouped by type in
    // ascending type order (device order within a type) whatever order the
    // device lists its inputs in.
    for (const auto& input : device->getInputs())
        if (input && (!m_filter || m_filter(*input)))
            m_inputs.push_back(input);
    std::stable_sort(m_inputs.begin(), m_inputs.end(),
                     [](const auto& a, const auto& b) { return a->getType() < b->getType(); });

    std::map<InputType, int> counts;
    for (const auto& input : m_inputs)
        ++counts[input->getType()];
    int first = 0;
    for (const auto& [type, count] : counts)
    {
        m_view.addGroup(inputTypeName(type), count, first);
        for (int r = 0; r + 1 < count; r += 2)
            m_pairIndices.push_back(first + r);
        first += count;
    }

    const auto watch = [this](const std::shared_ptr<Control>& control) {
        if (control)
            m_watches.emplace_back(control, [this] { refresh(); });
    };
    for (const auto& mixerInput : m_mixer->getInputs())
    {
        watch(mixerInput->getSource());
        watch(mixerInput->getStereo());
    }
    for (const auto& input : device->getInputs())
        if (input)
            watch(input->getAvailable());

    m_freeInputs = m_mixer->getFreeInputs();
    if (m_freeInputs)
    {
        // The server's answer to a click, refused or not, carries the free
        // inputs: the buttons then show what the mixer holds, also when the
        // answer changed nothing and the clicked button toggled itself.
        m_watches.emplace_back(m_freeInputs, [this] {
            m_view.setSpacesRemaining(m_freeInputs->getValue());
            refresh();
        });
        m_view.setSpacesRemaining(m_freeInputs->getValue());
    }
    // The buttons show the model's state from the start, not only after the
    // first change report.
    refresh();
}

MixerInputConfigController::~MixerInputConfigController()
{
    m_view.removeListener(this);
    m_watches.clear();
    m_inputs.clear();
}

MixerInput* MixerInputConfigController::channelOf(const Input& input) const
{
    return m_mixer ? m_mixer->findInputForSource(&input) : nullptr;
}

void MixerInputConfigController::mixerInputToggled(int index, bool stereo)
{
    if (!m_mixer || index < 0 || static_cast<std::size_t>(index) >= m_inputs.size())
        return;
    const auto& input = m_inputs[static_cast<std::size_t>(index)];
    const MixerInput* channel = channelOf(*input);
    const bool channelStereo = channel && channel->getStereo() && channel->getStereo()->getValue();
    const int id = input->getId();
    if (stereo)
    {
        if (channel && channelStereo)
            m_mixer->removeInput(id);
        else
            m_mixer->addStereoInput(id);
    }
    else
    {
        if (channel && !channelStereo)
            m_mixer->removeInput(id);
        else
            m_mixer->addInput(id);
    }
}

void MixerInputConfigController::refresh()
{
    std::vector<MixerInputConfigView::ButtonState> singles, pairs;
    const auto stateOf = [this](const Input& input, bool stereo) {
        const MixerInput* channel = channelOf(input);
        const bool channelStereo = channel && channel->getStereo() && channel->getStereo()->getValue();
        const bool on = channel && (stereo ? channelStereo : !channelStereo);
        const bool available = input.getAvailable() && input.getAvailable()->getValue();
        return MixerInputConfigView::ButtonState{on, available};
    };
    for (const auto& input : m_inputs)
        singles.push_back(stateOf(*input, false));
    for (const int index : m_pairIndices)
        pairs.push_back(stateOf(*m_inputs[static_cast<std::size_t>(index)], true));
    m_view.updateButtons(singles, pairs);
}

void MixerInputConfigController::closeClicked()
{
    if (m_bank)
        m_bank->getBankView().toggleSelectorPanel();
}
