/*
 * Turns a MixerBypassState into either a centred message or a drawing of the route from source to
 * output. setState is the entry point: it stores the state, sets visibility, tooltip and title,
 * lets parseOutputName split the output's name, and asks for a repaint. paint works from those
 * stored results and does no parsing itself, so the labels follow m_state only once
 * parseOutputName has run again.
 */
#include "client/ui/device/MixerBypassedView.h"

#include "client/ui/foundation/UiConstants.h"

#include <cmath>
#include <regex>

namespace {

const juce::Colour kVeil{0xcc1c1c1c};
const juce::Colour kLight{0xffd8d8d8};
const juce::Colour kGrey{0xff979797};
const juce::Colour kDark{0xff333333};

juce::Font lightFont()
{
    return juce::Font(20.0f).withTypefaceStyle(UiConstants::kTypefaceStyleLight);
}

// The names are treated as UTF-8. juce::String's plain char pointer constructor expects ASCII, so
// text with other characters has to be converted here.
juce::String utf8(const std::string& text)
{
    return juce::String::fromUTF8(text.c_str());
}

int rounded(float value)
{
    return juce::roundToInt(value);
}

} // namespace

MixerBypassedView::MixerBypassedView()
{
    setInterceptsMouseClicks(true, true);
}

void MixerBypassedView::setState(const MixerBypassState& state)
{
    m_state = state;
    setVisible(state.state != MixerBypassState::MixShown);
    juce::String routing;
    // The sentence needs both names. If one is missing, the empty text is still set below, which
    // clears the tooltip and title of the previous state.
    if (!state.sourceName.empty() && !state.outputName.empty())
        routing = utf8(state.sourceName) + " is routed to " + utf8(state.outputName);
    setTooltip(routing);
    setTitle(routing);
    // Must come after m_state is stored, as it reads the output name and the stereo flag from
    // there.
    parseOutputName();
    repaint();
}

// Clearing first means that a name which fits no pattern, such as one without a space, leaves
// nothing of the previous output on screen.
void MixerBypassedView::parseOutputName()
{
    m_prefix.clear();
    m_firstLabel.clear();
    m_secondLabel.clear();
    const std::string& name = m_state.outputName;
    std::smatch match;
    if (m_state.stereo)
    {
        static const std::regex kPair("^(.*) ([[:alnum:]]+)-([[:alnum:]]+)$");
        static const std::regex kDotted("^(.* [0-9]+)\\.([0-9]+)-[0-9]+\\.([0-9]+)$");
        static const std::regex kNumbered("^(.*) ([0-9]+)$");
        if (std::regex_match(name, match, kPair) || std::regex_match(name, match, kDotted))
        {
            m_prefix = match[1];
            m_firstLabel = match[2];
            m_secondLabel = match[3];
        }
        else if (std::regex_match(name, match, kNumbered))
        {
            m_prefix = name;
            m_firstLabel = "L";
            m_secondLabel = "R";
        }
        return;
    }
    static const std::regex kWord("^(.*) ([[:alnum:]]+)$");
    static const std::regex kDotted("^(.* [0-9]+)\\.([0-9]+)$");
    static const std::regex kBracketed("^(.* [0-9]+) \\((.*)\\)$");
    if (std::regex_match(name, match, kWord) || std::regex_match(name, match, kDotted) ||
        std::regex_match(name, match, kBracketed))
    {
        m_prefix = match[1];
        m_firstLabel = match[2];
    }
}

void MixerBypassedView::paint(juce::Graphics& g)
{
    g.fillAll(kVeil);
    if (m_state.state == MixerBypassState::MixerDisabled || m_state.state == MixerBypassState::NoOutput)
    {
        g.setColour(kLight);
        g.setFont(lightFont());
        g.drawText(m_state.state == MixerBypassState::MixerDisabled ? "Mixer is disabled at this sample rate"
                                                                    : "Output routing is not supported on this device",
                   getLocalBounds(), juce::Justification::centred, true);
        return;
    }
    if (m_state.state != MixerBypassState::RoutedElsewhere)
        return;
    // Centres a block of 190 by 212. Its width is five columns of 38, one figure wide each: stereo
    // figures take the second and fourth (38 and 114), a mono figure the middle one (76).
    const float x0 = (float(getWidth()) - 190.0f) / 2.0f;
    const float y0 = (float(getHeight()) - 212.0f) / 2.0f;
    g.setColour(kLight);
    g.setFont(lightFont());
    g.drawText(utf8(m_state.typeName), rounded(x0), rounded(y0), 190, 24, juce::Justification::centred, true);
    g.drawText(utf8(m_prefix), rounded(x0), rounded(y0 + 136.0f), 190, 24, juce::Justification::centred, true);
    const float top = y0 + 33.0f;
    if (m_state.stereo)
    {
        drawChannelFigure(g, x0 + 38.0f, top, m_state.number, m_firstLabel);
        // Number 5 puts 5 and 6 on the pair. 0 means that there is no number and must stay 0, or
        // the second square would show a 1.
        drawChannelFigure(g, x0 + 114.0f, top, m_state.number == 0 ? 0 : m_state.number + 1, m_secondLabel);
    }
    else
    {
        drawChannelFigure(g, x0 + 76.0f, top, m_state.number, m_firstLabel);
    }
}

// Draws a numbered source square above a labelled output square, joined by a line. The line is
// broken between y + 98 and y + 132 to leave room for the caption, which paint places at y + 103
// with a height of 24.
void MixerBypassedView::drawChannelFigure(juce::Graphics& g, float x, float y, int number, const std::string& label)
{
    g.setColour(kLight);
    g.fillRect(x + 2.0f, y + 2.0f, 34.0f, 34.0f);
    g.setColour(kDark);
    g.fillRect(x + 2.0f, y + 143.0f, 34.0f, 34.0f);
    g.setColour(kGrey);
    g.drawRect(juce::Rectangle<float>(x + 1.0f, y + 1.0f, 36.0f, 36.0f), 2.0f);
    g.drawRect(juce::Rectangle<float>(x + 1.0f, y + 142.0f, 36.0f, 36.0f), 2.0f);
    g.drawLine(x + 19.0f, y + 38.0f, x + 19.0f, y + 98.0f, 2.0f);
    g.drawLine(x + 19.0f, y + 132.0f, x + 19.0f, y + 141.0f, 2.0f);
    g.setFont(lightFont());
    if (number != 0)
    {
        g.setColour(kDark);
        g.drawText(juce::String(number), rounded(x), rounded(y + 2.0f), 38, 38, juce::Justification::centred, false);
    }
    g.setColour(kLight);
    g.drawText(utf8(label), rounded(x), rounded(y + 143.0f), 38, 38, juce::Justification::centred, false);
}

std::unique_ptr<juce::AccessibilityHandler> MixerBypassedView::createAccessibilityHandler()
{
    return std::make_unique<juce::AccessibilityHandler>(*this, juce::AccessibilityRole::image);
}
