/*
 * Draws JUCE's widgets as flat shapes in a small set of greys, together with the level meters, the
 * divider lines and the message box. The constructor fills in the colour table; the drawing
 * methods then read what they need from the component they are given (toggle state, named
 * properties, component name) and keep no state between calls. Fonts are asked for by family and
 * style name, and getTypefaceForFont turns that into something installed when JUCE needs the
 * typeface. Sliders are drawn in two passes, track then thumb, that meet at the same sliderPos.
 * Meters are slices of one full bar, which meterImage renders and keeps in JUCE's image cache.
 */
#include "client/ui/foundation/QuindelLookAndFeel.h"

#include "client/ui/foundation/FontMapping.h"
#include "client/ui/foundation/UiConstants.h"

#include <algorithm>
#include <cmath>

namespace {

using namespace UiConstants;

const juce::Colour kLight{0xffd8d8d8};
const juce::Colour kDarkText{0xff2e2e2e};
const juce::Colour kTalkbackGreen{0xff03fd81};

// The meter's gradient stops, quiet end first.
struct GradientStop
{
    // Fraction of the bar's length, 0 at the quiet end and 1 at the loud end.
    double position;
    juce::uint32 argb;
};
// meterImage picks these by index: entries 0 and 3 are the two ends of the gradient, 1 and 2 the
// colours between. A further stop would change the cache key but not the picture until meterImage
// adds it too.
constexpr GradientStop kMeterStops[] = {{0.0, 0xff67e0b2}, {0.33, 0xff7ffa88}, {0.5, 0xffdfca5c}, {1.0, 0xffea5a5a}};

// The component's colour for `id`, or `fallback` when neither the component
// nor its look-and-feel knows that id.
juce::Colour colourOr(const juce::Component& component, int id, juce::Colour fallback)
{
    // Asking first matters: for an id nobody has set, findColour asserts in a debug build and
    // answers black, which would hide the caller's fallback.
    if (component.isColourSpecified(id) || component.getLookAndFeel().isColourSpecified(id))
        return component.findColour(id);
    return fallback;
}

juce::Font lightFont(float height)
{
    // The "Light" style need not be installed; getTypefaceForFont picks the nearest one later.
    return juce::Font(kTypefaceName, kTypefaceStyleLight, height);
}

} // namespace

QuindelLookAndFeel::QuindelLookAndFeel()
{
    setDefaultSansSerifTypefaceName(kTypefaceName);

    setColour(juce::Label::textColourId, kLight);
    setColour(juce::Label::textWhenEditingColourId, kLight);
    setColour(juce::Label::outlineWhenEditingColourId, juce::Colour(0xff979797));
    // Alpha is zero, so a focused text editor shows no outline.
    setColour(juce::TextEditor::focusedOutlineColourId, juce::Colour(0x00ffffff));
    setColour(juce::TextEditor::highlightColourId, kLight);
    setColour(juce::TextEditor::highlightedTextColourId, juce::Colour(0xff000000));
    setColour(juce::CaretComponent::caretColourId, juce::Colour(0xff9a9a9a));
    setColour(juce::ScrollBar::thumbColourId, kLight);
    setColour(juce::ComboBox::backgroundColourId, juce::Colour(0xffdfdfdf));
    // The id drawComboBox fills the box with; a single box can override it with its own setColour.
    setColour(juce::ComboBox::buttonColourId, juce::Colour(0xffdfdfdf));
    setColour(juce::TextButton::textColourOffId, kLight);
    setColour(juce::TextButton::textColourOnId, juce::Colour(0xff000000));
    setColour(juce::ToggleButton::textColourId, kLight);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, kLight);
    setColour(juce::PopupMenu::backgroundColourId, juce::Colour(0xff575757));
    setColour(juce::PopupMenu::textColourId, kLight);
    setColour(juce::PopupMenu::highlightedTextColourId, juce::Colour(0xff575757));
    setColour(juce::Slider::thumbColourId, kLight);
    // This id belongs to the class, not to JUCE; drawDivider reads it back from here.
    setColour(kDividerColourId, juce::Colour(0xff676767));

    // Message boxes are the platform's own where it has them. Where it has
    // none (Linux), JUCE draws them with this look-and-feel, whose button text
    // is light: on JUCE's light box it could not be read, so the box takes
    // the panels' dark colours.
    setColour(juce::AlertWindow::backgroundColourId, juce::Colour(0xff333333));
    setColour(juce::AlertWindow::textColourId, kLight);
    setColour(juce::AlertWindow::outlineColourId, juce::Colour(0xff676767));

    setUsingNativeAlertWindows(true);
}

