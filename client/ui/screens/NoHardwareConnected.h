#pragma once

// The full-window screen shown while no usable device is connected (and
// while the program starts): a status text, the program's version and a
// help button that fades in 5 s after the screen is put into the window.

#include "client/ui/foundation/MainViews.h"
#include "client/ui/widgets/HelpButton.h"

#include <juce_gui_basics/juce_gui_basics.h>

class NoHardwareConnected : public juce::Component, public juce::Timer, public NoHardwareScreen
{
public:
    static constexpr int kHelpFadeDelayMilliseconds = 5000;
    static constexpr int kHelpFadeMilliseconds = 750;

    NoHardwareConnected();
    ~NoHardwareConnected() override;

    // States other than 0, 1 and 2 change nothing.
    void setState(int state) override;

    void resized() override;
    void parentHierarchyChanged() override;
    void timerCallback() override;

    juce::String getStatusText() const { return m_status.getText(); }
    juce::String getVersionText() const { return m_version.getText(); }
    HelpButton& getHelpButton() { return m_help; }

private:
    juce::Label m_status;
    juce::Label m_version;
    HelpButton m_help{juce::String()};
};
