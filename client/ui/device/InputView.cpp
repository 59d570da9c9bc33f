/*
 * Runs one cell of the input page: it decides which controls show and respond in the current mode,
 * and turns the user's actions into listener calls. Setters bring state in, and the widget
 * callbacks near the end report out through call(). The switches, the gain knob and the line-level
 * button depend on applyModeRules(), which combines the offered controls, the mode list, the
 * current mode and two line-reference flags, so a setter that changes one of these runs it again.
 * Positions come from the layout object, asked in resized().
 */
#include "client/ui/device/InputView.h"

#include "client/ui/device/InputCellStyle.h"

#include <algorithm>
#include <cmath>
#include <optional>

using InputCellStyle::kCellOptionWidth;
using InputCellStyle::kHeader;
using InputCellStyle::kOutline;

// The switches, the knob and the line-level button are added hidden, and applyModeRules() decides
// later whether they show. The input number stands in as page position until setPagePosition() is
// called.
InputView::InputView(unsigned inputNumber)
    : m_modeSelector(kCellOptionWidth)
    , m_meter(-42.0f, 0.0f, -12.0f, true)
    , m_inputNumber(inputNumber)
    , m_pagePosition(inputNumber)
    , m_layout(std::make_shared<QuindelInputLayout>())
{
    setFocusContainerType(juce::Component::FocusContainerType::focusContainer);

    m_nameLabel.setFont(juce::Font(13.0f));
    m_nameLabel.setJustificationType(juce::Justification::centred);
    // One click opens the editor, and losing the focus keeps what was typed.
    m_nicknameField.setEditable(true, false, false);
    m_nicknameField.setFont(juce::Font(13.0f));
    m_nicknameField.setJustificationType(juce::Justification::centred);
    m_nicknameField.addListener(this);

    m_modeSelector.setTitle("Input mode");
    m_modeSelector.setUpperCase(true);
    m_modeSelector.addListener(this);

    m_meter.setClipSize(7);

    m_gainKnob.setRange(0.0, 63.0, 1.0);
    m_gainKnob.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
    m_gainKnob.setSliderSnapsToMousePosition(false);
    m_gainKnob.addListener(this);
    m_gainKnob.updateValueLabel();

    m_lineRefButton.setOptions({"24 dBu", "18 dBu"});
    m_lineRefButton.setSelectedText("24 dBu");
    m_lineRefButton.addListener(this);

    // The buttons must exist before addSwitches() runs, since getSwitchButton() dereferences a
    // slot that is null until filled here.
    for (const auto& row : inputCellSwitches())
    {
        auto& button = m_switches[static_cast<std::size_t>(row.id)];
        button = std::make_unique<InputSettingsButton>(row.text);
        button->addListener(this);
    }

    // The child order is the order in which the layouts are asked.
    const auto addSwitches = [this](bool afterLevelControls) {
        for (const auto& row : inputCellSwitches())
            if (row.afterLevelControls == afterLevelControls)
                addChildComponent(getSwitchButton(row.id));
    };
    addAndMakeVisible(m_nameLabel);
    addSwitches(false);
    addAndMakeVisible(m_nicknameField);
    addAndMakeVisible(m_modeSelector);
    addAndMakeVisible(m_meter);
    addChildComponent(m_gainKnob);
    addChildComponent(m_lineRefButton);
    addSwitches(true);
}

// The widgets are members and still exist while this body runs, so the cell can leave their
// listener lists first.
InputView::~InputView()
{
    m_nicknameField.removeListener(this);
    m_modeSelector.removeListener(this);
    m_gainKnob.removeListener(this);
    m_lineRefButton.removeListener(this);
    for (const auto& button : m_switches)
        button->removeListener(this);
}

// The tooltips contain the name, so a rename has to rebuild them; a row with a null tooltip is
// skipped.
void InputView::setInputName(const std::string& name)
{
    const auto text = juce::String::fromUTF8(name.c_str());
    m_nameLabel.setText(text, juce::dontSendNotification);
    setTitle(text);
    for (const auto& row : inputCellSwitches())
        if (row.tooltip != nullptr)
            getSwitchButton(row.id).setTooltip(row.tooltip + text);
    m_modeSelector.setTooltip("Switch the mode for " + text);
}

