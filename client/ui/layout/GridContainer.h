#pragma once

// Shares its space equally among its children, in a row or a column; the
// remainder of the division stays empty at the right or bottom. It owns
// none of its children.

#include "client/ui/layout/LayoutContainer.h"

class GridContainer : public LayoutContainer
{
public:
    explicit GridContainer(int orientation = Horizontal);

private:
    void placeChildren() override;
};
