#pragma once

// Dialogs of the device window answered by the test: the next file chooser
// returns the path queued for it (an empty path cancels), questions get the
// queued answer, and every error box shown is recorded.

#include "client/ui/device/DeviceDialogs.h"

#include <deque>
#include <string>
#include <vector>

namespace devicetest {

class ScriptedDialogs : public DeviceDialogs
{
public:
    struct Shown
    {
        juce::String title;
        juce::String message;
    };

    void chooseFile(Purpose purpose, Chosen chosen) override
    {
        purposes.push_back(purpose);
        if (files.empty())
            return; // left open: nobody answers
        const auto path = files.front();
        files.pop_front();
        // Answered later on the message thread, as a real chooser is.
        juce::MessageManager::callAsync([chosen, path] { chosen(path.empty() ? juce::File() : juce::File(path)); });
    }
    void showError(const juce::String& title, const juce::String& message) override
    {
        errors.push_back({title, message});
    }
    void confirm(const juce::String& title, const juce::String& message, std::function<void(bool)> answered) override
    {
        questions.push_back({title, message});
        const bool answer = answers.empty() ? false : answers.front();
        if (!answers.empty())
            answers.pop_front();
        juce::MessageManager::callAsync([answered, answer] { answered(answer); });
    }

    std::deque<std::string> files;
    std::deque<bool> answers;
    std::vector<Purpose> purposes;
    std::vector<Shown> errors;
    std::vector<Shown> questions;
};

} // namespace devicetest
