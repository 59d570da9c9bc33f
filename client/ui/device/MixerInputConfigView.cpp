/*
 * Builds a scrolling list of input buttons in titled groups, each row holding two single inputs
 * and the pair they form. addGroup creates the rows, and makeButton records in m_buttonMap which
 * input index and mode a button stands for. A click goes from buttonClicked to the listeners with
 * that index and mode; the view does not decide what the click means. The model's answer comes
 * back through updateButtons, which matches states to buttons by position, so groups must be added
 * in the order of the caller's input list.
 */
#include "client/ui/device/MixerInputConfigView.h"

namespace {

const juce::Colour kGrey{0xff979797};
const juce::Colour kPanel{0xff333333};
const juce::Colour kOutline{0xff676767};
constexpr int kRowHeight = 30;

} // namespace

// The four flags tell which outer edges of its group the button touches. They overlap: in a group
// with a single row, the button is in both the first and the last row.
MixerInputButton::MixerInputButton(const juce::String& text, bool firstRow, bool leftColumn, bool lastRow,
                                   bool rightColumn)
    : juce::ToggleButton(text)
    , m_firstRow(firstRow)
    , m_leftColumn(leftColumn)
    , m_lastRow(lastRow)
    , m_rightColumn(rightColumn)
{
    setClickingTogglesState(true);
}

void MixerInputButton::setAvailable(bool available)
{
    m_available = available;
    // A greyed button takes no clicks: the server refuses to add an input
    // the device does not carry at this rate, so nothing is sent.
    setEnabled(available);
    repaint();
}

// Text is dark on the filled "on" button and grey on the empty one. Unavailable buttons divide
// each colour channel by 1.4 and cut the fraction: 151 becomes 107 and 51 becomes 36. Alpha is
// kept.
juce::Colour MixerInputButton::textColour(bool on, bool available)
{
    const juce::Colour colour(on ? 0xff333333 : 0xff979797);
    if (available)
        return colour;
    const auto darker = [](juce::uint8 channel) { return static_cast<juce::uint8>(channel / 1.4); };
    return juce::Colour(darker(colour.getRed()), darker(colour.getGreen()), darker(colour.getBlue()),
                        colour.getAlpha());
}

void MixerInputButton::paintButton(juce::Graphics& g, bool, bool)
{
    // Only the right column and last row draw their far edge inside their bounds. At width 60 such
    // a button's outline ends at 59.5; any other ends at 60.5, where its line is clipped, so that
    // adjoining buttons do not show a double border.
    const float width = float(getWidth()) - (m_rightColumn ? 1.0f : 0.0f);
    const float height = float(getHeight()) - (m_lastRow ? 1.0f : 0.0f);
    juce::Path shape;
    // Just the corners that are also corners of the whole group are rounded, so the buttons read
    // as one block.
    shape.addRoundedRectangle(0.5f, 0.5f, width, height, 2.0f, 2.0f, m_firstRow && m_leftColumn,
                              m_firstRow && m_rightColumn, m_lastRow && m_leftColumn, m_lastRow && m_rightColumn);
    g.setColour(kGrey);
    g.strokePath(shape, juce::PathStrokeType(1.0f));
    const bool on = getToggleState();
    if (on)
        g.fillPath(shape);
    auto font = juce::Font(10.0f);
    if (!m_available)
        font = font.italicised();
    g.setColour(textColour(on, m_available));
    g.setFont(font);
    g.drawText(getButtonText(), getLocalBounds(), juce::Justification::centred, true);
}

MixerInputConfigView::MixerInputConfigView() : m_list(StackContainer::Vertical)
{
    setTitle("Mixer input selector");
    setFocusContainerType(juce::Component::FocusContainerType::focusContainer);
    // False keeps ownership of m_list with this view. It is a member, so the viewport must not
    // delete it.
    m_viewport.setViewedComponent(&m_list, false);
    m_viewport.setScrollBarThickness(10);
    m_viewport.setScrollBarsShown(true, false);
    addAndMakeVisible(m_viewport);
    // Clicks on the list's empty area go to the list, not to this view, so mouseUp needs this
    // registration. False leaves out the list's children.
    m_list.addMouseListener(this, false);
}

MixerInputConfigView::~MixerInputConfigView()
{
    // Buttons are shared and could outlive the view, so each one drops its pointer to it. The
    // viewport lets go of m_list before the members are destroyed.
    m_list.removeMouseListener(this);
    for (const auto& [button, entry] : m_buttonMap)
        button->removeListener(this);
    m_viewport.setViewedComponent(nullptr, false);
}

std::shared_ptr<juce::Button> MixerInputConfigView::makeButton(const juce::String& text, bool firstRow, bool leftColumn,
                                                               bool lastRow, bool rightColumn, int index, bool stereo)
{
    auto button = std::make_shared<MixerInputButton>(text, firstRow, leftColumn, lastRow, rightColumn);
    button->addListener(this);
    // The key is a plain pointer. It stays valid because addGroup stores every button in
    // m_singleButtons or m_pairButtons.
    m_buttonMap[button.get()] = {index, stereo};
    return button;
}