// Works on a copy of the font, so height and the other attributes stay as asked while family and
// style may change.
juce::Typeface::Ptr QuindelLookAndFeel::getTypefaceForFont(const juce::Font& font)
{
    // A font made without a family carries JUCE's placeholder name for the default sans-serif, not
    // a real family. It is swapped first, so that such text gets the same substitute as text that
    // asks for the family by name.
    juce::String name = font.getTypefaceName();
    if (name == juce::Font::getDefaultSansSerifFontName())
        name = kTypefaceName; // the default this look-and-feel sets
    // JUCE's other placeholders, for serif and monospaced, also begin with '<'. They name no
    // family that could be looked up, so the base class resolves them.
    if (name.isEmpty() || name.startsWithChar('<'))
        return LookAndFeel_V3::getTypefaceForFont(font);

    // A family missing here (Arial on Linux) is drawn with its installed
    // substitute, in the nearest style it has ("Light" is often missing).
    juce::Font mapped(font);
    const juce::String family = installedFontFamily(name);
    mapped.setTypefaceName(family);
    // A placeholder has no list of installed styles to choose from, so the requested style is left
    // alone.
    if (!family.startsWithChar('<'))
        mapped.setTypefaceStyle(installedFontStyle(family, font.getTypefaceStyle()));
    return juce::Font::getDefaultTypefaceForFont(mapped);
}

// Hover and press are ignored: the look changes with the toggle state alone. A button that is off
// gets no fill, so whatever lies behind it shows through the outline.
void QuindelLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&, bool, bool)
{
    // A button without the property yields an empty var, which converts to false: an ordinary
    // button.
    const bool talkback = static_cast<bool>(button.getProperties()[kPropertyTalkbackButton]);
    const auto width = static_cast<float>(button.getWidth());
    const auto height = static_cast<float>(button.getHeight());
    if (button.getToggleState())
    {
        g.setColour(talkback ? kTalkbackGreen : kLight);
        g.fillRoundedRectangle(0.0f, 0.0f, width, height, 2.0f);
    }
    g.setColour(kLight);
    // A stroke is centred on its path, so the half-pixel inset puts the 1-pixel line on whole
    // pixels. For a width of 74 the path runs from 0.5 to 73.5 and the line covers 0 to 74, uncut
    // at the edges.
    g.drawRoundedRectangle(0.5f, 0.5f, width - 1.0f, height - 1.0f, 2.0f, 1.0f);
}

juce::Font QuindelLookAndFeel::getTextButtonFont(juce::TextButton&, int)
{
    // For callers that ask the look-and-feel for a button's font, for instance to measure a width
    // that fits the text. drawButtonText sets its own size, so a change here does not alter the
    // text it draws.
    return lightFont(10.0f);
}

void QuindelLookAndFeel::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    // Must follow the same toggle state as the fill in drawButtonBackground, or light text would
    // land on a light fill.
    g.setColour(button.getToggleState() ? kDarkText : kLight);
    g.setFont(lightFont(14.0f));
    g.drawFittedText(button.getButtonText(), button.getLocalBounds(), juce::Justification::centred, 1);
}

void QuindelLookAndFeel::drawTickBox(juce::Graphics& g, juce::Component& component, float x, float, float, float,
                                     bool ticked, bool, bool, bool)
{
    // Takes only x from the caller; size and vertical place are fixed here. In a component 25 high
    // the 9-pixel square starts at y = 8.
    const juce::Rectangle<float> box(x, (static_cast<float>(component.getHeight()) - 9.0f) / 2.0f, 9.0f, 9.0f);
    // Ticked is shown by a red fill, not by a tick mark. The 2-pixel border drawn over it leaves 5
    // by 5 pixels of red.
    if (ticked)
    {
        g.setColour(juce::Colour(0xffd0021b));
        g.fillRect(box);
    }
    g.setColour(kLight);
    g.drawRect(box, 2.0f);
}

juce::Font QuindelLookAndFeel::getPopupMenuFont()
{
    return lightFont(12.0f);
}

void QuindelLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool, int, int, int, int,
                                      juce::ComboBox& box)
{
    const juce::Rectangle<float> outline(0.5f, 0.5f, static_cast<float>(width) - 1.0f,
                                         static_cast<float>(height) - 1.0f);
    g.setColour(colourOr(box, juce::ComboBox::buttonColourId, kLight));
    g.fillRoundedRectangle(outline, 2.0f);

    // The arrow is 8 wide and 7 high, and begins 15 pixels from the right edge, just where
    // positionComboBoxText ends the text. In a box 100 by 20 it spans x 85 to 93 and y 6.5 to
    // 13.5. Change both places together.
    const float top = static_cast<float>(height - 7) / 2.0f;
    juce::Path arrow;
    arrow.addTriangle(static_cast<float>(width - 15), top, static_cast<float>(width - 7), top,
                      static_cast<float>(width - 11), top + 7.0f);
    g.setColour(colourOr(box, juce::ComboBox::arrowColourId, juce::Colour(0xff333333)));
    g.fillPath(arrow);

    // The veil goes on last so that it dims the arrow as well as the fill. The text is a child
    // label, painted afterwards, and is not dimmed.
    if (!box.isEnabled())
    {
        // withAlpha takes either a uint8 or a float; a plain int literal would be ambiguous, hence
        // the cast.
        g.setColour(juce::Colours::black.withAlpha(static_cast<juce::uint8>(0x26)));
        g.fillRoundedRectangle(outline, 2.0f);
    }
}

juce::Font QuindelLookAndFeel::getComboBoxFont(juce::ComboBox& box)
{
    juce::Font font(std::min(0.85f * static_cast<float>(box.getHeight()), 15.0f));
    font.setHeight(13.0f);
    // The pointer is null when the box has no such property, which keeps the height of 13;
    // converting a missing value would give a height of 0.
    if (const juce::var* height = box.getProperties().getVarPointer(kPropertyFontHeight))
        font.setHeight(static_cast<float>(static_cast<double>(*height)));
    return font;
}

juce::Label* QuindelLookAndFeel::createComboBoxTextBox(juce::ComboBox& box)
{
    juce::Label* label = LookAndFeel_V3::createComboBoxTextBox(box);
    label->setBorderSize(juce::BorderSize<int>(0));
    // A minimum scale of 1 forbids squeezing: a text too long for the box is cut short with an
    // ellipsis instead of being drawn narrower.
    label->setMinimumHorizontalScale(1.0f);
    return label;
}

void QuindelLookAndFeel::positionComboBoxText(juce::ComboBox& box, juce::Label& label)
{
    label.setBounds(0, 0, box.getWidth() - 15, box.getHeight());
    // The font height is read from the box's property at this point, so a later change to the
    // property shows only after the box is laid out again.
    label.setFont(getComboBoxFont(box));
    label.setJustificationType(juce::Justification::centred);
}

// Keeps the label's height but replaces its family and style, so a bold label is drawn light too.
// The text label inside a combo box passes through here as well: getComboBoxFont decides its size,
// not its weight.
juce::Font QuindelLookAndFeel::getLabelFont(juce::Label& label)
{
    juce::Font font = label.getFont();
    font.setTypefaceName(kTypefaceName);
    font.setTypefaceStyle(kTypefaceStyleLight);
    return font;
}

int QuindelLookAndFeel::trackThickness(const juce::Slider& slider)
{
    const juce::String name = slider.getName();
    if (name == kChannelPanName)
        return 6;
    if (name == kOutputGainName)
        return 8;
    return 10; // "channel-gain" and any other slider
}

// JUCE also uses this radius to shorten the slider's travel at both ends, so it affects where
// sliderPos can go as well as the thumb's size.
int QuindelLookAndFeel::getSliderThumbRadius(juce::Slider& slider)
{
    const juce::String name = slider.getName();
    return (name == kChannelPanName || name == kOutputGainName) ? 7 : 10;
}

