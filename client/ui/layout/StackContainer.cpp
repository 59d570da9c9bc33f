/*
 * Places the children one after another, keeping each one's own length along the orientation and
 * stretching it to the container across it, then takes the summed length itself if asked.
 */
#include "client/ui/layout/StackContainer.h"

StackContainer::StackContainer(int orientation) : LayoutContainer(orientation) {}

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

void StackContainer::placeChildren()
{
    const int orientation = getOrientation();
    int position = 0;
    for (auto* child : getChildren())
    {
        if (orientation == Horizontal)
        {
            const int width = child->getWidth();
            child->setBounds(position, 0, width, getHeight());
            position += width + m_spacing;
        }
        else if (orientation == Vertical)
        {
            const int height = child->getHeight();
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
    // The total includes the gap after the last child: two rows 22 high with spacing 5 give 22 + 5
    // + 22 + 5 = 54. setSize() calls resized(), which skips its layout because one is running.
    if (orientation == Horizontal)
        setSize(position, getHeight());
    else if (orientation == Vertical)
        setSize(getWidth(), position);
}
