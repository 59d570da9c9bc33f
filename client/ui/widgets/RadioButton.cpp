/*
 * Paints a row of text options and lays an invisible toggle button over each to take the input. A
 * click comes in through buttonClicked and goes to setSelected, which updates the painted
 * selection at once, queues the matching toggle state and tells the listeners. Painting relies on
 * m_selected and not on the toggle states. Painted cells are m_optionWidth wide while the buttons
 * share the widget's width equally, so the two line up when the width is the option count times
 * m_optionWidth.
 */
#include "client/ui/widgets/RadioButton.h"

#include "client/ui/foundation/UiConstants.h"

#include <algorithm>

namespace {

const juce::Colour kBackground{0xff575757};
const juce::Colour kLight{0xffd8d8d8};
const juce::Colour kSelectedText{0xff141414};

} // namespace

RadioButton::RadioButton(int optionWidth)
    : m_optionWidth(optionWidth)
    , m_font(UiConstants::kTypefaceName, UiConstants::kTypefaceStyleLight, 14.0f)
{
}

RadioButton::~RadioButton()
{
    for (auto& button : m_buttons)
        button->removeListener(this);
    // Queued selection messages find nothing from here on.
    masterReference.clear();
}

void RadioButton::setOptions(const juce::StringArray& texts, const std::vector<juce::uint32>& selectionColours)
{
    // The key mappers were built on the buttons, so they go before them.
    m_keyMappers.clear();
    for (auto& button : m_buttons)
        button->removeListener(this);
    m_buttons.clear();

    m_texts = texts;
    m_colours = selectionColours;
    // An empty list selects the empty text. Listeners are not told of this first selection.
    m_selected = texts.isEmpty() ? juce::String() : texts[0];
    for (const auto& text : texts)
    {
        auto button = std::make_unique<juce::ToggleButton>(text);
        // Transparent rather than hidden, because a hidden component gets neither clicks nor
        // focus.
        button->setAlpha(0.0f);
        // JUCE applies a radio group among children of the same parent, so several of these
        // widgets can share the one id.
        button->setRadioGroupId(kRadioGroup);
        button->setTooltip(getTooltip());
        button->addListener(this);
        m_keyMappers.push_back(std::make_unique<PressableKeyMapper>(*button));
        addAndMakeVisible(*button);
        m_buttons.push_back(std::move(button));
    }
    // Adding children does not trigger a layout, so buttons made after the widget got its size are
    // placed here.
    resized();
    repaint();
}

void RadioButton::setSelected(const juce::String& text, juce::NotificationType notification)
{
    m_selected = text;
    repaint();
    // The toggle state follows in a later message, which may outlive the widget; hence the weak
    // reference and the copied text. Listeners called below therefore run before the buttons have
    // changed.
    juce::MessageManager::callAsync([weak = juce::WeakReference<RadioButton>(this), text] {
        auto* self = weak.get();
        if (!self)
            return;
        for (auto& button : self->m_buttons)
        {
            if (button->getButtonText() == text)
            {
                // Without notification, so this does not come back through buttonClicked.
                button->setToggleState(true, juce::dontSendNotification);
                break;
            }
        }
    });
    if (notification == juce::sendNotificationSync)
        call(&RadioButtonListener::radioButtonChanged, text);
}

void RadioButton::setUpperCase(bool upperCase)
{
    m_upperCase = upperCase;
    repaint();
}

void RadioButton::setTooltip(const juce::String& text)
{
    // The buttons cover the widget and are what the mouse meets, so each carries the tooltip too.
    // setOptions gives it to new buttons, so either call may come first.
    juce::SettableTooltipClient::setTooltip(text);
    for (auto& button : m_buttons)
        button->setTooltip(text);
}

juce::ToggleButton* RadioButton::getOptionButton(int index) const
{
    return index >= 0 && index < static_cast<int>(m_buttons.size()) ? m_buttons[static_cast<std::size_t>(index)].get()
                                                                    : nullptr;
}

void RadioButton::paint(juce::Graphics& g)
{
    g.setColour(kBackground);
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(getWidth()), static_cast<float>(getHeight()), 2.0f);

    // A selected text that is not among the options gives -1, which counts as 0 here.
    const int selectedIndex = std::max(0, m_texts.indexOf(m_selected));
    const int height = getHeight();
    g.setFont(m_font);
    for (int i = 0; i < m_texts.size(); ++i)
    {
        const int x = i * m_optionWidth;
        // The line at a cell's left edge is left out on both sides of the selected cell. With four
        // options and index 2 selected, the lines at 2 and 3 go and only the one at 1 is drawn.
        if (i > 0 && i != selectedIndex && i != selectedIndex + 1)
        {
            g.setColour(kLight);
            g.drawLine(static_cast<float>(x), 4.0f, static_cast<float>(x), 25.0f);
        }
        const juce::String text = m_upperCase ? m_texts[i].toUpperCase() : m_texts[i];
        const juce::Rectangle<int> cell(x, 0, m_optionWidth, height);
        if (m_texts[i] != m_selected)
        {
            g.setColour(kLight);
            g.drawFittedText(text, cell, juce::Justification::centred, 1);
            continue;
        }
        const auto shape = cell.toFloat().reduced(1.0f);
        // The corner is at most half the shorter side: a cell 3 pixels high shrinks to 1 and gets
        // a radius of 0.5.
        const float corner = std::min(2.0f, std::min(shape.getWidth(), shape.getHeight()) / 2.0f);
        const auto index = static_cast<std::size_t>(i);
        // Options beyond the end of the colour list use the default colour.
        g.setColour(juce::Colour(index < m_colours.size() ? m_colours[index] : kDefaultSelectionColour));
        g.fillRoundedRectangle(shape, corner);
        g.setColour(kLight);
        g.drawRoundedRectangle(shape, corner, 1.0f);
        g.setColour(kSelectedText);
        g.drawFittedText(text, cell, juce::Justification::centred, 1);
    }
}

void RadioButton::resized()
{
    if (m_buttons.empty())
        return;
    // Whole pixels only: three buttons in 200 pixels get 66 each, and the last 2 pixels belong to
    // none.
    const int width = getWidth() / static_cast<int>(m_buttons.size());
    const int cell = width < 1 ? 0 : width;
    for (std::size_t i = 0; i < m_buttons.size(); ++i)
        m_buttons[i]->setBounds(static_cast<int>(i) * cell, 0, cell, getHeight());
}

void RadioButton::buttonClicked(juce::Button* button)
{
    // A button reporting that it is now off is ignored, so a change of option is passed on once,
    // by the button that went on.
    if (button->getToggleState())
        setSelected(button->getButtonText(), juce::sendNotificationSync);
}

std::unique_ptr<juce::AccessibilityHandler> RadioButton::createAccessibilityHandler()
{
    // The option buttons are the accessible elements.
    return std::make_unique<juce::AccessibilityHandler>(*this, juce::AccessibilityRole::ignored);
}
