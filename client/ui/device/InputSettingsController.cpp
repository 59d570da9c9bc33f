/*
 * Builds the input page from the device's inputs and outputs. It first collects those with a
 * line-level reference, then makes a cell controller for each analogue input, paired with an
 * output where one matches, and finally adds the line-level panel if there are line inputs. The
 * raw pointers handed out stay valid because m_inputs and m_outputs share ownership.
 */
#include "client/ui/device/InputSettingsController.h"

#include "client/model/Inputs.h"
#include "client/model/Outputs.h"
#include "client/ui/device/LineRefController.h"

#include <algorithm>

InputSettingsController::InputSettingsController(std::vector<std::shared_ptr<Input>> inputs,
                                                 std::vector<std::shared_ptr<Output>> outputs)
    : m_inputs(std::move(inputs))
    , m_outputs(std::move(outputs))
{
    std::vector<Input*> lineInputs;
    std::vector<Output*> lineOutputs;
    for (const auto& input : m_inputs)
        if (const auto* analogue = dynamic_cast<const AnalogueInput*>(input.get());
            analogue && analogue->getLineInputRef())
            lineInputs.push_back(input.get());
    for (const auto& output : m_outputs)
        if (output && output->getLineOutputRef())
            lineOutputs.push_back(output.get());

    for (const auto& input : m_inputs)
    {
        AnalogueInput* const shown = input ? InputController::inputPageInput(*input) : nullptr;
        if (shown == nullptr)
            continue;
        Output* paired = nullptr;
        const auto position = std::find(lineInputs.begin(), lineInputs.end(), input.get());
        if (position != lineInputs.end())
        {
            // Pairing goes by position among the line-level ones, not by channel number: the
            // second line input gets the second line output, or none if there is just one.
            const auto index = static_cast<std::size_t>(position - lineInputs.begin());
            if (index < lineOutputs.size())
                paired = lineOutputs[index];
        }
        auto controller = std::make_shared<InputController>(*shown, paired);
        m_controllers.push_back(controller);
        m_view.addInputView(*controller->getView());
    }
    if (!lineInputs.empty())
    {
        m_lineRef = std::make_shared<LineRefController>(lineInputs, lineOutputs);
        // Adding the panel last lays the page out again, which tells every cell that the panel is
        // shown.
        m_view.setLineLevelPanel(m_lineRef->getView());
    }
}

InputSettingsController::~InputSettingsController()
{
    // This lays out the cells again through the view's raw pointers, so it must run before the
    // controllers that own them are cleared.
    m_view.setLineLevelPanel(nullptr);
    m_lineRef.reset();
    m_controllers.clear();
}
