#pragma once

// The device window's content: the top bar, the input settings page, the
// output routing page (output tabs and mixer), the settings panel that slides
// in from the left and the tooltip strip. It is the application's command
// target for the device window's keys and menus, runs the snapshot file
// choosers and hands every request to its listener, the device controller.

#include "client/base/Listenable.h"
#include "client/ui/device/DeviceDialogs.h"
#include "client/ui/widgets/TipView.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>

class DeviceViewListener
{
public:
    virtual ~DeviceViewListener() = default;
    virtual void saveSnapshot(const std::string& path) = 0;
    virtual bool loadSnapshot(const std::string& path) = 0;
    virtual void copyMix() = 0;
    virtual void pasteMix() = 0;
    virtual void pageSelected(int page) = 0;
    virtual void toggleTalkback() = 0;

    // Runs loadSnapshot and counts a refusal (listener lists call only
    // operations without a result).
    void loadSnapshotCounting(const std::string& path, int* failures)
    {
        if (!loadSnapshot(path))
            ++*failures;
    }
};

class DeviceView : public juce::Component,
                   public Listenable<DeviceViewListener>,
                   public juce::ApplicationCommandTarget,
                   public juce::ComponentListener
{
public:
    enum CommandIds : juce::CommandID
    {
        SaveSnapshotCommand = 0x2000,
        LoadSnapshotCommand = 0x2001,
        OnlineHelpCommand = 0x2002,
        InputSettingsCommand = 0x2003,
        OutputRoutingCommand = 0x2005,
        CopyMixCommand = 0x2006,
        PasteMixCommand = 0x2007,
        TalkbackCommand = 0x2008
    };
    static constexpr int kTopBarHeight = 46;
    static constexpr int kTipHeight = 20;
    static constexpr int kSettingsWidth = 295;
    static constexpr int kMargin = 10;
    static constexpr int kOutputTabsWidth = 272;

    // Any page view may be null while the device has no such page.
    DeviceView(juce::Component* topBar, juce::Component* outputTabs, juce::Component* mixer,
               juce::Component* inputSettings, juce::Component* settingsPanel, juce::MenuBarModel* menuBar);
    ~DeviceView() override;

    void showPage(int page);
    // A view that is not ready (its device needs a firmware update first)
    // shows nothing of the device, not even the window's menus.
    void setReady(bool ready);
    bool isReady() const { return m_ready; }
    // Slides the settings panel in or out; without `animate` it is put
    // there at once (a window rebuilt where the user was).
    void showSettings(bool show, bool animate = true);
    bool isSettingsShown() const;
    // Tells the user about a failure (through the dialogs' error box).
    void showError(const juce::String& title, const juce::String& message);

    // The dialogs this view uses; tests give their own.
    void setDialogs(std::shared_ptr<DeviceDialogs> dialogs) { m_dialogs = std::move(dialogs); }
    static juce::String onlineHelpUrl();

    void resized() override;
    void paint(juce::Graphics& g) override;
    void parentHierarchyChanged() override;
    void componentMovedOrResized(juce::Component& component, bool wasMoved, bool wasResized) override;

    juce::ApplicationCommandTarget* getNextCommandTarget() override;
    void getAllCommands(juce::Array<juce::CommandID>& commands) override;
    void getCommandInfo(juce::CommandID command, juce::ApplicationCommandInfo& result) override;
    bool perform(const InvocationInfo& info) override;

private:
    void chooseSaveFile();
    void chooseLoadFile();
    void attachMenuBar(juce::MenuBarModel* model);

    // Covers the whole view while it is not ready.
    class Cover : public juce::Component
    {
    public:
        void paint(juce::Graphics& g) override;
    };

    juce::Component* m_topBar;
    juce::Component* m_outputTabs;
    juce::Component* m_mixer;
    juce::Component* m_inputSettings;
    juce::Component* m_settingsPanel;
    juce::MenuBarModel* m_menuBar;
    TipView m_tip;
    Cover m_cover;
    bool m_ready = true;
    juce::Component::SafePointer<juce::DocumentWindow> m_window;
    std::shared_ptr<DeviceDialogs> m_dialogs;
};
