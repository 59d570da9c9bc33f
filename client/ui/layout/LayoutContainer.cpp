/*
 * Turns changes of orientation, children and bounds into calls of layout(), which subclasses fill
 * in through placeChildren().
 */
#include "client/ui/layout/LayoutContainer.h"

void LayoutContainer::setOrientation(int orientation)
{
    m_orientation = orientation;
    layout();
}

void LayoutContainer::childrenChanged()
{
    layout();
}

void LayoutContainer::resized()
{
    if (!m_layingOut)
        layout();
}

void LayoutContainer::childBoundsChanged(juce::Component*)
{
    if (!m_layingOut)
        layout();
}

void LayoutContainer::layout()
{
    // Restores the earlier value on exit, so a nested call leaves the flag set.
    const juce::ScopedValueSetter<bool> guard(m_layingOut, true);
    placeChildren();
}
