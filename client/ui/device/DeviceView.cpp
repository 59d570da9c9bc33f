/*
 * Lays out the device window's content, swaps its pages and turns commands from keys and menus
 * into listener calls. The settings panel's x position drives the layout: showSettings moves the
 * panel, componentMovedOrResized notices, and resized places the pages to the right of it, so they
 * slide along. A command arrives in perform, which calls the listener at once or opens a file
 * chooser whose answer does so later. The view does not change page by itself on a command;
 * showPage has to be called for that. The menu bar is on the window only while the view is ready.
 */
#include "client/ui/device/DeviceView.h"

#include "client/ui/device/SnapshotFile.h"
#include "client/ui/foundation/CommandManager.h"
#include "client/ui/foundation/OpenLink.h"

namespace {

// A child added hidden still belongs to the view, so a later setVisible is enough to show it.
void addIfPresent(juce::Component& parent, juce::Component* child, bool visible)
{
    if (!child)
        return;
    if (visible)
        parent.addAndMakeVisible(child);
    else
        parent.addChildComponent(child);
}

void setVisibleIfPresent(juce::Component* component, bool visible)
{
    if (component)
        component->setVisible(visible);
}

} // namespace

// The component and menu pointers are kept without ownership, and the destructor still uses the
// settings panel, so they must outlive the view. The pages start hidden until showPage picks one.
DeviceView::DeviceView(juce::Component* topBar, juce::Component* outputTabs, juce::Component* mixer,
                       juce::Component* inputSettings, juce::Component* settingsPanel, juce::MenuBarModel* menuBar)
    : m_topBar(topBar)
    , m_outputTabs(outputTabs)
    , m_mixer(mixer)
    , m_inputSettings(inputSettings)
    , m_settingsPanel(settingsPanel)
    , m_menuBar(menuBar)
    , m_dialogs(DeviceDialogs::current())
{
    setWantsKeyboardFocus(true);
    m_tip.setAlwaysOnTop(true);
    addAndMakeVisible(m_tip);

    auto& commands = CommandManager::getInstance();
    // Registering calls getAllCommands and getCommandInfo on this view, which is where the default
    // keys come from. The key mappings, added as a key listener, then turn a key press into a
    // command.
    commands.registerAllCommandsForTarget(this);
    addKeyListener(commands.getKeyMappings());

    addIfPresent(*this, m_topBar, true);
    addIfPresent(*this, m_outputTabs, false);
    addIfPresent(*this, m_mixer, false);
    addIfPresent(*this, m_inputSettings, false);
    if (m_settingsPanel)
    {
        // The panel waits just beyond the left edge, at x = -295, which makes resized start the
        // pages at 0.
        m_settingsPanel->setTopLeftPosition(-kSettingsWidth, 0);
        m_settingsPanel->setAccessible(false);
        addChildComponent(m_settingsPanel);
        m_settingsPanel->addComponentListener(this);
    }
    // The tip strip is always on top as well; the cover is added after it and so lies above it.
    m_cover.setAlwaysOnTop(true);
    addChildComponent(m_cover);
}

DeviceView::~DeviceView()
{
    if (m_settingsPanel)
        m_settingsPanel->removeComponentListener(this);
    // The window may live on after this view, so it must not keep a menu bar built on m_menuBar.
    attachMenuBar(nullptr);
    if (CommandManager::exists())
        removeKeyListener(CommandManager::getInstance().getKeyMappings());
    m_dialogs.reset();
}

// Page 1 is the output tabs with the mixer and page 0 the input settings; any other number hides
// all three. The settings panel is not affected.
void DeviceView::showPage(int page)
{
    setVisibleIfPresent(m_outputTabs, page == 1);
    setVisibleIfPresent(m_mixer, page == 1);
    setVisibleIfPresent(m_inputSettings, page == 0);
}

void DeviceView::setReady(bool ready)
{
    if (ready == m_ready)
        return;
    m_ready = ready;
    m_cover.setVisible(!ready);
    if (!ready)
        m_cover.toFront(false);
    // A null model takes the menus off the window.
    attachMenuBar(ready ? m_menuBar : nullptr);
}

void DeviceView::Cover::paint(juce::Graphics& g)
{
    // The window's own background, as if the view were not there.
    const auto* window = findParentComponentOfClass<juce::ResizableWindow>();
    g.fillAll(window ? window->getBackgroundColour() : findColour(juce::ResizableWindow::backgroundColourId));
}

