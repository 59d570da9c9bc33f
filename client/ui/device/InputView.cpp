#include "client/ui/device/InputView.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

const juce::Colour kLight{0xffd8d8d8};
const juce::Colour kOrange{0xfff7941d};
const juce::Colour kOffFill{0xff575757};
const juce::Colour kOutline{0xff676767};
const juce::Colour kHeader{0xff333333};
constexpr int kCellOptionWidth = 58;

} // namespace

GainKnob::GainKnob() : SmartFader(juce::Slider::RotaryVerticalDrag, false)
{
    m_valueLabel.setEditable(false, false, false);
    m_valueLabel.setInterceptsMouseClicks(false, false);
    m_valueLabel.setFont(juce::Font(10.0f));
    m_valueLabel.setJustificationType(juce::Justification::centredBottom);
    addAndMakeVisible(m_valueLabel);
}

int GainKnob::shownValue() const
{
    const int value = static_cast<int>(getValue());
    return value < 8 ? 0 : value;
}

void GainKnob::updateValueLabel()
{
    m_valueLabel.setText(juce::String(shownValue()) + " dB", juce::dontSendNotification);
}

void GainKnob::setValueFromModel(double value)
{
    SmartFader::setValueFromModel(value);
    updateValueLabel();
}

void GainKnob::resized()
{
    SmartFader::resized();
    m_valueLabel.setBounds(getLocalBounds());
}

void GainKnob::paint(juce::Graphics& g)
{
    const float width = float(getWidth()), height = float(getHeight());
    const float cx = width / 2.0f, cy = height / 2.0f;
    const float start = -juce::MathConstants<float>::pi * 0.75f;
    const float sweep = juce::MathConstants<float>::pi * 1.5f;
    juce::Path track;
    track.addCentredArc(cx, cy, width / 2.0f - 1.0f, height / 2.0f - 1.0f, 0.0f, start, start + sweep, true);
    g.setColour(kLight);
    g.strokePath(track, juce::PathStrokeType(2.0f));
    const double range = getMaximum() - getMinimum();
    const float f = range > 0.0 ? float((shownValue() - getMinimum()) / range) : 0.0f;
    if (f > 0.0f)
    {
        juce::Path value;
        value.addCentredArc(cx, cy, (width - 7.0f) / 2.0f, (height - 7.0f) / 2.0f, 0.0f, start, start + f * sweep,
                            true);
        g.setColour(kOrange);
        g.strokePath(value, juce::PathStrokeType(7.0f));
    }
}

InputSettingsButton::InputSettingsButton(const juce::String& text) : juce::ToggleButton(text), m_keys(*this)
{
    setClickingTogglesState(true);
}

void InputSettingsButton::paintButton(juce::Graphics& g, bool, bool)
{
    const auto bounds = getLocalBounds().toFloat();
    g.setColour(kLight);
    g.fillRoundedRectangle(bounds, 2.0f);
    const bool on = getToggleState();
    g.setColour(on ? kOrange : kOffFill);
    g.fillRoundedRectangle(bounds.reduced(1.0f), 2.0f);
    g.setColour(on ? juce::Colours::black : kLight);
    g.setFont(juce::Font(11.0f));
    g.drawFittedText(getButtonText(), getLocalBounds(), juce::Justification::centred, 1);
    if (!isEnabled())
    {
        g.setColour(juce::Colours::black.withAlpha(static_cast<juce::uint8>(0x4c)));
        g.fillRoundedRectangle(bounds, 2.0f);
    }
}

