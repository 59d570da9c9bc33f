#pragma once

// The input page: one cell per analogue input, in two columns, and the line-level setup panel below them when
// the device has inputs with a line-level reference.

#include "client/ui/device/InputController.h"
#include "client/ui/device/InputSettingsView.h"
#include "client/ui/foundation/ViewController.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

class Input;
class LineRefController;
class Output;

class InputSettingsController : public ViewController
{
public:
    InputSettingsController(std::vector<std::shared_ptr<Input>> inputs, std::vector<std::shared_ptr<Output>> outputs);
    ~InputSettingsController() override;
    InputSettingsController(const InputSettingsController&) = delete;
    InputSettingsController& operator=(const InputSettingsController&) = delete;

    juce::Component* getView() override { return &m_view; }
    InputSettingsView& getSettingsView() { return m_view; }
    const std::vector<std::shared_ptr<InputController>>& getInputControllers() const { return m_controllers; }
    LineRefController* getLineRefController() const { return m_lineRef.get(); }

private:
    std::vector<std::shared_ptr<Input>> m_inputs;
    std::vector<std::shared_ptr<Output>> m_outputs;
    InputSettingsView m_view;
    std::vector<std::shared_ptr<InputController>> m_controllers;
    std::shared_ptr<LineRefController> m_lineRef;
};
