#pragma once

// Binds one input cell to its AnalogueInput (or ZephraInput) and, for a
// line input, to the output with the same line-level position.

#include "client/model/Control.h"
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
    InputController(Input* input, Output* pairedOutput);
    ~InputController() override;
    InputController(const InputController&) = delete;
    InputController& operator=(const InputController&) = delete;

    juce::Component* getView() override { return &m_view; }
    InputView& getInputView() { return m_view; }
    Input* getInput() const { return m_input; }
    Output* getPairedOutput() const { return m_pairedOutput; }

    void zephraChanged(bool on) override;
    void modeChanged(const std::string& mode) override;
    void nicknameChanged(const std::string& text) override;
    void phantomChanged(bool on) override;
    void phaseChanged(bool on) override;
    void hpfChanged(bool on) override;
    void gainChanged(int db) override;
    void lineRefChanged(bool is18dBu) override;
    void stereoLinkChanged(bool on) override;
    void padChanged(bool on) override;

    // Whether an input gets a cell on the input page.
    static bool isShownOnInputPage(const Input& input);
    // Whether a cell of the input takes the Velk layout (the column of
    // setting buttons, the gain knob and the line-level button) rather
    // than the Moravel one (mode, ZEPHRA and PAD in a row).
    static bool usesButtonColumn(const AnalogueInput& input);

private:
    void watch(const std::shared_ptr<Control>& control, std::function<void()> onChange);
    void showLineRef();

    InputView m_view;
    Input* m_input = nullptr;
    Output* m_pairedOutput = nullptr;
    std::shared_ptr<BoolProperty> m_zephra, m_phantom, m_phase, m_hpf, m_stereoLink, m_pad, m_lineInputRef,
        m_lineOutputRef;
    std::shared_ptr<StringProperty> m_mode, m_nickname;
    std::shared_ptr<FloatProperty> m_meter;
    std::shared_ptr<IntProperty> m_gain;
    std::vector<ControlWatch> m_watches;
};
