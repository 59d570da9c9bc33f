/*
 * Wires the controllers and the view of one device window together and carries out its snapshot,
 * mix and page commands. Saving a snapshot has two steps: saveSnapshot sends the request and
 * starts a timer, then either writeSnapshot or timerCallback finishes it, whichever comes first.
 * Both go through endSave, which resets the shared m_savePending and m_pendingPath. Copying keeps
 * a mix's settings in m_copiedMix, from which pasteMix fills another mix.
 */
#include "client/ui/device/DeviceController.h"

#include "client/model/Device.h"
#include "client/ui/device/SnapshotFile.h"
#include "client/ui/foundation/UserSettings.h"
#include "common/Logging.h"

namespace {

juce::String text(const std::string& value)
{
    return juce::String::fromUTF8(value.c_str());
}

} // namespace

// device must not be null. Members are built in the order of their declaration, which matters
// here: each takes its parts from m_device, the mixer controller needs the output tabs controller,
// and the view comes after the controllers whose views it receives.
DeviceController::DeviceController(std::shared_ptr<Device> device)
    : m_device(std::move(device))
    , m_menuBarModel(m_device)
    , m_menuController(*this, m_device->getClocking(), m_device->getMonitoring(),
                       m_device->getSettings() ? m_device->getSettings()->getTalkbackAvailable() : nullptr)
    , m_outputTabsController(m_device->getOutputs())
    , m_mixerController(m_device->getMixer().get(), &m_outputTabsController)
    , m_globalSettingsController(*m_device)
    , m_inputSettingsController(m_device->getInputs(), m_device->getOutputs())
    , m_firmwareController(m_device->getFirmware(), m_device->getState())
    , m_quickStartController(m_device->getQuickStart(), this)
    , m_view(m_menuController.getView(), m_outputTabsController.getView(), m_mixerController.getView(),
             m_inputSettingsController.getView(), m_globalSettingsController.getView(), &m_menuBarModel)
{
    // Set directly, because pageSelected returns at once when the page equals m_selectedPage,
    // which starts as 0, and would then show nothing.
    m_selectedPage = m_device->getOutputs().empty() ? 0 : 1;
    m_menuController.setSelectedPage(m_selectedPage);
    m_view.showPage(m_selectedPage);
    m_view.addListener(this);
    // Behind the firmware window the device is not ready to be shown.
    m_firmwareController.onWindowShownChanged([this](bool shown) { m_view.setReady(!shown); });
    // Takes over the firmware window's present state; the callback above handles later changes.
    m_view.setReady(!m_firmwareController.isWindowVisible());

    m_device->subscribe();

    m_snapshot = m_device->getSnapshot();
    m_watches.emplace_back(m_snapshot, [this] { writeSnapshot(m_snapshot->getValue()); });
    if (const auto& settings = m_device->getSettings())
        m_watches.emplace_back(settings->getPhantomPersistence(), [this] { m_menuBarModel.menuItemsChanged(); });
    if (const auto& clocking = m_device->getClocking())
        m_watches.emplace_back(clocking->getSampleRate(), [this] { m_menuBarModel.menuItemsChanged(); });
}

DeviceController::~DeviceController()
{
    // Every menu open is this device's (the menu bar's, a popup's): none
    // stays open over what the window shows next.
    juce::PopupMenu::dismissAllActiveMenus();
    m_firmwareController.onWindowShownChanged(nullptr); // the view goes first
    // A save still waiting for its snapshot is dropped, with no file and no message.
    stopTimer();
    m_device->unsubscribe();
    m_view.removeListener(this);
}

void DeviceController::setDialogs(std::shared_ptr<DeviceDialogs> dialogs)
{
    // The view gets a copy of the pointer first, since the next line moves it away.
    m_view.setDialogs(dialogs);
    m_menuBarModel.setDialogs(std::move(dialogs));
}

