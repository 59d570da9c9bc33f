/*
 * Places children one after another, keeping each child's own length along the orientation and
 * stretching it across the other axis. Changes to settings, children or bounds rerun layout(),
 * which may then resize the container itself.
 */
#include "client/ui/StackContainer.h"

StackContainer::StackContainer(int orientation) : m_orientation(orientation) {}

void StackContainer::setOrientation(int orientation)
{
    m_orientation = orientation;
    layout();
}

void StackContainer::setSpacing(int spacing)
{
    m_spacing = spacing;
    layout();
}

void StackContainer::setFitToContent(bool fit)
{
    m_fitToContent = fit;
    layout();
}

void StackContainer::childrenChanged()
{
    layout();
}

void StackContainer::resized()
{
    if (!m_layingOut)
        layout();
}

void StackContainer::childBoundsChanged(juce::Component*)
{
    if (!m_layingOut)
        layout();
}

void StackContainer::layout()
{
    // Both the children's setBounds and the final setSize call back into this object; the flag
    // stops those calls from starting layout again.
    const juce::ScopedValueSetter<bool> guard(m_layingOut, true);
    int position = 0;
    for (auto* child : getChildren())
    {
        if (m_orientation == Horizontal)
        {
            const int width = child->getWidth();
            child->setBounds(position, 0, width, getHeight());
            position += width + m_spacing;
        }
        else if (m_orientation == Vertical)
        {
            const int height = child->getHeight();
            // With spacing 5, heights 20, 0 and 30 are placed at 0, 25 and 25, and position ends
            // at 60, the last gap included.
            child->setBounds(0, position, getWidth(), height);
            // Children without height take no room and add no gap.
            position += height + (height >= 1 ? m_spacing : 0);
        }
        else
        {
            child->setBounds(0, 0, 0, 0);
        }
    }
    if (!m_fitToContent)
        return;
    if (m_orientation == Horizontal)
        setSize(position, getHeight());
    else if (m_orientation == Vertical)
        setSize(getWidth(), position);
}
