#include "client/ui/device/LineRefController.h"

#include "client/Inputs.h"
#include "client/Outputs.h"

namespace {

bool valueOf(const std::shared_ptr<PodProperty<bool>>& property)
{
    return property && property->getValue();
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
        if (property)
            property->addListener(this);
        m_inputRefs.push_back(property);
        m_view.addChannel(input ? input->getName() : std::string());
    }
    for (auto* output : m_outputs)
    {
        auto property = output ? output->getLineOutputRef() : nullptr;
        if (property)
            property->addListener(this);
        m_outputRefs.push_back(property);
    }
}

LineRefController::~LineRefController()
{
    for (auto& property : m_inputRefs)
        if (property)
            property->removeListener(this);
    for (auto& property : m_outputRefs)
        if (property)
            property->removeListener(this);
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

void LineRefController::controlChanged(Control* control)
{
    auto position = [control](const std::vector<std::shared_ptr<PodProperty<bool>>>& list) -> std::ptrdiff_t {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].get() == control)
                return static_cast<std::ptrdiff_t>(i);
        return -1;
    };
    auto at = position(m_inputRefs);
    if (at < 0)
        at = position(m_outputRefs);
    if (at < 0)
        return;
    const auto i = static_cast<std::size_t>(at);
    // A channel without a partner on the other side keeps its display.
    if (i >= m_inputRefs.size() || i >= m_outputRefs.size() || !m_inputRefs[i] || !m_outputRefs[i])
        return;
    m_view.setChannelState(static_cast<int>(i), valueOf(m_inputRefs[i]), valueOf(m_outputRefs[i]));
}