void InputView::setNickname(const std::string& nickname)
{
    m_nicknameField.setText(juce::String::fromUTF8(nickname.c_str()), juce::dontSendNotification);
}

void InputView::setModes(const std::vector<std::string>& modes)
{
    // The count is stored before resized() because the Velk and Moravel layouts size the selector
    // by it. m_mode is left alone, so the rules use the mode set earlier until setMode() is
    // called.
    m_modes = modes;
    m_modeCount = modes.size();
    juce::StringArray texts;
    for (const auto& mode : modes)
        texts.add(juce::String::fromUTF8(mode.c_str()));
    m_modeSelector.setOptions(texts, {});
    // A single mode is nothing to choose.
    m_modeSelector.setVisible(modes.size() >= 2);
    applyModeRules();
    resized();
}

void InputView::setMode(const std::string& mode)
{
    // Selecting without notification keeps a mode set from outside from being reported back as the
    // user's choice.
    m_modeSelector.setSelected(juce::String::fromUTF8(mode.c_str()), juce::dontSendNotification);
    m_mode = mode;
    applyModeRules();
}

void InputView::offer(juce::Component& control)
{
    if (!isOffered(control))
        m_offered.push_back(&control);
    // The rules run before resized() because the Moravel layout gives room in its row to visible
    // controls only.
    applyModeRules();
    resized();
}

bool InputView::isOffered(const juce::Component& control) const
{
    return std::find(m_offered.begin(), m_offered.end(), &control) != m_offered.end();
}

bool InputView::enabledInMode(const InputCellSwitch& row, const std::string& mode) const
{
    switch (row.rule)
    {
    case InputSwitchModeRule::MicOnly:
        return mode == "Mic";
    case InputSwitchModeRule::NotLinePastThePreamp:
        // With line-level references, Line bypasses the preamp and its gain.
        return !lineRules() || mode != "Line";
    case InputSwitchModeRule::Always:
        break;
    }
    return true;
}

void InputView::applyModeRules()
{
    for (const auto& row : inputCellSwitches())
    {
        auto& button = getSwitchButton(row.id);
        // With the modes Line and Inst a MicOnly switch is useful in neither and stays hidden;
        // with Mic and Line it shows but is disabled in Line. An empty mode list hides no offered
        // switch.
        const bool useful = m_modes.empty() || std::any_of(m_modes.begin(), m_modes.end(),
                                                           [&](const auto& mode) { return enabledInMode(row, mode); });
        button.setVisible(isOffered(button) && useful);
        button.setEnabled(!m_mode || enabledInMode(row, *m_mode));
    }
    const bool line = m_mode && *m_mode == "Line";
    // With a mode list, choosing Line replaces the knob with the line-level button, and Mic or
    // Inst brings an offered knob back.
    if (lineRules())
    {
        const bool gainMode = !m_mode || *m_mode == "Mic" || *m_mode == "Inst";
        m_gainKnob.setVisible(isOffered(m_gainKnob) && gainMode);
        m_lineRefButton.setVisible(line || m_modes.empty());
    }
    else
    {
        m_gainKnob.setVisible(isOffered(m_gainKnob));
        m_lineRefButton.setVisible(false);
    }
}

void InputView::setLineRefShown(bool shown)
{
    if (shown == m_lineRefShown)
        return;
    m_lineRefShown = shown;
    applyModeRules();
    // The bottom corners that paint() draws depend on this flag.
    repaint();
}

void InputView::setLineRefInput(bool hasLineRef)
{
    if (hasLineRef == m_lineRefInput)
        return;
    m_lineRefInput = hasLineRef;
    applyModeRules();
}

void InputView::setPagePosition(unsigned position)
{
    if (position == m_pagePosition)
        return;
    m_pagePosition = position;
    resized();
}

void InputView::setLineRef(bool inputRef, bool outputRef)
{
    // "Mixed" matches none of the button's options, so no segment is highlighted when the
    // references differ.
    m_lineRefButton.setSelectedText(inputRef == outputRef ? (inputRef ? "18 dBu" : "24 dBu") : "Mixed");
    m_lineRefButton.repaint();
}