// Captions restart at 1 in each group, while indices run on from firstIndex. With count 5 and
// firstIndex 8, the second row holds "3", "4" and "3 - 4" with indices 10, 11 and 10, and the
// third holds only "5" with index 12. JUCE parents do not own their children, so the member
// vectors keep titles, rows, buttons and spacers alive.
void MixerInputConfigView::addGroup(const std::string& title, int count, int firstIndex)
{
    auto label = std::make_shared<juce::Label>(juce::String(), juce::String::fromUTF8(title.c_str()));
    label->setFont(label->getFont().withHeight(11.0f));
    // Lets a click on a title through to what lies behind it, so it can close the panel like a
    // click on the empty list.
    label->setInterceptsMouseClicks(false, false);
    label->setSize(0, kRowHeight);
    m_titles.push_back(label);
    m_list.addAndMakeVisible(*label);

    for (int r = 0; r < count; r += 2)
    {
        const bool firstRow = r == 0;
        // Also right for odd counts: with 5 inputs the limit is 3, so only r = 4 is last; with 4
        // it is 2, so r = 2 is last.
        const bool lastRow = r >= count - 2;
        const bool hasSecond = r + 1 < count;
        auto row = std::make_shared<GridContainer>(GridContainer::Horizontal);
        row->setSize(0, kRowHeight);

        auto first = makeButton(juce::String(r + 1), firstRow, true, lastRow, false, firstIndex + r, false);
        m_singleButtons.push_back(first);
        row->addAndMakeVisible(*first);
        if (hasSecond)
        {
            auto second = makeButton(juce::String(r + 2), firstRow, false, lastRow, false, firstIndex + r + 1, false);
            auto pair = makeButton(juce::String(r + 1) + " - " + juce::String(r + 2), firstRow, false, lastRow, true,
                                   firstIndex + r, true);
            m_singleButtons.push_back(second);
            // Only complete pairs get an entry, so the caller's pair states must skip an odd last
            // input as well.
            m_pairButtons.push_back(pair);
            row->addAndMakeVisible(*second);
            row->addAndMakeVisible(*pair);
        }
        else
        {
            // No second input: its cells stay empty so the first button keeps
            // the width it has in every other row.
            for (int cell = 0; cell < 2; ++cell)
            {
                auto spacer = std::make_shared<juce::Component>();
                spacer->setInterceptsMouseClicks(false, false);
                m_spacers.push_back(spacer);
                row->addAndMakeVisible(*spacer);
            }
        }
        m_rows.push_back(row);
        m_list.addAndMakeVisible(*row);
    }
}

void MixerInputConfigView::updateButtons(const std::vector<ButtonState>& singles, const std::vector<ButtonState>& pairs)
{
    const auto apply = [](const std::vector<std::shared_ptr<juce::Button>>& buttons,
                          const std::vector<ButtonState>& states) {
        // Stops at the shorter list: surplus states are ignored, and buttons without a state keep
        // what they show.
        for (std::size_t i = 0; i < buttons.size() && i < states.size(); ++i)
        {
            // A notification here would act as a click and send the model's own state back to the
            // listeners as a new request.
            buttons[i]->setToggleState(states[i].first, juce::dontSendNotification);
            if (auto* button = dynamic_cast<MixerInputButton*>(buttons[i].get()))
                button->setAvailable(states[i].second);
            buttons[i]->repaint();
        }
    };
    apply(m_singleButtons, singles);
    apply(m_pairButtons, pairs);
}

juce::String MixerInputConfigView::spacesRemainingText(int spaces)
{
    if (spaces == 0)
        return "The mixer is full";
    if (spaces == 1)
        return juce::String("There is ") + "1" + " space remaining in the mixer";
    return "There are " + juce::String(spaces) + " spaces remaining in the mixer";
}

void MixerInputConfigView::setSpacesRemaining(int spaces)
{
    const auto text = spacesRemainingText(spaces);
    setTooltip(text);
    // JUCE asks the component under the mouse for its tooltip, not its parents, so the text is set
    // on every descendant that can hold one. Children added later miss it until the next call. The
    // lambda has a named std::function type because it calls itself.
    std::function<void(juce::Component&)> apply = [&](juce::Component& component) {
        for (auto* child : component.getChildren())
        {
            if (auto* client = dynamic_cast<juce::SettableTooltipClient*>(child))
                client->setTooltip(text);
            apply(*child);
        }
    };
    apply(*this);
}

void MixerInputConfigView::resized()
{
    // Leaves 20 pixels on the left, where paint draws the arrow, and 10 on the right. The list is
    // 10 narrower than the viewport to clear the scroll bar: a view 230 wide has a viewport of 200
    // and a list of 190.
    m_viewport.setBounds(20, 10, getWidth() - 30, getHeight() - 20);
    m_list.setBounds(0, 0, m_viewport.getWidth() - 10, 0);
    repaint();
}

void MixerInputConfigView::paint(juce::Graphics& g)
{
    juce::Path shape;
    // Only the two left corners are rounded; the right side stays square.
    shape.addRoundedRectangle(0.5f, 0.5f, float(getWidth()) - 1.0f, float(getHeight()) - 1.0f, 2.0f, 2.0f, true, false,
                              true, false);
    g.setColour(kPanel);
    g.fillPath(shape);
    g.setColour(kOutline);
    g.strokePath(shape, juce::PathStrokeType(1.0f));
    juce::Path arrow;
    arrow.addArrow(juce::Line<float>(0.0f, 15.0f, 17.0f, 15.0f), 3.0f, 7.0f, 7.0f);
    g.fillPath(arrow);
}

void MixerInputConfigView::buttonClicked(juce::Button* button)
{
    // The button has already toggled itself by now, so what it shows is provisional until
    // updateButtons applies the model's state.
    const auto found = m_buttonMap.find(button);
    if (found == m_buttonMap.end())
        return;
    const auto [index, stereo] = found->second;
    call(&MixerConfigViewListener::mixerInputToggled, index, stereo);
}

void MixerInputConfigView::mouseUp(const juce::MouseEvent& event)
{
    // Closes the panel only for the bare background of the view or list. Events from other
    // components are ignored, so using a button does not close it.
    if (event.eventComponent == this || event.eventComponent == &m_list)
        call(&MixerConfigViewListener::closeClicked);
}
