// The look-and-feel, headless: widgets painted into images, and the fonts
// it draws text with.

#include "client/ui/foundation/FontMapping.h"
#include "client/ui/foundation/QuindelLookAndFeel.h"
#include "client/ui/foundation/UiConstants.h"
#include "tests/gui/support/HeadlessGui.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

namespace {

using namespace UiConstants;

// Each test gets a fresh fixture whose look-and-feel is JUCE's default while it runs, so a plain
// widget put through render() is drawn by it without being told to. Tests either judge single
// pixels or pixel counts of such an image, or call the drawing and sizing methods directly.
class LookAndFeelTest : public ::testing::Test
{
protected:
    // The members are complete before this body runs, so the default never points to a half-built
    // object.
    LookAndFeelTest() { juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel); }
    // This body runs before the members are destroyed. Without the reset JUCE would keep a pointer
    // to a look-and-feel that is gone.
    ~LookAndFeelTest() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }

    // The component as it paints itself, on a transparent background.
    static juce::Image render(juce::Component& component)
    {
        // The last argument clears the image, so an alpha of 0 later means that nothing was
        // painted there. The component needs its bounds before this call, because they give the
        // image its size.
        juce::Image image(juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
        juce::Graphics g(image);
        component.paintEntireComponent(g, false);
        return image;
    }

    // An empty area stands for the whole image. Only exact matches count: pixels blended at a soft
    // edge are left out, which is why the tests ask for modest minimum counts. Right and bottom
    // are exclusive, so {120, 0, 70, 20} covers x = 120 to 189.
    static int countPixels(const juce::Image& image, juce::Colour colour, juce::Rectangle<int> area = {})
    {
        if (area.isEmpty())
            area = image.getBounds();
        int count = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                count += image.getPixelAt(x, y) == colour ? 1 : 0;
        return count;
    }

    // Declared before the look-and-feel so that it is constructed first and destroyed last.
    guitest::HeadlessGui loop;
    QuindelLookAndFeel lookAndFeel;
};

TEST_F(LookAndFeelTest, SlidersAreSizedByTheirName)
{
    struct Case
    {
        const char* name;
        int track;
        int radius;
    };
    // The empty and the unknown name expect the same 10 and 10 as the channel gain: a slider
    // without a special name falls back to these sizes.
    const Case cases[] = {{kChannelGainName, 10, 10},
                          {kChannelPanName, 6, 7},
                          {kOutputGainName, 8, 7},
                          {"", 10, 10},
                          {"another", 10, 10}};
    for (const auto& c : cases)
    {
        juce::Slider slider(c.name);
        EXPECT_EQ(QuindelLookAndFeel::trackThickness(slider), c.track) << c.name;
        EXPECT_EQ(lookAndFeel.getSliderThumbRadius(slider), c.radius) << c.name;
    }
}

TEST_F(LookAndFeelTest, VerticalTrackIsCentredAndAsThickAsItsName)
{
    juce::Slider slider(juce::Slider::LinearVertical, juce::Slider::NoTextBox);
    slider.setName(kOutputGainName);
    slider.setRange(0.0, 1.0);
    slider.setValue(0.0); // the thumb at the bottom: the track shows above it
    slider.setBounds(0, 0, 40, 200);
    const juce::Image image = render(slider);
    // An 8-pixel track in a 40-pixel column: x = 16 to 23, drawn in 0xff333333
    // inside its 0xffa1a1a1 outline.
    const int y = 60;
    // The probes at 14 and 25 lie two pixels outside the track, so a soft edge in column 15 or 24
    // would not fail the test.
    EXPECT_EQ(image.getPixelAt(14, y).getAlpha(), 0) << "left of the track";
    EXPECT_EQ(image.getPixelAt(25, y).getAlpha(), 0) << "right of the track";
    EXPECT_EQ(image.getPixelAt(19, y), juce::Colour(0xff333333));
    EXPECT_EQ(image.getPixelAt(20, y), juce::Colour(0xff333333));
}

