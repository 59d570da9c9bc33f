/*
 * Draws and handles the line-level choice, both as a single segmented button and as a panel with
 * one such button per channel. A click on a segment reaches the button's listener as option text;
 * the panel turns the button into a channel index and passes on whether 18 dBu was chosen. Neither
 * the button nor the panel changes the selection on a click: it changes when the owner calls
 * setSelectedText() or setChannelState(). Channels are known by the order of the addChannel()
 * calls, which the buttons and labels share.
 */
#include "client/ui/device/LineRefView.h"

#include <algorithm>

namespace {

const juce::Colour kLight(0xffd8d8d8);
const juce::Colour kGrey(0xff575757);
const juce::Colour kOutline(0xff676767);
const juce::Colour kOrange(0xfff7941d);

// The channel's label: its name with the first "Analogue" read as "Line".
std::string lineLabel(std::string name)
{
    const std::string from = "Analogue";
    if (const auto at = name.find(from); at != std::string::npos)
        name.replace(at, from.size(), "Line");
    return name;
}

juce::String text(const std::string& value)
{
    return juce::String::fromUTF8(value.c_str());
}

} // namespace

// Selects the first option, so a different selection has to be set after this call, not before it.
void LineRefButton::setOptions(std::vector<std::string> options)
{
    m_options = std::move(options);
    m_selected = m_options.empty() ? std::string() : m_options.front();
    repaint();
}

// The text need not be one of the options: "Mixed" is accepted and leaves every segment
// unselected.
void LineRefButton::setSelectedText(std::string text)
{
    m_selected = std::move(text);
    repaint();
}

// Centres the row of segments in the button. Both paint() and mouseUp() start from here, so a
// click lands on the segment drawn under it.
int LineRefButton::segmentStart() const
{
    return (getWidth() - kSegmentWidth * static_cast<int>(m_options.size())) / 2;
}

void LineRefButton::paint(juce::Graphics& g)
{
    const int n = static_cast<int>(m_options.size());
    if (n == 0)
        return;
    const int c = segmentStart();
    const float h = static_cast<float>(getHeight());
    g.setColour(kLight);
    g.fillRoundedRectangle(static_cast<float>(c), 0.0f, static_cast<float>(kSegmentWidth * n), h, 2.0f);
    // The grey shape is inset by one pixel on every side, which leaves the light one visible as a
    // border.
    g.setColour(kGrey);
    g.fillRoundedRectangle(static_cast<float>(c + 1), 1.0f, static_cast<float>(kSegmentWidth * n - 2), h - 2.0f, 2.0f);

    // Stays -1 when the selected text matches no option, and then no segment is drawn in orange.
    int selected = -1;
    for (int j = 0; j < n; ++j)
        if (m_options[static_cast<std::size_t>(j)] == m_selected)
        {
            selected = j;
            break;
        }

    g.setFont(juce::Font(10.0f));
    for (int j = 0; j < n; ++j)
    {
        const int x = c + kSegmentWidth * j;
        // A divider is drawn only between two unselected segments, as the orange shape already
        // marks its own edges. With two options it therefore appears just for a text such as
        // "Mixed".
        if (j > 0 && selected != j && selected != j - 1)
        {
            g.setColour(kLight);
            g.drawLine(static_cast<float>(x), 4.0f, static_cast<float>(x), 25.0f);
        }
        const juce::Rectangle<int> area(x, 0, kSegmentWidth, getHeight());
        // The plus sign is added for display only; the options and the text sent to listeners do
        // not carry it.
        const auto caption = "+" + text(m_options[static_cast<std::size_t>(j)]);
        if (j != selected)
        {
            g.setColour(kLight);
            g.drawText(caption, area, juce::Justification::centred);
            continue;
        }
        const float radius = std::min((h - 2.0f) / 2.0f, 2.0f);
        // Only the outer corners are rounded: the first segment on its left, the last on its
        // right, and a sole segment on both sides.
        const bool first = j == 0;
        const bool last = j == n - 1;
        juce::Path shape;
        shape.addRoundedRectangle(static_cast<float>(x + 1), 1.0f, 56.0f, h - 2.0f, first ? radius : 2.0f,
                                  first ? radius : 2.0f, first, last, first, last);
        g.setColour(kOrange);
        g.fillPath(shape);
        g.setColour(juce::Colour(0xff000000));
        g.drawText(caption, area, juce::Justification::centred);
    }
}

void LineRefButton::mouseUp(const juce::MouseEvent& event)
{
    // A press that ends outside the button chooses nothing.
    if (!getLocalBounds().contains(event.getPosition()))
        return;
    const int c = segmentStart();
    const int x = event.getPosition().x;
    for (std::size_t j = 0; j < m_options.size(); ++j)
    {
        const int left = c + kSegmentWidth * static_cast<int>(j);
        // Both edges count as inside, so a click on the border of two segments goes to the left
        // one, which is tested first. A click beside the segments chooses nothing.
        if (left <= x && x <= left + kSegmentWidth)
        {
            // The copy keeps the text valid even if a listener replaces the options during the
            // call.
            const auto option = m_options[j];
            call(&LineRefButtonListener::lineRefButtonChanged, option, this);
            return;
        }
    }
}

