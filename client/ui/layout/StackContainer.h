#pragma once

// Lines its children up one after another, left to right or top to bottom,
// and can grow to fit them. It owns none of them: the view that adds a
// child keeps it and removes it before the container goes.

#include "client/ui/layout/LayoutContainer.h"

class StackContainer : public LayoutContainer
{
public:
    explicit StackContainer(int orientation = Horizontal);

    void setSpacing(int spacing);
    // When set, the container takes the stacked length along its orientation.
    void setFitToContent(bool fit);
    int getSpacing() const { return m_spacing; }
    bool getFitToContent() const { return m_fitToContent; }

private:
    void placeChildren() override;

    bool m_fitToContent = true;
    int m_spacing = 0;
};