TEST_F(LookAndFeelTest, PanFaderHasABlackTrackAndACentreOutBar)
{
    juce::Slider slider(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
    slider.setName(kChannelPanName);
    slider.getProperties().set(kPropertyPanFader, true);
    slider.setRange(-100.0, 100.0);
    slider.setValue(-100.0); // the thumb far left; the bar runs from the centre to it
    slider.setBounds(0, 0, 200, 20);
    const juce::Image image = render(slider);
    // The centre is x = 100. The areas keep clear of it by at least five pixels and start at 40 on
    // the left, away from the thumb. They are 70 and 55 pixels wide, so a single unbroken row of
    // the colour already exceeds 50.
    EXPECT_GT(countPixels(image, juce::Colour(0xff000000), {120, 0, 70, 20}), 50) << "black track right of centre";
    EXPECT_GT(countPixels(image, juce::Colour(0xff5447fd), {40, 0, 55, 20}), 50) << "blue bar left of centre";
    EXPECT_EQ(countPixels(image, juce::Colour(0xff5447fd), {105, 0, 95, 20}), 0) << "no bar right of centre";
}

TEST_F(LookAndFeelTest, ButtonsAreFlatWithAGreenTalkbackButton)
{
    struct Case
    {
        const char* what;
        bool talkback;
        bool on;
        juce::uint32 fill; // 0: not filled
    };
    const Case cases[] = {{"talkback on", true, true, 0xff03fd81},
                          {"plain on", false, true, 0xffd8d8d8},
                          {"plain off", false, false, 0},
                          {"talkback off", true, false, 0}};
    for (const auto& c : cases)
    {
        juce::TextButton button("TALKBACK");
        // The property is set in every case, to false for the plain buttons, so its value must
        // decide the colour and not its mere presence.
        button.getProperties().set(kPropertyTalkbackButton, c.talkback);
        button.setClickingTogglesState(true);
        button.setToggleState(c.on, juce::dontSendNotification);
        button.setBounds(0, 0, 120, 30);
        const juce::Image image = render(button);
        // The point (4, 15) is inside the outline and left of the area searched for text, so it
        // shows the fill alone. An unfilled button is judged by alpha, as a transparent pixel has
        // no colour to compare.
        if (c.fill != 0)
            EXPECT_EQ(image.getPixelAt(4, 15), juce::Colour(c.fill)) << c.what;
        else
            EXPECT_EQ(image.getPixelAt(4, 15).getAlpha(), 0) << c.what;
        // The outline is drawn either way, and the text is dark on a fill
        // and light on the outline-only button.
        EXPECT_EQ(image.getPixelAt(60, 0), juce::Colour(0xffd8d8d8)) << c.what;
        // The light text has the colour of the outline. The searched area, x = 20 to 99 and y = 5
        // to 24 of a 120 by 30 button, stays off the border so that outline pixels are not counted
        // as text.
        const juce::Colour text = c.on ? juce::Colour(0xff2e2e2e) : juce::Colour(0xffd8d8d8);
        EXPECT_GT(countPixels(image, text, {20, 5, 80, 20}), 10) << c.what;
    }
}

TEST_F(LookAndFeelTest, DisabledComboBoxIsGreyedOut)
{
    juce::ComboBox enabled, disabled;
    for (auto* box : {&enabled, &disabled})
    {
        box->addItem("44.1kHz", 1);
        box->setBounds(0, 0, 120, 24);
    }
    disabled.setEnabled(false);
    const juce::Colour plain = render(enabled).getPixelAt(105, 3);
    const juce::Colour greyed = render(disabled).getPixelAt(105, 3);
    EXPECT_EQ(plain, juce::Colour(0xffdfdfdf));
    // Black at alpha 0x26, 38 of 255, darkens each channel by about 15 %: 0xdf, or 223, becomes
    // about 190. The cast picks the overload that takes 0 to 255; a bare int would be ambiguous
    // with the float one.
    EXPECT_EQ(greyed, juce::Colour(0xffdfdfdf).overlaidWith(juce::Colours::black.withAlpha(juce::uint8(0x26))));
}

TEST_F(LookAndFeelTest, ComboBoxFontTakesTheFontHeightProperty)
{
    juce::ComboBox box;
    box.setBounds(0, 0, 120, 40);
    // Without the property the height is 13, even in a box 40 pixels high.
    EXPECT_FLOAT_EQ(lookAndFeel.getComboBoxFont(box).getHeight(), 13.0f);
    box.getProperties().set(kPropertyFontHeight, 17);
    EXPECT_FLOAT_EQ(lookAndFeel.getComboBoxFont(box).getHeight(), 17.0f);
}

TEST_F(LookAndFeelTest, ProgressBarFillsOnlyBeyondTwoPixels)
{
    struct Case
    {
        double progress;
        bool filled;
    };
    // At a width of 200, 2.0 / 200.0 is exactly two pixels and must stay unfilled, so the limit
    // itself is excluded. Half fills 100 pixels, which reaches x = 1 but not x = 150.
    const Case cases[] = {{0.0, false}, {2.0 / 200.0, false}, {0.5, true}, {1.0, true}};
    for (const auto& c : cases)
    {
        juce::Image image(juce::Image::ARGB, 200, 20, true);
        juce::Graphics g(image);
        // The bar keeps a reference to this variable, so it must be a non-const double that
        // outlives the bar.
        double progress = c.progress;
        juce::ProgressBar bar(progress);
        lookAndFeel.drawProgressBar(g, bar, 200, 20, c.progress, {});
        EXPECT_EQ(image.getPixelAt(1, 10) == juce::Colour(0xff979797), c.filled) << c.progress;
        EXPECT_EQ(image.getPixelAt(150, 10), c.progress >= 1.0 ? juce::Colour(0xff979797) : juce::Colour(0xff2e2e2e))
            << c.progress;
    }
}

// Which rows of a vertical meter were drawn (alpha above zero).
std::vector<bool> litRows(const juce::Image& image)
{
    // Index 0 is the top row. Only the middle column is sampled, so the result says nothing about
    // the meter's width.
    std::vector<bool> rows;
    for (int y = 0; y < image.getHeight(); ++y)
        rows.push_back(image.getPixelAt(image.getWidth() / 2, y).getAlpha() > 0);
    return rows;
}

TEST_F(LookAndFeelTest, MeterDrawsTheClipBoxAndTheLitLength)
{
    const juce::Rectangle<int> bounds(0, 0, 8, 100);
    struct Case
    {
        float level;
        bool clipped;
        int clipRows;  // lit rows at the top
        int litBottom; // lit rows from the bottom
    };
    // 100 rows: a 10-row clip box, a 1-row gap, 89 rows of bar.
    const Case cases[] = {
        {0.0f, true, 10, 0}, {0.0f, false, 0, 0}, {1.0f, false, 0, 89}, {1.0f, true, 10, 89}, {0.6f, false, 0, 53}};
    for (const auto& c : cases)
    {
        juce::Image image(juce::Image::ARGB, bounds.getWidth(), bounds.getHeight(), true);
        {
            // The context ends with this scope, before the pixels are read, so no drawing can
            // still be pending in it.
            juce::Graphics g(image);
            lookAndFeel.drawMeter(g, true, bounds, c.level, c.clipped, 10, 1);
        }
        // For level 0.6, 89 rows times 0.6 is 53.4, cut to 53, so rows 47 to 99 are lit. At full
        // level the bar starts at row 11, leaving row 10 dark as the gap below the clip box.
        std::vector<bool> expected;
        for (int y = 0; y < 100; ++y)
            expected.push_back(y < c.clipRows || y >= 100 - c.litBottom);
        EXPECT_EQ(litRows(image), expected) << "level " << c.level << " clipped " << c.clipped;
    }
}

TEST_F(LookAndFeelTest, MeterBarRunsFromGreenAtTheBottomToRedAtTheTop)
{
    const juce::Image bar = QuindelLookAndFeel::meterImage(true, {0, 0, 8, 200});
    // Sampled a little inside both ends. Only the stronger channel is compared, so the exact
    // shades may change.
    const juce::Colour bottom = bar.getPixelAt(4, 190), top = bar.getPixelAt(4, 8);
    EXPECT_GT(bottom.getGreen(), bottom.getRed());
    EXPECT_GT(top.getRed(), top.getGreen());
}

TEST_F(LookAndFeelTest, MetersOfOneSizeShareTheirImage)
{
    const juce::Image first = QuindelLookAndFeel::meterImage(true, {0, 0, 6, 96});
    const juce::Image second = QuindelLookAndFeel::meterImage(true, {0, 0, 6, 96});
    const juce::Image sideways = QuindelLookAndFeel::meterImage(false, {0, 0, 6, 96});
    // A juce::Image is a handle to shared pixel data, so equal pointers mean one image and not
    // just equal contents. All three handles are still held here, so an address cannot have been
    // reused.
    EXPECT_EQ(first.getPixelData(), second.getPixelData());
    EXPECT_NE(first.getPixelData(), sideways.getPixelData());
}

TEST_F(LookAndFeelTest, DividerIsOnePixelThroughTheCentre)
{
    // The odd height gives a single middle row: row 5, with five rows on either side. The loop
    // also requires that no other row has the divider's colour.
    juce::Image image(juce::Image::ARGB, 40, 11, true);
    {
        juce::Graphics g(image);
        lookAndFeel.drawDivider(g, image.getBounds(), true);
    }
    for (int y = 0; y < 11; ++y)
        EXPECT_EQ(image.getPixelAt(20, y) == juce::Colour(0xff676767), y == 5) << y;
}

TEST_F(LookAndFeelTest, ArialIsDrawnWithAnInstalledFont)
{
    // This is the typeface itself where it is installed, otherwise a substitute, whose name is
    // checked only on machines without the typeface.
    const juce::String family = installedFontFamily(kTypefaceName);
    EXPECT_TRUE(juce::Font::findAllTypefaceNames().contains(family)) << family;
    if (!juce::Font::findAllTypefaceNames().contains(kTypefaceName))
    {
        EXPECT_EQ(family, "Liberation Sans") << "the metric-compatible substitute of Arial";
    }
    EXPECT_FALSE(installedFontStyle(family, kTypefaceStyleLight).isEmpty());

    // Text in the GUI's own font has glyphs, and they are drawn.
    const juce::Font font(kTypefaceName, kTypefaceStyleLight, 14.0f);
    // The text has 20 characters, so 50 pixels is a low bar that a font without usable glyphs
    // would still miss.
    EXPECT_GT(font.getStringWidthFloat("No Hardware Detected"), 50.0f);
    // The label is given no font or colour, so both come from the defaults in force. Thin strokes
    // leave few pixels in the pure text colour, hence the low count.
    juce::Label label({}, "No Hardware Detected");
    label.setBounds(0, 0, 200, 30);
    EXPECT_GT(countPixels(render(label), juce::Colour(0xffd8d8d8)), 20);
}

} // namespace
