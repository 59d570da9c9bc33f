#pragma once

// The settings page: a scrolling column of settings panels under a box with
// the program's name and version. The viewport shows no scroll bar of its
// own (the mouse wheel still scrolls it); a separate slim bar at the left
// mirrors the viewport's hidden one and scrolls it when dragged.

#include "client/ui/layout/StackContainer.h"
#include "client/ui/layout/WheelScrollViewport.h"
#include "client/ui/panels/SettingsPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

class GlobalSettingsView : public juce::Component, public juce::ScrollBar::Listener, public juce::ComponentListener
{
public:
    // A wheel gesture that scrolls the page keeps scrolling it when a
    // panel's fader comes under the pointer.
    class SettingsViewport : public WheelScrollViewport
    {
    public:
        explicit SettingsViewport(GlobalSettingsView& owner) : m_owner(&owner) {}
        void visibleAreaChanged(const juce::Rectangle<int>& area) override;

    private:
        GlobalSettingsView* m_owner;
    };

    class AppVersionSettingsPanel : public SettingsPanel
    {
    public:
        AppVersionSettingsPanel();
        void resized() override;

    private:
        juce::Label m_label;
    };

    GlobalSettingsView();
    ~GlobalSettingsView() override;

    void addPanel(juce::Component* panel);

    void paint(juce::Graphics& g) override;
    void resized() override;
    void scrollBarMoved(juce::ScrollBar* bar, double newRangeStart) override;
    void componentMovedOrResized(juce::Component& component, bool wasMoved, bool wasResized) override;

    StackContainer& getPanelStack() { return m_stack; }
    WheelScrollViewport& getViewport() { return m_viewport; }
    juce::ScrollBar& getScrollBar() { return m_scrollBar; }
    double getScrollPosition() const { return m_scrollPosition; }

private:
    // The separate bar takes the hidden bar's range and position.
    void synchroniseScrollBars();

    StackContainer m_stack;
    SettingsViewport m_viewport;
    juce::ScrollBar m_scrollBar{true};
    AppVersionSettingsPanel m_versionPanel;
    double m_scrollPosition = 0.0;
};
