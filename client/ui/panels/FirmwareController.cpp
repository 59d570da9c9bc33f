/*
 * Shows, updates and closes the firmware window as three watched values change: whether an update
 * is needed, its progress and the power mode. Each watch runs its own apply method, and the
 * constructor runs the same methods once for values that are already there. Showing and closing go
 * through showWindow and closeWindow, which keep visibility, modal state and the m_shownChanged
 * handler in step.
 */
#include "client/ui/panels/FirmwareController.h"

#include "client/model/Clocking.h"
#include "client/model/DeviceSettings.h"
#include "client/model/DeviceState.h"
#include "client/model/Firmware.h"

namespace {

// Gives null while the desktop has no component.
juce::Component* mainWindow()
{
    auto& desktop = juce::Desktop::getInstance();
    return desktop.getNumComponents() > 0 ? desktop.getComponent(0) : nullptr;
}

} // namespace

// The window is built from m_state, not from the parameter, which has been moved from by then. No
// handler is installed yet, so a window shown in here is not reported; isWindowVisible tells.
FirmwareController::FirmwareController(std::shared_ptr<Firmware> firmware, std::shared_ptr<State> state)
    : m_firmware(std::move(firmware))
    , m_state(std::move(state))
    , m_window(mainWindow(), m_state)
{
    if (m_firmware)
    {
        m_needsUpdate = m_firmware->getNeedsUpdate();
        m_progress = m_firmware->getFirmwareProgress();
    }
    if (m_state && m_state->isBusPowered())
        m_powerMode = m_state->getPowerModeProperty();
    m_needsUpdateWatch = ControlWatch(m_needsUpdate, [this] { applyNeedsUpdate(); });
    m_progressWatch = ControlWatch(m_progress, [this] { applyProgress(); });
    m_powerModeWatch = ControlWatch(m_powerMode, [this] { applyPowerMode(); });
    m_window.addListener(this);

    // A device window built after the values arrived (another device was
    // shown before) starts from them; a fresh device's values are still the
    // start values here, which show nothing.
    if (m_powerMode)
        applyPowerMode();
    if (m_needsUpdate && m_needsUpdate->getValue())
    {
        applyNeedsUpdate();
        if (m_progress && m_progress->getValue() != 0)
            applyProgress();
    }
}

// Closing a visible window still calls the m_shownChanged handler, so whatever it captures must be
// alive here.
FirmwareController::~FirmwareController()
{
    m_window.removeListener(this);
    closeWindow();
}

void FirmwareController::showWindow()
{
    const bool wasVisible = m_window.isVisible();
    m_window.setVisible(true);
    // The last argument stops JUCE from deleting the window when its modal state ends; it is a
    // member.
    m_window.enterModalState(true, nullptr, false);
    if (!wasVisible && m_shownChanged)
        m_shownChanged(true);
}

void FirmwareController::closeWindow()
{
    const bool wasVisible = m_window.isVisible();
    m_window.setVisible(false);
    if (wasVisible && m_shownChanged)
        m_shownChanged(false);
    // Also when another box sits above it: a hidden window must not keep
    // the main window blocked.
    if (m_window.isCurrentlyModal(false))
        m_window.exitModalState(0);
}

bool FirmwareController::isWindowVisible() const
{
    return m_window.isVisible();
}

// Closes first even if the value is still true, so a visible window reports false and then true.
void FirmwareController::applyNeedsUpdate()
{
    closeWindow();
    if (m_needsUpdate->getValue())
        showWindow();
}

// Up to 100 the window stays open: 45 sets the bar to 0.45 and 100 to 1.0, while 101 closes it.
void FirmwareController::applyProgress()
{
    const int value = m_progress->getValue();
    if (value > 100)
    {
        closeWindow();
        return;
    }
    auto& view = m_window.getView();
    view.getProgressBar().setVisible(value != 0);
    if (value == 0)
    {
        // Back to the choice the device's power allows.
        view.setViewState(view.getViewState());
    }
    else
    {
        // Hides the buttons directly and leaves the view state alone, so a later 0 can restore it.
        view.getUpdateNowButton().setVisible(false);
        view.getQuitButton().setVisible(false);
        view.getPowerQuitButton().setVisible(false);
    }
    view.setProgress(value / 100.0);
}

// A mode other than 0, 1 or 2 leaves the view as it is.
void FirmwareController::applyPowerMode()
{
    const int mode = m_powerMode->getValue();
    if (mode == 0)
        m_window.getView().setViewState(FirmwareWindow::NotEnoughPower);
    else if (mode == 1 || mode == 2)
        m_window.getView().setViewState(FirmwareWindow::UpdatePrompt);
}

void FirmwareController::updateNowClicked()
{
    if (m_firmware)
        m_firmware->updateFirmware();
}

void FirmwareController::quitClicked()
{
    // Ends the modal state before asking the application to quit.
    closeWindow();
    if (auto* application = juce::JUCEApplicationBase::getInstance())
        application->systemRequestedQuit();
}
