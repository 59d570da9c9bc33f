/*
 * Turns mouse activity on a row of colour swatches into hover and choice reports. A state change
 * of an inner button makes its swatch grow and notify the picker, which records the hovered
 * colour, tells its own listeners and then updates the highlight of every swatch. A click is
 * passed on as the chosen colour but does not change m_selected; the owner does that through
 * setSelectedColour. Leaving the row puts the hover back on the selected colour.
 */
#include "client/ui/panels/HaloColourPicker.h"

HaloColourButton::HaloColourButton(const juce::String& name, float restingScale, const juce::String& colourName)
    : juce::Component(name)
    , m_restingScale(restingScale)
{
    m_button.setButtonText({});
    addAndMakeVisible(m_button);
    m_button.addListener(this);
    // Presses on the swatch's margin around the inner button count as its own.
    addMouseListener(&m_button, false);
    setColourName(colourName);
}

HaloColourButton::~HaloColourButton()
{
    // The desktop's shared animator may still be moving the button after setHighlighted; false
    // stops it without jumping to the final bounds.
    juce::Desktop::getInstance().getAnimator().cancelAnimation(&m_button, false);
    removeMouseListener(&m_button);
    m_button.removeListener(this);
}

void HaloColourButton::setColourName(const juce::String& name)
{
    m_button.getProperties().set(kColourNameProperty, name);
    // The tooltip holds the name already filled in, so it is rebuilt from the template whenever
    // the name changes.
    setTooltipTemplate(m_tooltipTemplate);
    repaint();
}

juce::String HaloColourButton::getColourName() const
{
    return m_button.getProperties()[kColourNameProperty].toString();
}

void HaloColourButton::setTooltipTemplate(const juce::String& text)
{
    m_tooltipTemplate = text;
    m_button.setTooltip(text.replace("{}", getColourName()));
}

juce::Rectangle<int> HaloColourButton::innerBounds() const
{
    const float scale = m_highlighted ? 1.0f : m_restingScale;
    // Rounds the scaled size up, then centres it. A 32 x 32 swatch at a resting scale of 0.7 gives
    // 22.4, hence a 23 x 23 button at (5, 5); highlighted, it fills all 32 x 32.
    const auto scaled =
        getLocalBounds().toFloat().transformedBy(juce::AffineTransform::scale(scale)).getSmallestIntegerContainer();
    return scaled.withPosition(getWidth() / 2 - scaled.getWidth() / 2, getHeight() / 2 - scaled.getHeight() / 2);
}

void HaloColourButton::setHighlighted(bool highlighted)
{
    // Set before the animation starts, because innerBounds reads it to find the target.
    m_highlighted = highlighted;
    juce::Desktop::getInstance().getAnimator().animateComponent(&m_button, innerBounds(), 1.0f, 100, false, 0.8, 0.0);
}

void HaloColourButton::resized()
{
    m_button.setBounds(innerBounds());
}

void HaloColourButton::buttonClicked(juce::Button*)
{
    call(&HaloColourButtonListener::colourButtonClicked, this);
}

void HaloColourButton::buttonStateChanged(juce::Button*)
{
    // Includes child components, so the swatch stays grown while the pointer is on either its
    // margin or its inner button.
    if (isMouseOver(true))
    {
        setHighlighted(true);
        call(&HaloColourButtonListener::colourButtonStateChanged, this);
    }
    else
    {
        setHighlighted(false);
    }
}

HaloColourPicker::~HaloColourPicker()
{
    clearSwatches();
}

void HaloColourPicker::clearSwatches()
{
    // Unregisters the picker first, since clearing the owned array deletes the swatches.
    for (auto* swatch : m_swatches)
        swatch->removeListener(this);
    m_swatches.clear();
}

void HaloColourPicker::setColours(const juce::StringArray& colours, float restingScale)
{
    clearSwatches();
    for (const auto& colour : colours)
    {
        auto* swatch = m_swatches.add(new HaloColourButton("colour", restingScale, colour));
        swatch->setSize(32, 32);
        swatch->addListener(this);
        addAndMakeVisible(swatch);
    }
    // New swatches do not change the picker's size, so JUCE would not call this by itself and they
    // would all stay at the left edge.
    resized();
}

void HaloColourPicker::setSelectedColour(const juce::String& name)
{
    m_selected = name;
    m_hovered = name;
}

void HaloColourPicker::setHoveredColour(const juce::String& name)
{
    // Stored before the call, so a listener that asks for the hovered colour gets the new one.
    m_hovered = name;
    call(&HaloColourPickerListener::colourHovered, name);
    for (auto* swatch : m_swatches)
        swatch->setHighlighted(swatch->getColourName() == name);
}

void HaloColourPicker::setTooltipTemplate(const juce::String& text)
{
    // Reaches only the swatches that exist now, and the picker keeps no copy. Call it after
    // setColours, and again whenever the swatches are replaced.
    for (auto* swatch : m_swatches)
        swatch->setTooltipTemplate(text);
}

void HaloColourPicker::colourButtonClicked(HaloColourButton* button)
{
    call(&HaloColourPickerListener::colourChosen, button->getColourName());
}

void HaloColourPicker::colourButtonStateChanged(HaloColourButton* button)
{
    setHoveredColour(button->getColourName());
}

void HaloColourPicker::alphaChanged()
{
    call(&HaloColourPickerListener::pickerAlphaChanged);
}

void HaloColourPicker::mouseExit(const juce::MouseEvent& event)
{
    // Also reported for the swatches; only leaving the whole row counts.
    if (!getScreenBounds().contains(event.getScreenPosition()))
        setHoveredColour(m_selected);
}

void HaloColourPicker::resized()
{
    const int n = m_swatches.size();
    for (int i = 0; i < n; ++i)
    {
        auto* swatch = m_swatches[i];
        const int travel = getWidth() - swatch->getWidth();
        // Spreads the swatches from edge to edge: five of width 32 in a row of 200 leave a travel
        // of 168 and land at 0, 42, 84, 126 and 168. A single swatch sits at 0, which also avoids
        // dividing by zero.
        const int x = n > 1 ? juce::roundToInt(static_cast<float>(i) / static_cast<float>(n - 1) * travel) : 0;
        swatch->setTopLeftPosition(x, 0);
    }
}
