#pragma once

// The common part of the layout containers: an orientation, and a layout
// that runs when children are added or removed, when the container is
// resized and when a child's bounds change, but not again while the
// container is itself placing its children. Children are never owned.

#include <juce_gui_basics/juce_gui_basics.h>

class LayoutContainer : public juce::Component
{
public:
    enum Orientation : int
    {
        Horizontal = 0,
        Vertical = 1 // any other value places every child at (0, 0, 0, 0)
    };

    void setOrientation(int orientation);
    int getOrientation() const { return m_orientation; }

    void childrenChanged() override;
    void resized() override;
    void childBoundsChanged(juce::Component* child) override;

protected:
    explicit LayoutContainer(int orientation) : m_orientation(orientation) {}

    // Lays the children out; the bounds changes it causes start no layout.
    void layout();
    virtual void placeChildren() = 0;

private:
    int m_orientation;
    bool m_layingOut = false;
};
