/*
 * Gives each child an equal slice along the orientation and the full extent across it.
 */
#include "client/ui/layout/GridContainer.h"

GridContainer::GridContainer(int orientation) : LayoutContainer(orientation) {}

void GridContainer::placeChildren()
{
    const int count = getNumChildComponents();
    if (count == 0)
        return;
    const int orientation = getOrientation();
    // Integer division, hence the early return without children: three children in 100 pixels get
    // 33 each, at 0, 33 and 66.
    const int width = getWidth() / count;
    const int height = getHeight() / count;
    for (int i = 0; i < count; ++i)
    {
        auto* child = getChildComponent(i);
        if (orientation == Horizontal)
            child->setBounds(i * width, 0, width, getHeight());
        else if (orientation == Vertical)
            child->setBounds(0, i * height, getWidth(), height);
        else
            child->setBounds(0, 0, 0, 0);
    }
}
