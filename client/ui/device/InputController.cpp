#include "client/ui/device/InputController.h"

#include "client/model/Inputs.h"
#include "client/model/Outputs.h"

#include <algorithm>

AnalogueInput* InputController::inputPageInput(Input& input)
{
    // Every analogue input has a cell, also one with a single mode and a
    // gain: each input of the device can be named, watched and set there.
    return dynamic_cast<AnalogueInput*>(&input);
}

bool InputController::usesButtonColumn(const AnalogueInput& input)
{
    // The Moravel cell has room for the mode, ZEPHRA and PAD only; an input
    // with a gain, a line-level reference or any of the column's buttons
    // takes the Velk cell, which places them all.
    const auto& rows = inputCellSwitches();
    return input.getGain() || input.getLineInputRef() || std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
               return row.inButtonColumn && row.property(input) != nullptr;
           });
}

InputController::InputController(AnalogueInput& input, Output* pairedOutput)
    : m_view(static_cast<unsigned>(input.getNumber()))
    , m_input(input)
    , m_pairedOutput(pairedOutput)
{
    m_view.setLayout(std::make_shared<MoravelInputLayout>());
    m_view.addListener(this);
    m_view.setInputName(m_input.getName());

    if (!m_input.getModes().empty())
    {
        m_view.setModes(m_input.getModes());
        m_view.setMode(m_input.getModes().front());
        m_mode = m_input.getMode();
        watch(m_mode, [this] { m_view.setMode(m_mode->getValue()); });
    }
    for (const auto& row : inputCellSwitches())
        showSwitch(row);
    if (usesButtonColumn(m_input))
        m_view.setLayout(std::make_shared<VelkInputLayout>());
    if ((m_gain = m_input.getGain()))
    {
        watch(m_gain, [this] { m_view.setGain(m_gain->getValue()); });
        m_view.showGain();
        m_view.setGain(m_gain->getValue());
    }
    if ((m_lineInputRef = m_input.getLineInputRef()))
    {
        watch(m_lineInputRef, [this] { showLineRef(); });
        if (m_pairedOutput && (m_lineOutputRef = m_pairedOutput->getLineOutputRef()))
            watch(m_lineOutputRef, [this] { showLineRef(); });
        m_view.setLineRefShown(true);
        m_view.setLineRefInput(true);
        showLineRef();
    }
    // The mode the device holds, when its value has arrived before the
    // page was built.
    if (m_mode && !m_mode->getValue().empty())
        m_view.setMode(m_mode->getValue());
    m_nickname = m_input.getNickname();
    watch(m_nickname, [this] { m_view.setNickname(m_input.getNicknameValue()); });
    m_meter = m_input.getMeter();
    watch(m_meter, [this] { m_view.setLevel(m_meter->getValue()); });
}

InputController::~InputController()
{
    m_view.removeListener(this);
}

void InputController::watch(const std::shared_ptr<Control>& control, std::function<void()> onChange)
{
    if (control)
        m_watches.emplace_back(control, std::move(onChange));
}

void InputController::showSwitch(const InputCellSwitch& row)
{
    auto& held = m_switches[static_cast<std::size_t>(row.id)];
    if (!(held = row.property(m_input)))
        return;
    const InputCellSwitchId id = row.id;
    watch(held, [this, id, &held] { m_view.setSwitch(id, held->getValue()); });
    m_view.showSwitch(id);
    // The button starts from the current value rather than waiting for the
    // first change report.
    m_view.setSwitch(id, held->getValue());
}

void InputController::showLineRef()
{
    // Without a paired output the cell shows the input's reference alone.
    const bool input = m_lineInputRef && m_lineInputRef->getValue();
    const bool output = m_lineOutputRef ? m_lineOutputRef->getValue() : input;
    m_view.setLineRef(input, output);
}

void InputController::switchChanged(InputCellSwitchId id, bool on)
{
    inputCellSwitch(id).set(m_input, on);
}

void InputController::modeChanged(const std::string& mode)
{
    m_input.setMode(mode);
}

void InputController::nicknameChanged(const std::string& text)
{
    m_input.setNickname(text);
}

void InputController::gainChanged(int db)
{
    m_input.setGain(db);
}

void InputController::lineRefChanged(bool is18dBu)
{
    m_input.setLineInputRef(is18dBu);
    if (m_pairedOutput)
        m_pairedOutput->setLineOutputRef(is18dBu);
}