LineRefView::LineRefView()
{
    m_title.setJustificationType(juce::Justification::centredLeft);
    m_title.setFont(juce::Font(17.0f));
    m_title.setText("Analogue I/O Line Level Setup", juce::dontSendNotification);
    addAndMakeVisible(m_title);

    m_setAllLabel.setJustificationType(juce::Justification::centredLeft);
    m_setAllLabel.setFont(juce::Font(13.0f));
    m_setAllLabel.setText("Set all analogue I/O", juce::dontSendNotification);
    addAndMakeVisible(m_setAllLabel);

    for (auto* button : {&m_setAll24, &m_setAll18})
    {
        button->setColour(juce::TextButton::textColourOnId, kGrey);
        button->addListener(this);
        addAndMakeVisible(*button);
    }
}

LineRefView::~LineRefView()
{
    m_setAll24.removeListener(this);
    m_setAll18.removeListener(this);
    for (auto& button : m_buttons)
        button->removeListener(this);
}

// The new channel's index is the number of channels added before it. It shows 24 dBu until
// setChannelState() is called.
void LineRefView::addChannel(const std::string& channelName)
{
    auto button = std::make_shared<LineRefButton>();
    button->addListener(this);
    button->setOptions({"24 dBu", "18 dBu"});
    button->setSelectedText("24 dBu");
    addAndMakeVisible(*button);
    m_buttons.push_back(button);

    auto label = std::make_shared<juce::Label>();
    label->setJustificationType(juce::Justification::centredRight);
    label->setFont(juce::Font(13.0f));
    label->setText(text(lineLabel(channelName)), juce::dontSendNotification);
    addAndMakeVisible(*label);
    m_labels.push_back(label);
    // Runs after both lists have grown, because resized() uses the same index for the button and
    // the label.
    resized();
}

// An index without a channel is ignored. When input and output differ, neither value is
// highlighted.
void LineRefView::setChannelState(int index, bool input18, bool output18)
{
    auto* button = getChannelButton(index);
    if (!button)
        return;
    if (input18 == output18)
        button->setSelectedText(input18 ? "18 dBu" : "24 dBu");
    else
        button->setSelectedText("Mixed");
}

LineRefButton* LineRefView::getChannelButton(int index) const
{
    return index >= 0 && index < channelCount() ? m_buttons[static_cast<std::size_t>(index)].get() : nullptr;
}

juce::Label* LineRefView::getChannelLabel(int index) const
{
    return index >= 0 && index < channelCount() ? m_labels[static_cast<std::size_t>(index)].get() : nullptr;
}

void LineRefView::resized()
{
    const int w = getWidth();
    m_title.setBounds(15, 35, 200, 29);
    m_setAllLabel.setBounds(15, 85, 150, 20);
    m_setAll24.setBounds(150, 85, 80, 20);
    m_setAll18.setBounds(245, 85, 80, 20);

    // Two columns; an odd channel count leaves the last row of the second
    // column empty, and a single channel still gets its row.
    const int n = channelCount();
    // Channels fill the first column from the top, then the second. Five channels give 3 rows: 0
    // to 2 stand on the left, 3 and 4 on the right. At width 800 the columns are placed around x =
    // 200 and x = 600.
    const int rows = std::max((n + 1) / 2, 1);
    for (int i = 0; i < n; ++i)
    {
        const int column = i / rows;
        const int row = i % rows;
        const int x = column * (w / 2) + w / 4;
        const int y = 145 + 39 * row;
        m_buttons[static_cast<std::size_t>(i)]->setBounds(x - 80, y, 174, 29);
        m_labels[static_cast<std::size_t>(i)]->setBounds(x - 136, y, 75, 29);
    }
    repaint();
}

void LineRefView::paint(juce::Graphics& g)
{
    const float w = static_cast<float>(getWidth());
    const float h = static_cast<float>(getHeight());
    juce::Path outline;
    // The top edge lies at -0.5, outside the panel, and the top corners are square; the bottom
    // ones are rounded.
    outline.addRoundedRectangle(0.0f, -0.5f, w, h + 0.5f, 2.0f, 2.0f, false, false, true, true);
    g.setColour(juce::Colour(0xff000000));
    g.fillPath(outline);
    g.setColour(juce::Colour(0xff333333));
    g.fillRect(0.0f, 0.0f, w, 24.0f);
    g.setColour(kOutline);
    g.strokePath(outline, juce::PathStrokeType(1.0f));
    // Only the header's edge: the panel has no columns to rule off, and
    // upright lines here would run through the title and the set-all row.
    g.drawLine(0.0f, 23.5f, w, 23.5f);
}

// Finds the channel by comparing addresses; a button that is not in the list reports nothing.
void LineRefView::lineRefButtonChanged(const std::string& option, LineRefButton* button)
{
    for (int i = 0; i < channelCount(); ++i)
        if (m_buttons[static_cast<std::size_t>(i)].get() == button)
        {
            call(&LineRefViewListener::lineRefChanged, i, option == "18 dBu");
            return;
        }
}

void LineRefView::buttonClicked(juce::Button* button)
{
    if (button != &m_setAll18 && button != &m_setAll24)
        return;
    const bool is18 = button == &m_setAll18;
    // Set-all has no notification of its own: listeners get one lineRefChanged() per channel, in
    // index order, just as if every channel had been clicked.
    for (int i = 0; i < channelCount(); ++i)
        call(&LineRefViewListener::lineRefChanged, i, is18);
}
