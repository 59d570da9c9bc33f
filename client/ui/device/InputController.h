#pragma once

// Binds one input cell to its analogue input and, for a line input, to the
// output with the same line-level position.

#include "client/model/Control.h"
#include "client/ui/device/InputCellSwitches.h"
#include "client/ui/device/InputView.h"
#include "client/ui/foundation/ControlWatch.h"
#include "client/ui/foundation/ViewController.h"

#include <functional>
#include <memory>
#include <vector>

class AnalogueInput;
class Input;
class Output;

class InputController : public ViewController, public InputViewListener
{
public:
    InputController(AnalogueInput& input, Output* pairedOutput);
    ~InputController() override;
    InputController(const InputController&) = delete;
    InputController& operator=(const InputController&) = delete;

    juce::Component* getView() override { return &m_view; }
    InputView& getInputView() { return m_view; }
    AnalogueInput* getInput() const { return &m_input; }
    Output* getPairedOutput() const { return m_pairedOutput; }

    void switchChanged(InputCellSwitchId id, bool on) override;
    void modeChanged(const std::string& mode) override;
    void nicknameChanged(const std::string& text) override;
    void gainChanged(int db) override;
    void lineRefChanged(bool is18dBu) override;

    // The input of a cell on the input page: every analogue input; none for
    // the others.
    static AnalogueInput* inputPageInput(Input& input);
    // Whether a cell of the input takes the Velk layout (the column of
    // setting buttons, the gain knob and the line-level button) rather
    // than the Moravel one (mode, ZEPHRA and PAD in a row).
    static bool usesButtonColumn(const AnalogueInput& input);

private:
    void watch(const std::shared_ptr<Control>& control, std::function<void()> onChange);
    void showSwitch(const InputCellSwitch& row);
    void showLineRef();

    InputView m_view;
    AnalogueInput& m_input;
    Output* m_pairedOutput = nullptr;
    std::array<std::shared_ptr<BoolProperty>, kInputCellSwitchCount> m_switches;
    std::shared_ptr<BoolProperty> m_lineInputRef, m_lineOutputRef;
    std::shared_ptr<StringProperty> m_mode, m_nickname;
    std::shared_ptr<FloatProperty> m_meter;
    std::shared_ptr<IntProperty> m_gain;
    std::vector<ControlWatch> m_watches;
};
