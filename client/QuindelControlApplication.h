#pragma once

// The GUI program's shell: names and versions it, refuses a second
// instance, prepares logging and tracing under the "Client" folder, and
// owns the one main controller from initialise to shutdown.

#include "client/MainController.h"
#include "client/ui/Views.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class QuindelControlApplication : public juce::JUCEApplication
{
public:
    QuindelControlApplication() = default;
    ~QuindelControlApplication() override;

    const juce::String getApplicationName() override { return "Sonavir"; }
    const juce::String getApplicationVersion() override { return "3.18.0.204"; }
    bool moreThanOneInstanceAllowed() override { return false; }
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String&) override {}
    void systemRequestedQuit() override { quit(); }
    void memoryWarningReceived() override {}
    bool backButtonPressed() override { return false; }

private:
    JuceViewFactory m_views;
    std::unique_ptr<MainController> m_mainController;
};

juce::JUCEApplicationBase* createApplication();
