#pragma once

// One titled row of channel strips on the mixer page, ending in a "+" tab
// that slides in the mixer input selector from the right.

#include "client/ui/layout/StackContainer.h"
#include "client/ui/layout/WheelScrollViewport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>

class FaderBankView : public juce::Component, public juce::Button::Listener
{
public:
    static constexpr int kPanelWidth = 200;
    static constexpr int kPanelHeight = 300;
    static constexpr int kAddButtonWidth = 40;

    FaderBankView(const std::string& title, juce::Component& selectorPanel);
    ~FaderBankView() override;

    // Puts a strip into the row, just before the "+" tab.
    void addStrip(juce::Component& strip);
    void toggleSelectorPanel();

    bool isPanelOpen() const { return m_panelOpen; }
    juce::Label& getTitleLabel() { return m_title; }
    juce::Viewport& getViewport() { return m_viewport; }
    StackContainer& getRow() { return m_row; }
    juce::ImageButton& getAddButton() { return *m_addButton; }
    juce::Component& getSelectorPanel() { return m_panel; }

    void resized() override;
    void mouseUp(const juce::MouseEvent& event) override;
    void buttonClicked(juce::Button* button) override;

private:
    static juce::Image addButtonImage();
    // The panel's x for the current state: open at the right edge, closed
    // just beyond it.
    int panelX() const;

    juce::Label m_title;
    WheelScrollViewport m_viewport;
    StackContainer m_row;
    juce::Component& m_panel;
    std::shared_ptr<juce::ImageButton> m_addButton;
    bool m_panelOpen = false;
};
