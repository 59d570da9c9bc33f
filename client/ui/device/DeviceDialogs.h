#pragma once

// The dialogs of the device window: the snapshot file choosers, the error
// box and the OK/Cancel question. The device view and the menus reach them
// through this seam, so tests can answer them without a native dialog; the
// program uses NativeDeviceDialogs.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class DeviceDialogs
{
public:
    enum class Purpose
    {
        Save,
        Load
    };
    using Chosen = std::function<void(const juce::File&)>; // an empty File when cancelled

    virtual ~DeviceDialogs() = default;
    // Starts a chooser; a new one replaces one still open. `chosen` comes
    // later on the message thread.
    virtual void chooseFile(Purpose purpose, Chosen chosen) = 0;
    virtual void showError(const juce::String& title, const juce::String& message) = 0;
    // A warning with OK and Cancel; `answered` gets true for OK, later.
    virtual void confirm(const juce::String& title, const juce::String& message,
                         std::function<void(bool)> answered) = 0;

    // Where the snapshot choosers open: the folder of the newest snapshot
    // written that still exists, else the user's documents folder, else
    // their home folder.
    static juce::File snapshotFolder();

    // The dialogs every new device view uses: the native ones unless a test
    // installed others.
    static std::shared_ptr<DeviceDialogs> current();
    static void install(std::shared_ptr<DeviceDialogs> dialogs);
};

class NativeDeviceDialogs : public DeviceDialogs
{
public:
    // The keyboard is in the chooser's name field as soon as it opens.
    void chooseFile(Purpose purpose, Chosen chosen) override;
    void showError(const juce::String& title, const juce::String& message) override;
    void confirm(const juce::String& title, const juce::String& message, std::function<void(bool)> answered) override;

private:
    std::unique_ptr<juce::FileChooser> m_chooser;
};