void InputView::setGain(int db)
{
    m_gainKnob.setValueFromModel(db);
}

void InputView::setLayout(std::shared_ptr<InputViewLayout> layout)
{
    m_layout = std::move(layout);
    resized();
}

void InputView::setInputCount(unsigned count)
{
    if (count == m_inputCount)
        return;
    m_inputCount = count;
    repaint();
}

void InputView::resized()
{
    if (m_layout)
        for (auto* child : getChildren())
            child->setBounds(m_layout->getBoundsFor(*child, *this));
    repaint();
}

void InputView::paint(juce::Graphics& g)
{
    const unsigned n = m_pagePosition, count = m_inputCount;
    const bool rightColumn = isRightColumn();
    const float width = float(getWidth()), height = float(getHeight());
    // Half-pixel offsets put the one-pixel outline on whole pixels. An edge shared with a cell to
    // the left or above is pushed out to -0.5, so it is not drawn twice: at width 300 a left cell
    // spans 0.5 to 299.5, a right one -0.5 to 299.5.
    const float x = rightColumn ? -0.5f : 0.5f;
    const float y = n > 1 ? -0.5f : 0.5f;
    const float w = rightColumn ? width : width - 1.0f;
    const float h = n > 1 ? height : height - 1.0f;
    const bool topLeft = n == 0, topRight = n == 1;
    // The count checks keep the unsigned subtraction from wrapping. With 8 inputs, positions 6 and
    // 7 round the bottom corners, unless the line-level panel is shown.
    const bool bottomLeft = !m_lineRefShown && count >= 2 && n == count - 2;
    const bool bottomRight = !m_lineRefShown && count >= 1 && n == count - 1;
    juce::Path body;
    body.addRoundedRectangle(x, y, w, h, 2.0f, 2.0f, topLeft, topRight, bottomLeft, bottomRight);
    g.setColour(juce::Colours::black);
    g.fillPath(body);
    juce::Path header;
    header.addRoundedRectangle(0.0f, 0.0f, width, 24.0f, 2.0f, 2.0f, topLeft, topRight, false, false);
    g.setColour(kHeader);
    g.fillPath(header);
    g.setColour(kOutline);
    g.strokePath(body, juce::PathStrokeType(1.0f));
    g.drawLine(0.0f, 23.5f, width, 23.5f, 1.0f);
}

void InputView::buttonClicked(juce::Button* button)
{
    for (const auto& row : inputCellSwitches())
        if (button == &getSwitchButton(row.id))
            call(&InputViewListener::switchChanged, row.id, button->getToggleState());
}

void InputView::radioButtonChanged(const juce::String& text)
{
    call(&InputViewListener::modeChanged, text.toStdString());
}

void InputView::labelTextChanged(juce::Label* label)
{
    if (label == &m_nicknameField)
        call(&InputViewListener::nicknameChanged, m_nicknameField.getText().toStdString());
}

// The label creates a new editor for each edit, so the length limit is applied each time one
// opens.
void InputView::editorShown(juce::Label* label, juce::TextEditor& editor)
{
    if (label == &m_nicknameField)
        NicknameField::limitEditor(editor, kNicknameMaxLength);
}

// A drag to 5 ends with the knob at 0 and gainChanged(0), while 8 passes unchanged. The snap sends
// no notification, so the gain is not reported twice, and the value label is refreshed after it.
void InputView::sliderValueChanged(juce::Slider* slider)
{
    if (slider != &m_gainKnob)
        return;
    int value = static_cast<int>(m_gainKnob.getValue());
    if (value < 8)
    {
        // 1 to 7 dB do not exist: the knob snaps back to 0.
        m_gainKnob.setValue(0.0, juce::dontSendNotification);
        value = 0;
    }
    m_gainKnob.updateValueLabel();
    call(&InputViewListener::gainChanged, value);
}

// Shows the choice at once instead of waiting for setLineRef().
void InputView::lineRefButtonChanged(const std::string& text, LineRefButton* button)
{
    button->setSelectedText(text);
    button->repaint();
    call(&InputViewListener::lineRefChanged, text == "18 dBu");
}
