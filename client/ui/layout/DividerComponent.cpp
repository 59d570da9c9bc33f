/*
 * Leaves the painting to the look-and-feel when that implements LookAndFeelMethods, passing the
 * local bounds and the orientation.
 */
#include "client/ui/layout/DividerComponent.h"

DividerComponent::DividerComponent(bool horizontal) : m_horizontal(horizontal) {}

void DividerComponent::paint(juce::Graphics& g)
{
    if (auto* methods = dynamic_cast<LookAndFeelMethods*>(&getLookAndFeel()))
        methods->drawDivider(g, getLocalBounds(), m_horizontal);
}