void DeviceController::saveSnapshot(const std::string& path)
{
    if (path.empty())
    {
        LogError("Empty filename - not saving snapshot");
        return;
    }
    // Both are needed: one control to ask for the snapshot and one to receive it.
    if (!m_device->getSaveSnapshot() || !m_snapshot)
    {
        LogError("Device has no snapshot - not saving: ", path);
        m_view.showError("Error saving snapshot", "This device cannot save snapshots.");
        return;
    }
    // A request still waiting for its snapshot is replaced: the snapshot that
    // comes next goes to the newest path.
    if (m_savePending)
        Trace(TraceLifecycle, "Snapshot request replaced: ", m_pendingPath);
    m_device->saveSnapshot();
    Trace(TraceLifecycle, "Snapshot requested");
    m_savePending = true;
    m_pendingPath = path;
    // Starting a running timer begins its count again, so a request that replaces another gets the
    // full timeout, 10 seconds by default.
    startTimer(static_cast<int>(m_snapshotTimeout.count()));
}

void DeviceController::writeSnapshot(const std::string& snapshot)
{
    Trace(TraceLifecycle, "Snapshot received from server");
    // A snapshot this window did not ask for is ignored.
    if (!m_savePending)
        return;
    // The server empties the item as well; only a snapshot is written.
    if (snapshot.empty())
        return;
    // Copied because endSave clears m_pendingPath. The request ends before the file is written, so
    // it is over even if writing fails, and a further snapshot does not write the file again.
    const auto path = m_pendingPath;
    endSave();
    const auto written = writeSnapshotFile(path, snapshot);
    if (!written.ok)
    {
        LogError(written.error);
        m_view.showError("Error saving snapshot", text(written.error));
        return;
    }
    Trace(TraceLifecycle, "Snapshot written to file");
    // Reached only after a successful write, so a failed save does not enter the recent files.
    UserSettings::addRecentFile(text(path));
}

void DeviceController::timerCallback()
{
    if (!m_savePending)
    {
        stopTimer();
        return;
    }
    const auto path = m_pendingPath;
    // JUCE timers repeat until stopped; ending the save first means one lost snapshot gives one
    // error.
    endSave();
    LogError("Snapshot not received from server - not saving: ", path);
    m_view.showError("Error saving snapshot", "The device did not send its snapshot. Please try again.");
}

void DeviceController::endSave()
{
    stopTimer();
    m_savePending = false;
    m_pendingPath.clear();
}

// True means that the file was read and its text handed to the device, not that the device has
// applied it. On failure no message is shown here, so telling the user is left to the caller.
bool DeviceController::loadSnapshot(const std::string& path)
{
    const auto read = readSnapshotFile(path);
    if (!read.ok)
    {
        LogError(read.error);
        return false;
    }
    if (!m_snapshot)
        return false;
    m_device->loadSnapshot(read.text);
    return true;
}

Output* DeviceController::selectedOutput() const
{
    return m_mixerController.getSelectedOutput();
}

Mix* DeviceController::selectedMix() const
{
    auto* output = selectedOutput();
    if (!output)
        return nullptr;
    const int source = output->getSource() ? output->getSource()->getValue() : 0;
    // The output's source is a control id. An id that finds nothing and a control that is not a
    // Mix both end as null through the cast. The raw pointer does not keep the mix alive, so it is
    // for immediate use.
    return dynamic_cast<Mix*>(m_device->findControl(source).get());
}

void DeviceController::copyMix()
{
    // Without a selected mix the earlier copy is kept.
    if (auto* mix = selectedMix())
        m_copiedMix = mix->copySettings();
}

