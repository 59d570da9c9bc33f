#pragma once

// The input page's view: the input cells in two columns and the line-level
// setup panel below them, scrolling inside a vertical viewport.

#include "client/ui/layout/WheelScrollViewport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

// The cells and the panel sit on a content component inside a vertical
// viewport: four rows of cells and the panel are taller than the page of a
// window at its default size, and everything must stay reachable.
class InputSettingsView : public juce::Component
{
public:
    static constexpr int kRowHeight = 157;
    static constexpr int kLinePanelHeight = 471;

    InputSettingsView();
    ~InputSettingsView() override;

    void addInputView(juce::Component& view);
    void setLineLevelPanel(juce::Component* panel);
    juce::Label& getNoInputsLabel() { return m_noInputsLabel; }
    const std::vector<juce::Component*>& getInputViews() const { return m_inputViews; }
    juce::Component* getLineLevelPanel() const { return m_lineLevelPanel; }
    WheelScrollViewport& getViewport() { return m_viewport; }
    // The height the cells and the panel need.
    int getContentHeight() const;
    // Scrolls the least distance that shows as much of `component` (a
    // descendant of the page) as fits.
    void scrollToShow(const juce::Component& component);

    void paint(juce::Graphics& g) override;
    void resized() override;
    // Keyboard focus moving to a control out of sight scrolls it into view.
    void focusOfChildComponentChanged(FocusChangeType cause) override;

private:
    void layOutContent();

    std::vector<juce::Component*> m_inputViews;
    juce::Component* m_lineLevelPanel = nullptr;
    juce::Label m_noInputsLabel;
    // A wheel gesture that scrolls the page is not taken by the gain knobs
    // it brings under the pointer.
    WheelScrollViewport m_viewport;
    juce::Component m_content;
};