void QuindelLookAndFeel::drawLinearSliderBackground(juce::Graphics& g, int x, int y, int width, int height,
                                                    float sliderPos, float, float, const juce::Slider::SliderStyle,
                                                    juce::Slider& slider)
{
    // The name sets the thickness, while the property read below selects the centre-out bar; a pan
    // slider needs both to get the slim track and the bar.
    const float t = static_cast<float>(trackThickness(slider));
    const bool vertical = slider.isVertical();
    // Rounding the offset keeps the track on whole pixels across its width: 10 thick in a slider
    // 26 wide, it starts 8 pixels in.
    const juce::Rectangle<float> track =
        vertical ? juce::Rectangle<float>(static_cast<float>(x + juce::roundToInt((width - t) / 2.0f)),
                                          static_cast<float>(y), t, static_cast<float>(height))
                 : juce::Rectangle<float>(static_cast<float>(x),
                                          static_cast<float>(y + juce::roundToInt((height - t) / 2.0f)),
                                          static_cast<float>(width), t);
    const float corner = std::min(track.getWidth(), track.getHeight()) / 2.0f;
    const bool pan = static_cast<bool>(slider.getProperties()[kPropertyPanFader]);

    g.setColour(pan ? juce::Colour(0xff000000) : juce::Colour(0xff333333));
    g.fillRoundedRectangle(track, corner);
    g.setColour(juce::Colour(0xffa1a1a1));
    g.drawRoundedRectangle(track, corner, 1.0f);

    juce::Rectangle<float> bar;
    if (pan)
    {
        // Centre-out: a thin bar from the middle of the travel to the thumb.
        if (vertical)
        {
            const float centre = track.getCentreY();
            // The smaller coordinate and the absolute distance keep the bar's size from going
            // negative on either side. With the centre at 50 and the thumb at 30 it starts at 30
            // and is 20 long; with the thumb at the centre its length is 0.
            bar = {track.getCentreX() - 1.0f, std::min(centre, sliderPos), 2.0f, std::abs(sliderPos - centre)};
        }
        else
        {
            const float centre = track.getCentreX();
            bar = {std::min(centre, sliderPos), track.getCentreY() - 1.0f, std::abs(sliderPos - centre), 2.0f};
        }
        g.setColour(juce::Colour(0xff5447fd));
    }
    else
    {
        // Filled from the bottom, or from the left, up to the thumb. The clamp keeps the bar's
        // moving edge on the track.
        bar = vertical ? track.withTop(std::clamp(sliderPos, track.getY(), track.getBottom()))
                       : track.withRight(std::clamp(sliderPos, track.getX(), track.getRight()));
        g.setColour(juce::Colour(0xffa1a1a1));
    }
    // The radius may not exceed half the bar's shorter side, or the corners would overlap. The
    // 2-pixel pan bar gets at most 1, though its track has 3.
    g.fillRoundedRectangle(bar, std::min(corner, std::min(bar.getWidth(), bar.getHeight()) / 2.0f));
}

void QuindelLookAndFeel::drawLinearSliderThumb(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                               float, float, const juce::Slider::SliderStyle, juce::Slider& slider)
{
    const float r = static_cast<float>(getSliderThumbRadius(slider));
    const juce::Point<float> centre =
        slider.isVertical() ? juce::Point<float>(static_cast<float>(x) + static_cast<float>(width) / 2.0f, sliderPos)
                            : juce::Point<float>(sliderPos, static_cast<float>(y) + static_cast<float>(height) / 2.0f);
    const auto thumb = juce::Rectangle<float>(2.0f * r, 2.0f * r).withCentre(centre);
    g.setColour(slider.findColour(juce::Slider::thumbColourId));
    g.fillRoundedRectangle(thumb, r / 2.0f);
    if (slider.isMouseOverOrDragging())
    {
        // The hover shade fades from a quarter black at the top to clear at the bottom. Radius 7
        // gives a 14-pixel thumb with a 6-pixel shade and corners of 1; radius 10 gives 20, 12 and
        // 3.
        const auto inner = thumb.reduced(4.0f);
        g.setGradientFill(juce::ColourGradient(juce::Colours::black.withAlpha(static_cast<juce::uint8>(0x40)),
                                               inner.getX(), inner.getY(), juce::Colours::transparentBlack,
                                               inner.getX(), inner.getBottom(), false));
        g.fillRoundedRectangle(inner, std::max(1.0f, r - 7.0f));
    }
}

void QuindelLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar&, int width, int height, double progress,
                                         const juce::String& text)
{
    const juce::Colour background(0xff2e2e2e);
    const juce::Colour fill(0xff979797);
    g.setColour(background);
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 2.0f);
    // JUCE uses a progress outside 0 to 1 for "unknown" and animates the bar. Here the value is
    // clamped: a negative one gives an empty bar without animation.
    const double filled = std::clamp(progress, 0.0, 1.0) * width;
    // A sliver narrower than the corner radius is left out. On a bar 440 wide, 0.004 gives 1.76
    // pixels and draws nothing, 0.5 gives 220.
    if (filled > 2.0)
    {
        g.setColour(fill);
        g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(filled), static_cast<float>(height), 2.0f);
    }
    if (text.isNotEmpty())
    {
        // The text lies partly on the fill and partly on the background as the bar grows, so its
        // colour has to stand out from both.
        g.setColour(juce::Colour::contrasting(background, fill));
        g.setFont(static_cast<float>(height) * 0.6f);
        g.drawText(text, 0, 0, width, height, juce::Justification::centred, false);
    }
}

