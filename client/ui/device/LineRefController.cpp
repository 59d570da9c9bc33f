#include "client/ui/device/LineRefController.h"

#include "client/model/Inputs.h"
#include "client/model/Outputs.h"

namespace {

const std::shared_ptr<PodProperty<bool>>* at(const std::vector<std::shared_ptr<PodProperty<bool>>>& list, std::size_t i)
{
    return i < list.size() && list[i] ? &list[i] : nullptr;
}

} // namespace

LineRefController::LineRefController(std::vector<Input*> inputs, std::vector<Output*> outputs)
    : m_inputs(std::move(inputs))
    , m_outputs(std::move(outputs))
{
    m_view.addListener(this);
    for (auto* input : m_inputs)
    {
        std::shared_ptr<PodProperty<bool>> property;
        if (auto* analogue = dynamic_cast<AnalogueInput*>(input))
            property = analogue->getLineInputRef();
        m_watches.emplace_back(property, [this, channel = m_inputRefs.size()] { showChannel(channel); });
        m_inputRefs.push_back(property);
        m_view.addChannel(input ? input->getName() : std::string());
    }
    for (auto* output : m_outputs)
    {
        auto property = output ? output->getLineOutputRef() : nullptr;
        m_watches.emplace_back(property, [this, channel = m_outputRefs.size()] { showChannel(channel); });
        m_outputRefs.push_back(property);
    }
    // Line outputs beyond the line inputs get channels of their own, so
    // every reference the device has can be seen and set.
    for (std::size_t i = m_inputs.size(); i < m_outputs.size(); ++i)
        m_view.addChannel(m_outputs[i] ? m_outputs[i]->getName() : std::string());
    // The page may be built after the device's values arrived.
    for (int i = 0; i < m_view.channelCount(); ++i)
        showChannel(static_cast<std::size_t>(i));
}

LineRefController::~LineRefController()
{
    m_view.removeListener(this);
}

void LineRefController::lineRefChanged(int channel, bool is18dBu)
{
    if (channel < 0)
        return;
    const auto i = static_cast<std::size_t>(channel);
    if (i < m_inputs.size())
        if (auto* analogue = dynamic_cast<AnalogueInput*>(m_inputs[i]))
            analogue->setLineInputRef(is18dBu);
    if (i < m_outputs.size() && m_outputs[i])
        m_outputs[i]->setLineOutputRef(is18dBu);
}

void LineRefController::showChannel(std::size_t i)
{
    // A channel with one side only shows that side: the other side does not
    // exist, so it cannot disagree.
    const auto* input = at(m_inputRefs, i);
    const auto* output = at(m_outputRefs, i);
    if (!input && !output)
        return;
    const bool in = (input ? *input : *output)->getValue();
    const bool out = (output ? *output : *input)->getValue();
    m_view.setChannelState(static_cast<int>(i), in, out);
}