InputView::InputView(unsigned inputNumber)
    : m_zephraButton(std::make_shared<InputSettingsButton>("ZEPHRA"))
    , m_phantomButton(std::make_shared<InputSettingsButton>("+48 V"))
    , m_phaseButton(std::make_shared<InputSettingsButton>("Phase"))
    , m_hpfButton(std::make_shared<InputSettingsButton>("HPF"))
    , m_linkButton(std::make_shared<InputSettingsButton>("Link"))
    , m_padButton(std::make_shared<InputSettingsButton>("PAD"))
    , m_modeSelector(kCellOptionWidth)
    , m_meter(-42.0f, 0.0f, -12.0f, true)
    , m_gainKnob(std::make_shared<GainKnob>())
    , m_lineRefButton(std::make_shared<LineRefButton>())
    , m_inputNumber(inputNumber)
    , m_pagePosition(inputNumber)
    , m_layout(std::make_shared<QuindelInputLayout>())
{
    setFocusContainerType(juce::Component::FocusContainerType::focusContainer);

    m_nameLabel.setFont(juce::Font(13.0f));
    m_nameLabel.setJustificationType(juce::Justification::centred);
    m_nicknameField.setEditable(true, false, false);
    m_nicknameField.setFont(juce::Font(13.0f));
    m_nicknameField.setJustificationType(juce::Justification::centred);
    m_nicknameField.addListener(this);

    m_modeSelector.setTitle("Input mode");
    m_modeSelector.setUpperCase(true);
    m_modeSelector.addListener(this);

    m_meter.setClipSize(7);

    m_gainKnob->setRange(0.0, 63.0, 1.0);
    m_gainKnob->setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
    m_gainKnob->setSliderSnapsToMousePosition(false);
    m_gainKnob->addListener(this);
    m_gainKnob->updateValueLabel();

    m_lineRefButton->setOptions({"24 dBu", "18 dBu"});
    m_lineRefButton->setSelectedText("24 dBu");
    m_lineRefButton->addListener(this);

    for (auto* button : {m_zephraButton.get(), m_phantomButton.get(), m_phaseButton.get(), m_hpfButton.get(),
                         m_linkButton.get(), m_padButton.get()})
        button->addListener(this);

    // The child order is the order in which the layouts are asked.
    addAndMakeVisible(m_nameLabel);
    addChildComponent(*m_zephraButton);
    addChildComponent(*m_phantomButton);
    addChildComponent(*m_phaseButton);
    addChildComponent(*m_hpfButton);
    addAndMakeVisible(m_nicknameField);
    addAndMakeVisible(m_modeSelector);
    addAndMakeVisible(m_meter);
    addChildComponent(*m_gainKnob);
    addChildComponent(*m_lineRefButton);
    addChildComponent(*m_linkButton);
    addChildComponent(*m_padButton);
}

InputView::~InputView()
{
    m_nicknameField.removeListener(this);
    m_modeSelector.removeListener(this);
    m_gainKnob->removeListener(this);
    m_lineRefButton->removeListener(this);
    for (auto* button : {m_zephraButton.get(), m_phantomButton.get(), m_phaseButton.get(), m_hpfButton.get(),
                         m_linkButton.get(), m_padButton.get()})
        button->removeListener(this);
}

void InputView::setInputName(const std::string& name)
{
    const auto text = juce::String::fromUTF8(name.c_str());
    m_nameLabel.setText(text, juce::dontSendNotification);
    setTitle(text);
    m_zephraButton->setTooltip("Turn on ZEPHRA mode for " + text);
    m_modeSelector.setTooltip("Switch the mode for " + text);
}

void InputView::setNickname(const std::string& nickname)
{
    m_nicknameField.setText(juce::String::fromUTF8(nickname.c_str()), juce::dontSendNotification);
}

void InputView::setModes(const std::vector<std::string>& modes)
{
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
    m_modeSelector.setSelected(juce::String::fromUTF8(mode.c_str()), juce::dontSendNotification);
    m_mode = mode;
    applyModeRules();
}

void InputView::offer(juce::Component& control)
{
    if (!isOffered(control))
        m_offered.push_back(&control);
    applyModeRules();
    resized();
}

bool InputView::isOffered(const juce::Component& control) const
{
    return std::find(m_offered.begin(), m_offered.end(), &control) != m_offered.end();
}

bool InputView::enabledInMode(const juce::Component& control, const std::string& mode) const
{
    if (&control == m_phantomButton.get())
        return mode == "Mic";
    // With line-level references, Line bypasses the preamp and its gain.
    if (lineRules() && (&control == m_phaseButton.get() || &control == m_hpfButton.get() ||
                        &control == m_zephraButton.get() || &control == m_linkButton.get()))
        return mode != "Line";
    return true;
}

