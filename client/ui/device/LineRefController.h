#pragma once

// Binds the line-level panel to the model: channel i pairs analogue input i
// (line-input-ref) with output i (line-output-ref); a choice sets both, and
// the panel shows what the device holds. Where one list is longer, its extra
// entries are channels of one side only.

#include "client/model/Control.h"
#include "client/ui/device/LineRefView.h"
#include "client/ui/foundation/ControlWatch.h"
#include "client/ui/foundation/ViewController.h"

#include <memory>
#include <vector>

class Input;
class Output;

class LineRefController : public ViewController, public LineRefViewListener
{
public:
    // `inputs`: analogue inputs with a line-input-ref property; `outputs`:
    // outputs with a line-output-ref property; both in element order.
    LineRefController(std::vector<Input*> inputs, std::vector<Output*> outputs);
    ~LineRefController() override;

    juce::Component* getView() override { return &m_view; }
    LineRefView& getLineRefView() { return m_view; }

    void lineRefChanged(int channel, bool is18dBu) override;

private:
    void showChannel(std::size_t channel);

    LineRefView m_view;
    std::vector<Input*> m_inputs;
    std::vector<Output*> m_outputs;
    std::vector<std::shared_ptr<PodProperty<bool>>> m_inputRefs;
    std::vector<std::shared_ptr<PodProperty<bool>>> m_outputRefs;
    std::vector<ControlWatch> m_watches;
};
