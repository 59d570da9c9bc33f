#pragma once

// Lines its children up one after another, left to right or top to bottom,
// and can grow to fit them. It owns none of them: the view that adds a
// child keeps it and removes it before the container goes.

#include <juce_gui_basics/juce_gui_basics.h>

class StackContainer : public juce::Component
{
public:
    enum Orientation : int
    {
        Horizontal = 0,
        Vertical = 1
    };

    explicit StackContainer(int orientation = Horizontal);

    void setOrientation(int orientation);
    void setSpacing(int spacing);
    // When set, the container takes the stacked length along its orientation.
    void setFitToContent(bool fit);
    int getOrientation() const { return m_orientation; }
    int getSpacing() const { return m_spacing; }
    bool getFitToContent() const { return m_fitToContent; }

    void childrenChanged() override;
    void resized() override;
    void childBoundsChanged(juce::Component* child) override;

private:
    void layout();

    int m_orientation;
    bool m_fitToContent = true;
    int m_spacing = 0;
    bool m_layingOut = false;
};