void DeviceView::showSettings(bool show, bool animate)
{
    if (!m_settingsPanel)
        return;
    m_settingsPanel->resized();
    // The panel slides between x = 0 and minus its own width, so a width of 295 puts it at -295
    // when closed.
    auto target = m_settingsPanel->getBounds().withX(show ? 0 : -m_settingsPanel->getWidth());
    auto& animator = juce::Desktop::getInstance().getAnimator();
    const float alpha = m_settingsPanel->getAlpha();
    if (!animate)
    {
        // An animation still running would drag the panel away from the target, so it is stopped
        // first, without jumping to its end.
        animator.cancelAnimation(m_settingsPanel, false);
        m_settingsPanel->setBounds(target);
    }
    else if (show)
    {
        // Passing the current alpha keeps the panel from fading. No proxy image is used, so the
        // panel itself moves and each step lays the pages out again. Opening starts fast and slows
        // to a stop; closing below starts from rest.
        animator.animateComponent(m_settingsPanel, target, alpha, 300, false, 0.8, 0.0);
    }
    else
    {
        animator.animateComponent(m_settingsPanel, target, alpha, 250, false, 0.0, 0.4);
    }
    // This must follow animateComponent, which makes a component without a proxy visible. On
    // closing, the panel therefore vanishes at once while its position still slides, and the pages
    // with it; isSettingsShown is already false by then.
    m_settingsPanel->setVisible(show);
    m_settingsPanel->setAccessible(show);
}

bool DeviceView::isSettingsShown() const
{
    return m_settingsPanel && m_settingsPanel->isVisible();
}

void DeviceView::showError(const juce::String& title, const juce::String& message)
{
    if (m_dialogs)
        m_dialogs->showError(title, message);
}

juce::String DeviceView::onlineHelpUrl()
{
    return "https://support.kestrovan.example/sonavir";
}

// At 1200 by 800 with the panel closed, the pages get 800 - 46 - 20 = 734 pixels of height, the
// output tabs 272 of width and the mixer the other 928. With the panel open, the pages start at
// 295 and the mixer gets 1200 - 295 - 272 = 633.
void DeviceView::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    m_cover.setBounds(getLocalBounds());
    // In a low window the top bar takes its height first, then the tip strip, then the pages: a
    // height of 50 gives 46, 4 and 0.
    const int top = std::min(h, kTopBarHeight);
    if (m_topBar)
        m_topBar->setBounds(0, 0, w, top);
    const int tip = std::min(h - top, kTipHeight);
    const int a = h - top - tip;
    m_tip.setBounds(0, top + a, w, tip);

    // The position is read from the panel, not from a shown flag, so a half-open panel at -100
    // puts the pages at 195. Keeping x also ends the recursion: if setBounds changes y, the
    // listener calls resized again, and that second pass moves nothing.
    const int x = m_settingsPanel ? m_settingsPanel->getX() : -kSettingsWidth;
    if (m_settingsPanel)
        m_settingsPanel->setBounds(x, top + kMargin, kSettingsWidth, a - 2 * kMargin);
    const int f = x + kSettingsWidth;
    const int b = std::max(w - f, 0);
    if (m_inputSettings)
        m_inputSettings->setBounds(f + kMargin, top + kMargin, b - 2 * kMargin, a - 2 * kMargin);
    const int t = std::min(b, kOutputTabsWidth);
    if (m_outputTabs)
        m_outputTabs->setBounds(f, top, t, a);
    if (m_mixer)
        m_mixer->setBounds(f + t, top, b - t, a);
}

// Children are painted after their parent, so m_tip draws over this box.
void DeviceView::paint(juce::Graphics& g)
{
    const auto area = m_tip.getBounds();
    g.setColour(juce::Colour(0xff000000));
    g.fillRect(area);
    g.setColour(juce::Colour(0xffd8d8d8));
    g.drawRect(area, 1);
}

void DeviceView::parentHierarchyChanged()
{
    // The menus belong to the device window: they go with it when another
    // screen takes the main window's place.
    auto* window = findParentComponentOfClass<juce::DocumentWindow>();
    // This is called for changes anywhere above the view; in the same window the menu bar is left
    // as it is.
    if (window == m_window.getComponent())
        return;
    // Detaching must come before m_window changes, or the old window would keep the menus.
    attachMenuBar(nullptr);
    m_window = window;
    attachMenuBar(m_ready ? m_menuBar : nullptr);
}

void DeviceView::attachMenuBar(juce::MenuBarModel* model)
{
    if (auto* window = m_window.getComponent())
        window->setMenuBar(model);
}

// A change of size alone is ignored, since the pages depend on the panel's x.
void DeviceView::componentMovedOrResized(juce::Component& component, bool wasMoved, bool)
{
    if (&component == m_settingsPanel && wasMoved)
        resized();
}

juce::ApplicationCommandTarget* DeviceView::getNextCommandTarget()
{
    return findFirstTargetParentComponent();
}

// An id listed here also needs an entry in getCommandInfo and a case in perform.
void DeviceView::getAllCommands(juce::Array<juce::CommandID>& commands)
{
    commands.addArray({SaveSnapshotCommand, LoadSnapshotCommand, OnlineHelpCommand, InputSettingsCommand,
                       OutputRoutingCommand, CopyMixCommand, PasteMixCommand, TalkbackCommand});
}