void InputView::applyModeRules()
{
    for (auto* button : {m_zephraButton.get(), m_phantomButton.get(), m_phaseButton.get(), m_hpfButton.get(),
                         m_linkButton.get(), m_padButton.get()})
    {
        const bool useful = m_modes.empty() || std::any_of(m_modes.begin(), m_modes.end(), [&](const auto& mode) {
                                return enabledInMode(*button, mode);
                            });
        button->setVisible(isOffered(*button) && useful);
        button->setEnabled(!m_mode || enabledInMode(*button, *m_mode));
    }
    const bool line = m_mode && *m_mode == "Line";
    if (lineRules())
    {
        const bool gainMode = !m_mode || *m_mode == "Mic" || *m_mode == "Inst";
        m_gainKnob->setVisible(isOffered(*m_gainKnob) && gainMode);
        m_lineRefButton->setVisible(line || m_modes.empty());
    }
    else
    {
        m_gainKnob->setVisible(isOffered(*m_gainKnob));
        m_lineRefButton->setVisible(false);
    }
}

void InputView::setLineRefShown(bool shown)
{
    if (shown == m_lineRefShown)
        return;
    m_lineRefShown = shown;
    applyModeRules();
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
    m_lineRefButton->setSelectedText(inputRef == outputRef ? (inputRef ? "18 dBu" : "24 dBu") : "Mixed");
    m_lineRefButton->repaint();
}

