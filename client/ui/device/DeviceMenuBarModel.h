#pragma once

// The device window's drop-down menu bar (File, Edit, Device and Help); the
// device controller owns it and names it DeviceController::DeviceMenuBarModel.
// (The strip of buttons at the top of the window is the top bar: MenuView and
// MenuController in topbar/.)

#include "client/model/Control.h"
#include "client/ui/device/DeviceDialogs.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class Device;

class DeviceMenuBarModel : public juce::MenuBarModel
{
public:
    enum ItemIds
    {
        ClearAllMetersItem = 1,
        RestoreFactoryItem = 2,
        RetainPhantomItem = 3,
        FirstSampleRateItem = 4,
        LastSampleRateItem = 9,
        FirstPresetItem = 10
    };

    explicit DeviceMenuBarModel(std::shared_ptr<Device> device);
    ~DeviceMenuBarModel() override;
    juce::StringArray getMenuBarNames() override { return m_names; }
    juce::PopupMenu getMenuForIndex(int topLevelMenuIndex, const juce::String& menuName) override;
    void menuItemSelected(int menuItemID, int topLevelMenuIndex) override;
    // A menu that closes gives the keyboard back to the window.
    void menuBarActivated(bool isActive) override;
    void setDialogs(std::shared_ptr<DeviceDialogs> dialogs) { m_dialogs = std::move(dialogs); }

private:
    std::shared_ptr<Device> m_device;
    std::shared_ptr<BoolProperty> m_phantomPersistence;
    std::shared_ptr<StringProperty> m_sampleRate;
    juce::StringArray m_names;
    std::shared_ptr<DeviceDialogs> m_dialogs;
};