void DeviceView::getCommandInfo(juce::CommandID command, juce::ApplicationCommandInfo& result)
{
    struct Command
    {
        juce::CommandID id;
        const char* name;
        const char* description;
        const char* category;
        char key;
        bool ctrl;
    };
    static const Command kCommands[] = {
        {SaveSnapshotCommand, "Save Snapshot", "Save a snapshot to disk", "Snapshots", 's', true},
        {LoadSnapshotCommand, "Load Snapshot", "Load snapshot from disk", "Snapshots", 'l', true},
        {OnlineHelpCommand, "Online Help", "Get help online", "Help", 'e', true},
        {InputSettingsCommand, "Input Settings", "Adjust input settings", "Tab", 'i', false},
        {OutputRoutingCommand, "Output Routing", "Change the output routing on the device", "Tab", 'o', false},
        {CopyMixCommand, "Copy Mix", "Copy the settings for a mix", "Mix", 'c', true},
        {PasteMixCommand, "Paste Mix", "Paste the settings for a mix", "Mix", 'v', true},
        {TalkbackCommand, "Talkback", "Toggle talkback", "Talkback", 't', true},
    };
    for (const auto& entry : kCommands)
        if (entry.id == command)
        {
            result.setInfo(entry.name, entry.description, entry.category, 0);
            result.addDefaultKeypress(entry.key,
                                      entry.ctrl ? juce::ModifierKeys::ctrlModifier : juce::ModifierKeys::noModifiers);
            return;
        }
}

bool DeviceView::perform(const InvocationInfo& info)
{
    switch (info.commandID)
    {
    case SaveSnapshotCommand:
        chooseSaveFile();
        return true;
    case LoadSnapshotCommand:
        chooseLoadFile();
        return true;
    case OnlineHelpCommand:
        openLink(onlineHelpUrl().toStdString(), "online help");
        return true;
    case InputSettingsCommand:
        call(&DeviceViewListener::pageSelected, 0);
        return true;
    case OutputRoutingCommand:
        call(&DeviceViewListener::pageSelected, 1);
        return true;
    case CopyMixCommand:
        call(&DeviceViewListener::copyMix);
        return true;
    case PasteMixCommand:
        call(&DeviceViewListener::pasteMix);
        return true;
    case TalkbackCommand:
        call(&DeviceViewListener::toggleTalkback);
        return true;
    default:
        return false;
    }
}

void DeviceView::chooseSaveFile()
{
    if (!m_dialogs)
        return;
    // The chooser answers later, when the view may be gone; the safe pointer is then null and the
    // answer is dropped.
    juce::Component::SafePointer<DeviceView> self(this);
    m_dialogs->chooseFile(DeviceDialogs::Purpose::Save, [self](const juce::File& file) {
        if (!self || file == juce::File())
            return;
        // The load chooser lists only snapshot files: a name typed without
        // an extension gets theirs. The chooser warned about the name as
        // typed, so a file that the extension makes the target is asked about
        // here.
        const auto typed = file.getFullPathName().toStdString();
        const auto path = withSnapshotExtension(typed);
        // No second question is needed when the path is just as typed, since the chooser has
        // already warned about it, or when nothing exists there yet.
        if (path == typed || !juce::File(juce::String::fromUTF8(path.c_str())).exists() || !self->m_dialogs)
        {
            self->call(&DeviceViewListener::saveSnapshot, path);
            return;
        }
        self->m_dialogs->confirm("File already exists",
                                 "There's already a file called: " + juce::String::fromUTF8(path.c_str()) +
                                     "\n\nAre you sure you want to overwrite it?",
                                 [self, path](bool overwrite) {
                                     // This is a second wait, so the view is checked again, and
                                     // the path is a copy because the chooser's callback has ended
                                     // by now.
                                     if (overwrite && self)
                                         self->call(&DeviceViewListener::saveSnapshot, path);
                                 });
    });
}

void DeviceView::chooseLoadFile()
{
    if (!m_dialogs)
        return;
    juce::Component::SafePointer<DeviceView> self(this);
    m_dialogs->chooseFile(DeviceDialogs::Purpose::Load, [self](const juce::File& file) {
        // A folder, or a typed name that matches no file, is dropped without a message.
        if (!self || file == juce::File() || !file.existsAsFile())
            return;
        const auto path = file.getFullPathName().toStdString();
        int failures = 0;
        // The listeners run before call returns, so a local counter can collect their refusals.
        // One of them may have removed the view meanwhile, hence the new check of self; several
        // refusals still give one error box.
        self->call(&DeviceViewListener::loadSnapshotCounting, path, &failures);
        if (failures > 0 && self)
            self->showError("Error loading preset", {});
    });
}
