/*
 * Splits the component's area into equal cells along one axis and gives them to the children in
 * child order. Every trigger ends in layout(), which raises m_layingOut so that the child bounds
 * it sets do not start a nested pass.
 */
#include "client/ui/GridContainer.h"

GridContainer::GridContainer(int orientation) : m_orientation(orientation) {}

void GridContainer::setOrientation(int orientation)
{
    m_orientation = orientation;
    layout();
}

void GridContainer::childrenChanged()
{
    layout();
}

void GridContainer::resized()
{
    if (!m_layingOut)
        layout();
}

void GridContainer::childBoundsChanged(juce::Component*)
{
    if (!m_layingOut)
        layout();
}

void GridContainer::layout()
{
    const juce::ScopedValueSetter<bool> guard(m_layingOut, true);
    const int count = getNumChildComponents();
    if (count == 0)
        return;
    // Integer division, guarded above against zero children: 100 pixels over 3 children give 33
    // each.
    const int width = getWidth() / count;
    const int height = getHeight() / count;
    for (int i = 0; i < count; ++i)
    {
        auto* child = getChildComponent(i);
        if (m_orientation == Horizontal)
            child->setBounds(i * width, 0, width, getHeight());
        else if (m_orientation == Vertical)
            child->setBounds(0, i * height, getWidth(), height);
        else
            child->setBounds(0, 0, 0, 0);
    }
}