// The size must not be empty, as a JUCE image needs at least one pixel each way; drawMeter returns
// before calling here in that case.
juce::Image QuindelLookAndFeel::meterImage(bool vertical, juce::Rectangle<int> bounds)
{
    juce::String key;
    // The spaces keep neighbouring numbers apart, so that 1 and 12 do not read like 11 and 2.
    // Position is part of the key, so equal meters at different places have separate images.
    key << (vertical ? 1 : 0) << ' ' << bounds.getX() << ' ' << bounds.getY() << ' ' << bounds.getWidth() << ' '
        << bounds.getHeight();
    for (const GradientStop& stop : kMeterStops)
        key << ' ' << juce::String::toHexString(static_cast<int>(stop.argb)) << ' ' << stop.position;
    const juce::int64 hash = key.hashCode64();
    // The cache may drop an image that has gone unused for a while; the bar is then simply drawn
    // again below.
    if (juce::Image cached = juce::ImageCache::getFromHashCode(hash); cached.isValid())
        return cached;

    const int w = bounds.getWidth(), h = bounds.getHeight();
    // Starts fully transparent, which leaves the corners outside the rounded ends clear.
    juce::Image image(juce::Image::ARGB, w, h, true);
    {
        // The inner block destroys the Graphics, and so finishes the drawing, before the image is
        // cached and handed out.
        juce::Graphics g(image);
        const float thickness = static_cast<float>(vertical ? w : h);
        const float length = static_cast<float>(vertical ? h : w);
        // The round caps reach half the thickness beyond the line's ends, so the line is pulled in
        // by that much. A bar 8 wide and 166 high gives a pull of 4: the line runs from y = 162 to
        // 4 and the caps touch 166 and 0. The limit of half the length keeps the ends from
        // crossing in a bar shorter than it is thick.
        const float pull = std::min(thickness / 2.0f, length / 2.0f);
        juce::Line<float> line;
        juce::Point<float> quiet, loud;
        if (vertical)
        {
            quiet = {w / 2.0f, static_cast<float>(h)};
            loud = {w / 2.0f, 0.0f};
            line = {quiet.x, quiet.y - pull, loud.x, loud.y + pull};
        }
        else
        {
            quiet = {0.0f, h / 2.0f};
            loud = {static_cast<float>(w), h / 2.0f};
            line = {quiet.x + pull, quiet.y, loud.x - pull, loud.y};
        }
        // The gradient spans the whole bar, caps included, not just the shortened line.
        juce::ColourGradient gradient(juce::Colour(kMeterStops[0].argb), quiet, juce::Colour(kMeterStops[3].argb), loud,
                                      false);
        gradient.addColour(kMeterStops[1].position, juce::Colour(kMeterStops[1].argb));
        gradient.addColour(kMeterStops[2].position, juce::Colour(kMeterStops[2].argb));
        juce::Path stroke;
        stroke.startNewSubPath(line.getStart());
        stroke.lineTo(line.getEnd());
        juce::Path outline;
        juce::PathStrokeType(thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded)
            .createStrokedPath(outline, stroke);
        g.setGradientFill(gradient);
        g.fillPath(outline);
    }
    juce::ImageCache::addImageToCache(image, hash);
    return image;
}