void DeviceController::pasteMix()
{
    // Nothing copied yet: nothing to paste, and the output keeps its mix.
    if (!m_copiedMix)
        return;
    auto* mix = selectedMix();
    auto* output = selectedOutput();
    const auto& mixer = m_device->getMixer();
    if (!mix || !output || !mixer)
        return;
    const auto mixInputs = mix->getInputs();
    const auto mixerInputs = mixer->getInputs();
    const auto& entries = m_copiedMix->entries;
    // Channels are matched by position, so the shortest list sets the limit: 8 copied entries and
    // 6 mix inputs give 6.
    const auto count = std::min({entries.size(), mixInputs.size(), mixerInputs.size()});

    // Everything up to commitSet belongs to one set. The loop leaves channels out with continue; a
    // return in between would leave the set open.
    m_device->beginSet();
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto& entry = entries[i];
        const auto& mixerInput = *mixerInputs[i];
        const bool stereo = mixerInput.getStereo() && mixerInput.getStereo()->getValue();
        const int source = mixerInput.getSource() ? mixerInput.getSource()->getValue() : -1;
        // Settings go only to a channel with the same source and the same stereo state as when
        // copied. An entry copied from source 5 is skipped if that position now has source 7, and
        // the following channels are still pasted.
        if (stereo != entry.stereo || source != entry.sourceId)
            continue;
        auto& mixInput = *mixInputs[i];
        mixInput.setGain(entry.gain);
        mixInput.setPan(static_cast<float>(entry.pan));
        mixInput.setSolo(entry.solo);
        mixInput.setMute(entry.mute);
    }
    // Talkback belongs to the output, not to a channel, so it is set even if every channel was
    // skipped.
    output->assign(m_copiedMix->talkback ? 1 : 0);
    m_device->commitSet();
}

void DeviceController::pageSelected(int page)
{
    if (page == m_selectedPage)
        return;
    m_selectedPage = page;
    m_menuController.setSelectedPage(page);
    m_view.showPage(page);
    m_mixerController.refresh();
}

void DeviceController::toggleTalkback()
{
    const auto& monitoring = m_menuController.getMonitoring();
    const auto& settings = m_device->getSettings();
    if (!monitoring || !monitoring->getTalkback() || !settings || !settings->getTalkbackAvailable())
        return;
    // The key does what the talk button does: talkback that is not available
    // at this sample rate is not switched on, but it is always switched off.
    // Toggles what was last asked: a press whose echo is still on its way
    // counts.
    const bool on = monitoring->getTalkback()->getAskedValue();
    if (!on && !settings->getTalkbackAvailable()->getValue())
        return;
    monitoring->setTalkback(!on);
}

DeviceViewPlace DeviceController::getPlace()
{
    DeviceViewPlace place;
    place.page = m_selectedPage;
    place.settingsShown = m_view.isSettingsShown();
    place.selectedOutput = m_outputTabsController.getSelectedIndex();
    place.inputScroll = m_inputSettingsController.getSettingsView().getViewport().getViewPositionY();
    place.outputScroll = m_outputTabsController.getTabsView().getViewport().getViewPositionY();
    place.settingsScroll = m_globalSettingsController.getSettingsView().getViewport().getViewPositionY();
    return place;
}

void DeviceController::restorePlace(const DeviceViewPlace& place)
{
    // Page 0 can always be restored, other pages only if the device has outputs. A place saved on
    // page 1 leaves a device without outputs on its current page.
    if (place.page == 0 || !m_device->getOutputs().empty())
        pageSelected(place.page);
    m_outputTabsController.selectOutput(place.selectedOutput);
    m_menuController.showSettings(place.settingsShown);
    // Each column scrolls where it was as soon as it is laid out that far: a
    // window not on screen yet, or columns that grow only as the device's
    // values show their tabs and panels.
    m_inputSettingsController.getSettingsView().getViewport().scrollTo(place.inputScroll);
    m_outputTabsController.getTabsView().scrollTo(place.outputScroll);
    m_globalSettingsController.getSettingsView().getViewport().scrollTo(place.settingsScroll);
}

bool DeviceController::isQuickStartMsdMode() const
{
    return m_quickStartController.isInQuickStartMode();
}
