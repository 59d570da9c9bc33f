#pragma once

// Shares its space equally among its children, in a row or a column; the
// remainder of the division stays empty at the right or bottom. It owns
// none of its children.

#include <juce_gui_basics/juce_gui_basics.h>

class GridContainer : public juce::Component
{
public:
    enum Orientation : int
    {
        Horizontal = 0,
        Vertical = 1
    };

    explicit GridContainer(int orientation = Horizontal);

    void setOrientation(int orientation);
    int getOrientation() const { return m_orientation; }

    void childrenChanged() override;
    void resized() override;
    void childBoundsChanged(juce::Component* child) override;

private:
    void layout();

    int m_orientation;
    bool m_layingOut = false;
};
