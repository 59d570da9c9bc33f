#pragma once

// The GUI program's shell: names and versions it, keeps it to one instance
// per system root, prepares logging and tracing under the "Client" folder,
// owns the one main controller from initialise to shutdown, and gives every
// window the application's look-and-feel.

#include "client/app/JuceViewFactory.h"
#include "client/app/MainController.h"
#include "client/base/ProductInfo.h"
#include "client/ui/foundation/QuindelLookAndFeel.h"
#include "platform/NamedMutex.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class QuindelControlApplication : public juce::JUCEApplication
{
public:
    // The named mutex that keeps the program to one instance.
    static constexpr const char* kInstanceMutexName = "Global\\Sonavir Control 5E1B09D4-2C8A-4F6B-9B13-7A0C3E6D8F21";

    QuindelControlApplication() = default;
    ~QuindelControlApplication() override;

    const juce::String getApplicationName() override { return ProductInfo::kName; }
    const juce::String getApplicationVersion() override { return ProductInfo::kVersion; }
    // JUCE's own guard is a lock file shared by the whole machine; the
    // program keeps to one instance per system root itself (initialise).
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String&) override {}
    void systemRequestedQuit() override { quit(); }
    void memoryWarningReceived() override {}
    bool backButtonPressed() override { return false; }

private:
    std::unique_ptr<platform::NamedMutex> m_instanceMutex;
    JuceViewFactory m_views;
    std::unique_ptr<MainController> m_mainController;
    QuindelLookAndFeel m_lookAndFeel;
};

juce::JUCEApplicationBase* createApplication();
