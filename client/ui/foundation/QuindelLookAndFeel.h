#pragma once

// The GUI's dark, flat look: a palette of greys for JUCE's widgets, light
// "Arial" text (drawn with an installed metric-compatible font where Arial
// is missing), flat buttons with a green talkback button, slim slider tracks
// sized by the slider's component name, and the drawing of level meters and
// divider lines. The application installs one instance as the default.

#include "client/ui/foundation/DrawingMethods.h"

#include <juce_gui_basics/juce_gui_basics.h>

class QuindelLookAndFeel : public juce::LookAndFeel_V3, public MeterLookAndFeelMethods, public DividerLookAndFeelMethods
{
public:
    // The colour id of divider lines.
    static constexpr int kDividerColourId = 1;

    QuindelLookAndFeel();
    ~QuindelLookAndFeel() override = default;

    juce::Typeface::Ptr getTypefaceForFont(const juce::Font& font) override;

    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool highlighted, bool down) override;
    juce::Font getTextButtonFont(juce::TextButton& button, int buttonHeight) override;
    void drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down) override;
    void drawTickBox(juce::Graphics& g, juce::Component& component, float x, float y, float w, float h, bool ticked,
                     bool enabled, bool highlighted, bool down) override;

    juce::Font getPopupMenuFont() override;

    void drawComboBox(juce::Graphics& g, int width, int height, bool down, int buttonX, int buttonY, int buttonW,
                      int buttonH, juce::ComboBox& box) override;
    juce::Font getComboBoxFont(juce::ComboBox& box) override;
    juce::Label* createComboBoxTextBox(juce::ComboBox& box) override;
    void positionComboBoxText(juce::ComboBox& box, juce::Label& label) override;

    juce::Font getLabelFont(juce::Label& label) override;

    void drawLinearSliderBackground(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                    float minSliderPos, float maxSliderPos, const juce::Slider::SliderStyle style,
                                    juce::Slider& slider) override;
    void drawLinearSliderThumb(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                               float minSliderPos, float maxSliderPos, const juce::Slider::SliderStyle style,
                               juce::Slider& slider) override;
    int getSliderThumbRadius(juce::Slider& slider) override;

    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height, double progress,
                         const juce::String& text) override;

    // JUCE's message box with its icon inside the box, in the column left of
    // the text.
    void drawAlertBox(juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>& textArea,
                      juce::TextLayout& textLayout) override;

    void drawMeter(juce::Graphics& g, bool vertical, juce::Rectangle<int> bounds, float level, bool clipped,
                   int clipSize, int gap) override;
    void drawDivider(juce::Graphics& g, juce::Rectangle<int> bounds, bool horizontal) override;

    // The track thickness of a linear slider, by its component name.
    static int trackThickness(const juce::Slider& slider);
    // The fully lit bar of a meter of that size and orientation, drawn once
    // and kept in JUCE's image cache.
    static juce::Image meterImage(bool vertical, juce::Rectangle<int> bounds);
};