void InputView::setGain(int db)
{
    m_gainKnob->setValueFromModel(db);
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
    const float x = rightColumn ? -0.5f : 0.5f;
    const float y = n > 1 ? -0.5f : 0.5f;
    const float w = rightColumn ? width : width - 1.0f;
    const float h = n > 1 ? height : height - 1.0f;
    const bool topLeft = n == 0, topRight = n == 1;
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
    const bool on = button->getToggleState();
    if (button == m_zephraButton.get())
        call(&InputViewListener::zephraChanged, on);
    else if (button == m_phantomButton.get())
        call(&InputViewListener::phantomChanged, on);
    else if (button == m_phaseButton.get())
        call(&InputViewListener::phaseChanged, on);
    else if (button == m_hpfButton.get())
        call(&InputViewListener::hpfChanged, on);
    else if (button == m_linkButton.get())
        call(&InputViewListener::stereoLinkChanged, on);
    else if (button == m_padButton.get())
        call(&InputViewListener::padChanged, on);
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

void InputView::editorShown(juce::Label* label, juce::TextEditor& editor)
{
    if (label == &m_nicknameField)
        editor.setInputRestrictions(kNicknameMaxLength);
}

void InputView::sliderValueChanged(juce::Slider* slider)
{
    if (slider != m_gainKnob.get())
        return;
    int value = static_cast<int>(m_gainKnob->getValue());
    if (value < 8)
    {
        // 1 to 7 dB do not exist: the knob snaps back to 0.
        m_gainKnob->setValue(0.0, juce::dontSendNotification);
        value = 0;
    }
    m_gainKnob->updateValueLabel();
    call(&InputViewListener::gainChanged, value);
}

void InputView::lineRefButtonChanged(const std::string& text, LineRefButton* button)
{
    button->setSelectedText(text);
    button->repaint();
    call(&InputViewListener::lineRefChanged, text == "18 dBu");
}

namespace {

constexpr int kZephraWidth = 72;
constexpr int kSelectorWidth = 174;

// Name, nickname and meter stand alike in the Quindel and Velk cells.
std::optional<juce::Rectangle<int>> commonBounds(juce::Component& child, InputView& view)
{
    const int width = view.getWidth();
    const bool odd = view.isRightColumn();
    if (&child == &view.getNameLabel())
        return juce::Rectangle<int>(0, 37, width, 16);
    if (&child == &view.getNicknameField())
        return juce::Rectangle<int>(90, 0, width - 180, 25);
    if (&child == &view.getMeter())
        return juce::Rectangle<int>(odd ? 23 : width - 30, 43, 7, 96);
    return std::nullopt;
}

} // namespace

juce::Rectangle<int> QuindelInputLayout::getBoundsFor(juce::Component& child, InputView& view)
{
    const int height = view.getHeight();
    const bool odd = view.isRightColumn();
    if (const auto common = commonBounds(child, view))
        return *common;
    const juce::Rectangle<int> zephra(odd ? 94 : 65, 25 + (height - 90) / 2, kZephraWidth, 65);
    if (&child == &view.getZephraButton())
        return zephra;
    if (&child == &view.getModeSelector())
        return {zephra.getRight() + 42, zephra.getY() + 18, kSelectorWidth, 29};
    return {};
}

juce::Rectangle<int> VelkInputLayout::getBoundsFor(juce::Component& child, InputView& view)
{
    const int width = view.getWidth();
    const bool odd = view.isRightColumn();
    if (const auto common = commonBounds(child, view))
        return *common;
    const juce::Rectangle<int> phantom(odd ? 51 : 15, 37, 59, 23);
    const auto below = [](const juce::Rectangle<int>& r) { return r.withY(r.getBottom() + 6); };
    const auto phase = below(phantom), hpf = below(phase), link = below(hpf);
    // 19 pixels between the button column, ZEPHRA and the mode selector
    // where the cell has room; less in a narrow cell (the page beside the
    // settings panel), so that the selector stays clear of the meter in the
    // left column and inside the cell's edge in the right one.
    const int limit = odd ? width - 8 : width - 36;
    const int gap = std::clamp((limit - (phantom.getRight() + kZephraWidth + kSelectorWidth)) / 2, 4, 19);
    const juce::Rectangle<int> zephra(phase.getRight() + gap, link.getBottom() - 65, kZephraWidth, 65);
    const juce::Rectangle<int> slot(zephra.getRight() + gap, link.getBottom() - 29, kSelectorWidth, 29);
    // The selector is as wide as its options, centred in its slot: two
    // modes do not trail an empty third segment.
    const int options = static_cast<int>(view.getModeCount());
    const auto selector = slot.withSizeKeepingCentre(
        options > 0 ? std::min(kSelectorWidth, options * kCellOptionWidth) : kSelectorWidth, slot.getHeight());
    if (&child == &view.getPhantomButton())
        return phantom;
    if (&child == &view.getPhaseButton())
        return phase;
    if (&child == &view.getHpfButton())
        return hpf;
    if (&child == &view.getLinkButton())
        return link;
    if (&child == &view.getZephraButton())
        return zephra;
    if (&child == &view.getModeSelector())
        return selector;
    // The knob and PAD start below the name's band (37 to 53), which runs
    // across the cell: in a narrow cell the name reaches them.
    if (&child == &view.getGainKnob())
        return {slot.getX() + (slot.getWidth() - 58) / 2, 55, 58, 58};
    if (&child == &view.getLineRefButton())
        return {slot.getX() + (slot.getWidth() - 174) / 2, slot.getY() - 48, 174, 29};
    // PAD heads the ZEPHRA column.
    if (&child == &view.getPadButton())
        return {zephra.getX(), zephra.getY() - 4 - phantom.getHeight(), zephra.getWidth(), phantom.getHeight()};
    return {};
}

juce::Rectangle<int> MoravelInputLayout::getBoundsFor(juce::Component& child, InputView& view)
{
    const int width = view.getWidth(), height = view.getHeight();
    view.getNicknameField().setBounds(width / 5, 0, std::max(width - 2 * (width / 5), 0),
                                      height < 1 ? 0 : std::min(height, 25));
    view.getNameLabel().setBounds(0, 37, width, std::clamp(height - 37, 0, 16));
    view.getMeter().setBounds(15, 53, 6, std::max(height - 69, 0));

    std::vector<std::pair<juce::Component*, int>> items; // component, preferred width
    if (view.getModeSelector().isVisible())
        items.emplace_back(&view.getModeSelector(), static_cast<int>(view.getModeCount()) * kCellOptionWidth);
    if (view.getZephraButton().isVisible())
        items.emplace_back(&view.getZephraButton(), 60);
    if (view.getPadButton().isVisible())
        items.emplace_back(&view.getPadButton(), 60);
    if (!items.empty())
    {
        const int k = static_cast<int>(items.size());
        const int usable = std::max(width - 46, 0);
        const int y = 53 + (height - 99) / 2;
        // Equal cells of W / k; where an item would not fit its cell (a
        // narrow cell with three modes), each item gets its own width and
        // the room left is shared out between the cells instead.
        int preferred = 0;
        bool fits = true;
        for (const auto& item : items)
        {
            preferred += item.second;
            fits = fits && item.second <= width / k;
        }
        const int spare = std::max(usable - preferred, 0) / k;
        int remaining = usable;
        int x = 21;
        for (const auto& [component, wanted] : items)
        {
            const int cell = std::min(fits ? width / k : wanted + spare, remaining);
            const int itemWidth = std::min(wanted, cell);
            component->setBounds(x + (cell - itemWidth) / 2, y, itemWidth, 30);
            x += cell;
            remaining -= cell;
        }
    }
    return child.getBounds();
}