// Copies up to two slices of the full bar, each from the place it is drawn at. The colours
// therefore stay fixed along the meter, and the level only uncovers more of them.
void QuindelLookAndFeel::drawMeter(juce::Graphics& g, bool vertical, juce::Rectangle<int> bounds, float level,
                                   bool clipped, int clipSize, int gap)
{
    if (bounds.isEmpty())
        return;
    const juce::Image image = meterImage(vertical, bounds);
    const int length = vertical ? bounds.getHeight() : bounds.getWidth();
    const int thickness = vertical ? bounds.getWidth() : bounds.getHeight();
    // Keeps the slice within the image when the meter is shorter than the clip box. A horizontal
    // meter 100 long with a clip size of 8 copies columns 92 to 99 to its right end.
    const int clip = std::clamp(clipSize, 0, length);

    // The clip box at the loud end: the top, or the right.
    if (clipped && clip > 0)
    {
        if (vertical)
            g.drawImage(image, bounds.getX(), bounds.getY(), thickness, clip, 0, 0, thickness, clip);
        else
            g.drawImage(image, bounds.getRight() - clip, bounds.getY(), clip, thickness, length - clip, 0, clip,
                        thickness);
    }

    // The result is used as a length in pixels from the quiet end. With 60 lit in a vertical bar
    // 166 high, rows 106 to 165 go to the bottom 60 rows.
    const int lit = meterLitLength(length, clipSize, gap, level);
    if (lit <= 0)
        return;
    // The lit part from the quiet end: the bottom, or the left.
    if (vertical)
        g.drawImage(image, bounds.getX(), bounds.getBottom() - lit, thickness, lit, 0, length - lit, thickness, lit);
    else
        g.drawImage(image, bounds.getX(), bounds.getY(), lit, thickness, 0, 0, lit, thickness);
}

void QuindelLookAndFeel::drawDivider(juce::Graphics& g, juce::Rectangle<int> bounds, bool horizontal)
{
    // The colour comes from this look-and-feel, not from the component being drawn, since none is
    // passed in.
    g.setColour(isColourSpecified(kDividerColourId) ? findColour(kDividerColourId) : juce::Colours::black);
    if (horizontal)
        g.fillRect(bounds.getX(), bounds.getCentreY(), bounds.getWidth(), 1);
    else
        g.fillRect(bounds.getCentreX(), bounds.getY(), 1, bounds.getHeight());
}

void QuindelLookAndFeel::drawAlertBox(juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>& textArea,
                                      juce::TextLayout& textLayout)
{
    g.fillAll(alert.findColour(juce::AlertWindow::backgroundColourId));

    // The text leaves this column free for the icon.
    constexpr int kIconColumn = 80;
    constexpr int kMargin = 10;
    int iconSpaceUsed = 0;
    const auto type = alert.getAlertType();
    if (type != juce::MessageBoxIconType::NoIcon)
    {
        // Normally 60 pixels, the column less its margins; in a low box the height limits it, so
        // 70 high gives 50.
        const int size = juce::jmin(kIconColumn - 2 * kMargin, alert.getHeight() - 2 * kMargin);
        const juce::Rectangle<float> area(float(textArea.getX() + kMargin), float(juce::jmax(kMargin, textArea.getY())),
                                          float(size), float(size));
        juce::Path icon;
        juce::uint32 colour = 0;
        char character = 0;
        if (type == juce::MessageBoxIconType::WarningIcon)
        {
            colour = 0x55ff5555;
            character = '!';
            icon.addTriangle(area.getCentreX(), area.getY(), area.getRight(), area.getBottom(), area.getX(),
                             area.getBottom());
            // Rounded before the character is added, so the glyph's own corners stay sharp.
            icon = icon.createPathWithRoundedCorners(5.0f);
        }
        else
        {
            // Types other than warning and info get the question mark.
            const bool info = type == juce::MessageBoxIconType::InfoIcon;
            colour = info ? 0x605555ff : 0x40b69900;
            character = info ? 'i' : '?';
            icon.addEllipse(area);
        }
        juce::GlyphArrangement glyphs;
        glyphs.addFittedText(juce::Font(area.getHeight() * 0.9f, juce::Font::bold),
                             juce::String::charToString(juce::juce_wchar(juce::uint8(character))), area.getX(),
                             area.getY(), area.getWidth(), area.getHeight(), juce::Justification::centred, false);
        glyphs.createPath(icon);
        // With the even-odd rule the glyph, lying inside the shape, becomes a hole: the box's
        // background shows through as the letter. With non-zero winding it could be filled in and
        // vanish.
        icon.setUsingNonZeroWinding(false);
        g.setColour(juce::Colour(colour));
        g.fillPath(icon);
        iconSpaceUsed = kIconColumn;
    }

    g.setColour(alert.findColour(juce::AlertWindow::textColourId));
    // Without an icon nothing is trimmed and the text has the whole area; with one it starts 80
    // pixels further right.
    textLayout.draw(g, textArea.withTrimmedLeft(iconSpaceUsed).toFloat());
    g.setColour(alert.findColour(juce::AlertWindow::outlineColourId));
    g.drawRect(0, 0, alert.getWidth(), alert.getHeight());
}
