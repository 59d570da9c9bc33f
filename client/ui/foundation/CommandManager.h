#pragma once

// The process-wide command manager through which keyboard shortcuts reach
// the device window's commands. Created on first use (message thread) and
// deleted by JUCE at shutdown with the other DeletedAtShutdown objects.

#include <juce_gui_basics/juce_gui_basics.h>

class CommandManager : public juce::DeletedAtShutdown
{
public:
    // The manager, created on the first call.
    static juce::ApplicationCommandManager& getInstance();
    // Whether the singleton exists (it goes at JUCE's shutdown).
    static bool exists();

    ~CommandManager() override;

private:
    CommandManager() = default;

    juce::ApplicationCommandManager m_manager;
};
