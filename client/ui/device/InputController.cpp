#include "client/ui/device/InputController.h"

#include "client/model/Inputs.h"
#include "client/model/Outputs.h"

bool InputController::isShownOnInputPage(const Input& input)
{
    // Every analogue input has a cell, also one with a single mode and a
    // gain: each input of the device can be named, watched and set there.
    return dynamic_cast<const AnalogueInput*>(&input) != nullptr;
}

bool InputController::usesButtonColumn(const AnalogueInput& input)
{
    // The Moravel cell has room for the mode, ZEPHRA and PAD only; an input
    // with a gain, a line-level reference or any of the column's buttons
    // takes the Velk cell, which places them all.
    return input.getGain() || input.getLineInputRef() || input.getPhantom() || input.getPhase() || input.getHpf() ||
           input.getStereoLink();
}

InputController::InputController(Input* input, Output* pairedOutput)
    : m_view(static_cast<unsigned>(input->getNumber()))
    , m_input(input)
    , m_pairedOutput(pairedOutput)
{
    m_view.setLayout(std::make_shared<MoravelInputLayout>());
    m_view.addListener(this);
    m_view.setInputName(m_input->getName());

    if (auto* zephra = dynamic_cast<ZephraInput*>(m_input))
    {
        m_view.showZephra();
        m_zephra = zephra->getZephra();
        watch(m_zephra, [this] { m_view.setZephra(m_zephra->getValue()); });
        // The button starts from the current value rather than waiting for
        // the first change report.
        if (m_zephra)
            m_view.setZephra(m_zephra->getValue());
    }
    if (auto* analogue = dynamic_cast<AnalogueInput*>(m_input))
    {
        if (!analogue->getModes().empty())
        {
            m_view.setModes(analogue->getModes());
            m_view.setMode(analogue->getModes().front());
            m_mode = analogue->getMode();
            watch(m_mode, [this] { m_view.setMode(m_mode->getValue()); });
        }
        const auto flag = [this](const std::shared_ptr<BoolProperty>& property, std::shared_ptr<BoolProperty>& held,
                                 void (InputView::*show)(), void (InputView::*set)(bool)) {
            if (!property)
                return;
            held = property;
            watch(held, [this, &held, set] { (m_view.*set)(held->getValue()); });
            (m_view.*show)();
            (m_view.*set)(held->getValue());
        };
        flag(analogue->getPhantom(), m_phantom, &InputView::showPhantom, &InputView::setPhantom);
        flag(analogue->getPhase(), m_phase, &InputView::showPhase, &InputView::setPhase);
        flag(analogue->getHpf(), m_hpf, &InputView::showHpf, &InputView::setHpf);
        if (usesButtonColumn(*analogue))
            m_view.setLayout(std::make_shared<VelkInputLayout>());
        if ((m_gain = analogue->getGain()))
        {
            watch(m_gain, [this] { m_view.setGain(m_gain->getValue()); });
            m_view.showGain();
            m_view.setGain(m_gain->getValue());
        }
        if ((m_lineInputRef = analogue->getLineInputRef()))
        {
            watch(m_lineInputRef, [this] { showLineRef(); });
            if (m_pairedOutput && (m_lineOutputRef = m_pairedOutput->getLineOutputRef()))
                watch(m_lineOutputRef, [this] { showLineRef(); });
            m_view.setLineRefShown(true);
            m_view.setLineRefInput(true);
            showLineRef();
        }
        flag(analogue->getStereoLink(), m_stereoLink, &InputView::showStereoLink, &InputView::setStereoLink);
        flag(analogue->getPad(), m_pad, &InputView::showPad, &InputView::setPad);
        // The mode the device holds, when its value has arrived before the
        // page was built.
        if (m_mode && !m_mode->getValue().empty())
            m_view.setMode(m_mode->getValue());
    }
    m_nickname = m_input->getNickname();
    watch(m_nickname, [this] { m_view.setNickname(m_input->getNicknameValue()); });
    m_meter = m_input->getMeter();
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

void InputController::showLineRef()
{
    // Without a paired output the cell shows the input's reference alone.
    const bool input = m_lineInputRef && m_lineInputRef->getValue();
    const bool output = m_lineOutputRef ? m_lineOutputRef->getValue() : input;
    m_view.setLineRef(input, output);
}

void InputController::zephraChanged(bool on)
{
    if (auto* zephra = dynamic_cast<ZephraInput*>(m_input))
        zephra->setZephra(on);
}

void InputController::modeChanged(const std::string& mode)
{
    if (auto* analogue = dynamic_cast<AnalogueInput*>(m_input))
        analogue->setMode(mode);
}

void InputController::nicknameChanged(const std::string& text)
{
    m_input->setNickname(text);
}

void InputController::phantomChanged(bool on)
{
    if (auto* analogue = dynamic_cast<AnalogueInput*>(m_input))
        analogue->setPhantom(on);
}

void InputController::phaseChanged(bool on)
{
    if (auto* analogue = dynamic_cast<AnalogueInput*>(m_input))
        analogue->setPhase(on);
}

void InputController::hpfChanged(bool on)
{
    if (auto* analogue = dynamic_cast<AnalogueInput*>(m_input))
        analogue->setHpf(on);
}

void InputController::gainChanged(int db)
{
    if (auto* analogue = dynamic_cast<AnalogueInput*>(m_input))
        analogue->setGain(db);
}

void InputController::lineRefChanged(bool is18dBu)
{
    if (auto* analogue = dynamic_cast<AnalogueInput*>(m_input))
        analogue->setLineInputRef(is18dBu);
    if (m_pairedOutput)
        m_pairedOutput->setLineOutputRef(is18dBu);
}

void InputController::stereoLinkChanged(bool on)
{
    if (auto* analogue = dynamic_cast<AnalogueInput*>(m_input))
        analogue->setStereoLink(on);
}

void InputController::padChanged(bool on)
{
    if (auto* analogue = dynamic_cast<AnalogueInput*>(m_input))
        analogue->setPad(on);
}
