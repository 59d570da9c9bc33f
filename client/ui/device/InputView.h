#pragma once

// One cell of the input page: an analogue input's mode, its switches (a
// button per row of inputCellSwitches), a software gain knob, the
// line-level reference, nickname and meter. The view only reports the
// user's actions.

#include "client/base/Listenable.h"
#include "client/ui/device/GainKnob.h"
#include "client/ui/device/InputCellSwitches.h"
#include "client/ui/device/InputSettingsButton.h"
#include "client/ui/device/InputViewLayouts.h"
#include "client/ui/device/LineRefView.h"
#include "client/ui/widgets/Meter.h"
#include "client/ui/widgets/NicknameField.h"
#include "client/ui/widgets/RadioButton.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class InputView;

class InputViewListener
{
public:
    virtual ~InputViewListener() = default;
    virtual void switchChanged(InputCellSwitchId id, bool on) = 0;
    virtual void modeChanged(const std::string& mode) = 0;
    virtual void nicknameChanged(const std::string& text) = 0;
    virtual void gainChanged(int db) = 0;
    virtual void lineRefChanged(bool is18dBu) = 0;
};

class InputView : public juce::Component,
                  public Listenable<InputViewListener>,
                  public juce::Button::Listener,
                  public juce::Label::Listener,
                  public juce::Slider::Listener,
                  public RadioButtonListener,
                  public LineRefButtonListener
{
public:
    static constexpr int kNicknameMaxLength = 11;

    explicit InputView(unsigned inputNumber);
    ~InputView() override;

    void setInputName(const std::string& name);
    void setNickname(const std::string& nickname);
    void setMode(const std::string& mode);
    void setModes(const std::vector<std::string>& modes);
    void setLineRef(bool inputRef, bool outputRef);
    void setSwitch(InputCellSwitchId id, bool on)
    {
        getSwitchButton(id).setToggleState(on, juce::dontSendNotification);
    }
    // The controls the input has. One is shown only where it can do
    // something: a control that the mode rules disable in every mode the
    // input offers stays hidden.
    void showSwitch(InputCellSwitchId id) { offer(getSwitchButton(id)); }
    void showGain() { offer(m_gainKnob); }
    void setGain(int db);
    void setLevel(float db) { m_meter.raiseLevel(db); }
    void setLayout(std::shared_ptr<InputViewLayout> layout);
    void setInputCount(unsigned count);
    void setLineRefShown(bool shown);
    // The cell's own input has a line-level reference: only then does the
    // Line mode show the line-level button (the page marks every cell as
    // sharing the page with the line-level panel).
    void setLineRefInput(bool hasLineRef);
    // The cell's place on the page (from 0): its column and which outer
    // corners of the grid it rounds. The input's number until the page
    // places the cell.
    void setPagePosition(unsigned position);

    unsigned getInputNumber() const { return m_inputNumber; }
    unsigned getPagePosition() const { return m_pagePosition; }
    bool isRightColumn() const { return m_pagePosition % 2 == 1; }
    unsigned getInputCount() const { return m_inputCount; }
    bool isLineRefShown() const { return m_lineRefShown; }
    juce::Label& getNameLabel() { return m_nameLabel; }
    NicknameField& getNicknameField() { return m_nicknameField; }
    InputSettingsButton& getSwitchButton(InputCellSwitchId id) { return *m_switches[static_cast<std::size_t>(id)]; }
    RadioButton& getModeSelector() { return m_modeSelector; }
    std::size_t getModeCount() const { return m_modeCount; }
    Meter& getMeter() { return m_meter; }
    GainKnob& getGainKnob() { return m_gainKnob; }
    LineRefButton& getLineRefButton() { return m_lineRefButton; }

    void paint(juce::Graphics& g) override;
    void resized() override;
    void buttonClicked(juce::Button* button) override;
    void labelTextChanged(juce::Label* label) override;
    void editorShown(juce::Label* label, juce::TextEditor& editor) override;
    void sliderValueChanged(juce::Slider* slider) override;
    void radioButtonChanged(const juce::String& text) override;
    void lineRefButtonChanged(const std::string& text, LineRefButton* button) override;

private:
    void offer(juce::Component& control);
    bool isOffered(const juce::Component& control) const;
    // Shows and enables each control for the current mode.
    void applyModeRules();
    bool lineRules() const { return m_lineRefShown && m_lineRefInput; }
    bool enabledInMode(const InputCellSwitch& row, const std::string& mode) const;

    juce::Label m_nameLabel;
    NicknameField m_nicknameField;
    // One per row of inputCellSwitches, in id order.
    std::array<std::unique_ptr<InputSettingsButton>, kInputCellSwitchCount> m_switches;
    RadioButton m_modeSelector;
    Meter m_meter;
    GainKnob m_gainKnob;
    LineRefButton m_lineRefButton;
    unsigned m_inputNumber = 0;
    unsigned m_pagePosition = 0;
    unsigned m_inputCount = 0;
    bool m_lineRefShown = false;
    bool m_lineRefInput = false;
    std::size_t m_modeCount = 0;
    std::vector<std::string> m_modes;
    std::optional<std::string> m_mode; // none until the first mode is set
    std::vector<const juce::Component*> m_offered;
    std::shared_ptr<InputViewLayout> m_layout;
};
