#pragma once

// The swatches of the gain-halo colour panel: HaloColourButton is one colour
// swatch (an inner button that grows to full size while highlighted), and
// HaloColourPicker a row of swatches, one per colour the device offers,
// that reports the colour hovered and the colour chosen.

#include "client/base/Listenable.h"

#include <juce_gui_basics/juce_gui_basics.h>

class HaloColourButton;

class HaloColourButtonListener
{
public:
    virtual ~HaloColourButtonListener() = default;
    virtual void colourButtonClicked(HaloColourButton* button) = 0;
    virtual void colourButtonStateChanged(HaloColourButton* button) = 0;
};

class HaloColourButton : public juce::Component,
                         public Listenable<HaloColourButtonListener>,
                         public juce::TooltipClient,
                         public juce::Button::Listener
{
public:
    // The property of the inner button that names its colour; the
    // look-and-feel paints the button in it.
    static constexpr const char* kColourNameProperty = "colourName";

    HaloColourButton(const juce::String& name, float restingScale, const juce::String& colourName);
    ~HaloColourButton() override;

    void setColourName(const juce::String& name);
    juce::String getColourName() const;
    // "{}" in the template stands for the colour name.
    void setTooltipTemplate(const juce::String& text);
    // Grows the inner button to the whole swatch (true) or back to the
    // resting scale, animated.
    void setHighlighted(bool highlighted);
    bool isHighlighted() const { return m_highlighted; }

    juce::String getTooltip() override { return m_button.getTooltip(); }
    void resized() override;
    void buttonClicked(juce::Button* button) override;
    void buttonStateChanged(juce::Button* button) override;

    juce::TextButton& getInnerButton() { return m_button; }
    // The inner button's bounds for the current highlight.
    juce::Rectangle<int> innerBounds() const;

private:
    juce::TextButton m_button;
    float m_restingScale;
    bool m_highlighted = false;
    juce::String m_tooltipTemplate;
};

class HaloColourPickerListener
{
public:
    virtual ~HaloColourPickerListener() = default;
    virtual void colourChosen(const juce::String& colour) = 0;
    virtual void colourHovered(const juce::String& colour) = 0;
    virtual void pickerAlphaChanged() = 0;
};

class HaloColourPicker : public juce::Component,
                         public Listenable<HaloColourPickerListener>,
                         public HaloColourButtonListener
{
public:
    HaloColourPicker() = default;
    ~HaloColourPicker() override;

    // One 32 x 32 swatch named "colour" per colour, replacing earlier ones.
    void setColours(const juce::StringArray& colours, float restingScale);
    // The colour of the edited role; no notification, no highlight.
    void setSelectedColour(const juce::String& name);
    // Tells the listeners, then highlights exactly the swatch of that colour.
    void setHoveredColour(const juce::String& name);
    const juce::String& getHoveredColour() const { return m_hovered; }
    const juce::String& getSelectedColour() const { return m_selected; }
    void setTooltipTemplate(const juce::String& text);

    void colourButtonClicked(HaloColourButton* button) override;
    void colourButtonStateChanged(HaloColourButton* button) override;
    void alphaChanged() override;
    void mouseExit(const juce::MouseEvent& event) override;
    void resized() override;

    const juce::OwnedArray<HaloColourButton>& getSwatches() const { return m_swatches; }

private:
    void clearSwatches();

    juce::OwnedArray<HaloColourButton> m_swatches;
    juce::String m_selected;
    juce::String m_hovered;
};
