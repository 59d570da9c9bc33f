/*
 * Model events and timer ticks meet in handleAsyncUpdate(), which drains the model's queue and
 * then looks at the power. Device changes go through devicesChanged(), chooseDevice() and
 * setDevice() to rebuild(), which swaps the device controller and the window's content. Power
 * changes go through checkPower() to updatePowerScreens(), a small state machine over
 * m_powerScreen, m_lastPowerMode and m_ticks that the timer moves on. A device must be in m_device
 * before rebuild() runs, and the power code needs both a device and its controller.
 */
#include "client/app/MainController.h"

#include "client/model/Device.h"
#include "client/model/Server.h"
#include "common/Logging.h"

namespace {

// What tells one interface from another across its arrivals and the
// server's restarts (device ids and connections change).
std::string identityOf(const Device& device)
{
    // The line break keeps the two parts apart: without it "A1" with "2" and "A" with "12" would
    // give the same text.
    return device.getModel() + '\n' + device.getSerialNumber();
}

} // namespace

MainController::MainController(std::shared_ptr<AudioSystemModel> model, MainViewFactory& views)
    : m_model(std::move(model))
    , m_views(views)
{
    m_window = m_views.createMainWindow();
    m_noHardware = m_views.createNoHardwareScreen();
    m_poweringUp = m_views.createPoweringUpScreen();
    m_insufficientPower = m_views.createInsufficientPowerScreen();
    // If this throws, the destructor does not run; the members built so far release themselves and
    // initialise() ends the program with return value 1.
    m_model->start();
    // Events that arrived meanwhile are queued; their wake-ups run after this
    // constructor returned, so none is lost.
    m_model->addListener(this);
    rebuild();
}

MainController::~MainController()
{
    m_window->removeMenuBar();
    cancelPendingUpdate();
    stopTimer();
    if (m_deviceController && m_device)
        m_device->disableHaloPreview(); // sent while the model still runs
    m_model->removeListener(this);
    m_model->stop();
    m_model.reset();
    m_deviceController.reset(); // its unsubscribe finds no sender any more
    m_noHardware.reset();
    m_poweringUp.reset();
    m_insufficientPower.reset();
    m_device.reset();
    m_window.reset();
}

void MainController::eventsPending()
{
    triggerAsyncUpdate();
}

void MainController::handleAsyncUpdate()
{
    m_model->processEvents();
    checkPower();
}

void MainController::modelChanged()
{
    checkPower();
    if (m_device && m_device->getState() && m_device->getState()->isBusPowered())
        TRACE(TracePower, "Power: " << m_device->getState()->getPowerMode());
}

// Also called while a device is shown, because the power-lost step puts up this same screen
// without refreshing it.
void MainController::refreshNoHardwareState()
{
    m_noHardware->setState(m_model->getServers().size() > 0 ? NoHardwareScreen::Connected : NoHardwareScreen::Detected);
}

void MainController::devicesChanged()
{
    refreshNoHardwareState();
    // Other devices coming or going do not disturb the one on show.
    if (m_device && m_model->getDevices().contains(m_device))
        return;
    setDevice(chooseDevice());
}

std::shared_ptr<Device> MainController::chooseDevice() const
{
    const auto& devices = m_model->getDevices();
    // A device that has just gone is still held by m_device; after a spell with none, the identity
    // comes from m_place.
    const auto wanted = m_device ? identityOf(*m_device) : m_place ? m_place->device : std::string();
    if (!wanted.empty())
    {
        // Arrived again on the same connection: the same key.
        if (const auto server = m_device ? m_device->getServer() : nullptr)
        {
            const auto same = devices.find({server->getConnectionId(), m_device->getId()});
            // The key alone is not enough, since an id may now belong to another device.
            if (same && identityOf(*same) == wanted)
                return same;
        }
        for (const auto& [key, device] : devices.getDevices())
        {
            if (identityOf(*device) == wanted)
                return device;
        }
    }
    return devices.find({0, -1});
}

void MainController::setDevice(const std::shared_ptr<Device>& device)
{
    if (device == m_device)
        return;
    m_device = device;
    rebuild();
}

void MainController::rebuild()
{
    // Must come before the controller is replaced. setDevice() has already changed m_device, so
    // the old device's identity is taken from m_controllerDevice.
    if (m_deviceController)
        m_place = RememberedPlace{m_controllerDevice, m_deviceController->getPlace()};
    if (m_device)
    {
        // The new controller subscribes before the old one unsubscribes.
        auto controller = m_views.createDeviceController(m_device);
        m_deviceController = std::move(controller);
        m_controllerDevice = identityOf(*m_device);
        m_window->showContent(MainContent::Device, m_deviceController.get(), false);
        if (m_place && m_place->device == m_controllerDevice)
            m_deviceController->restorePlace(m_place->place);
        checkPower();
    }
    else
    {
        refreshNoHardwareState();
        m_window->showContent(MainContent::NoHardware, nullptr, false);
        m_window->removeMenuBar();
        m_deviceController.reset();
        m_controllerDevice.clear();
        // Back to "no reading", so a next device that starts at mode 1 is not taken for one
        // recovering from mode 0.
        m_lastPowerMode = -1;
        m_powerScreen = PowerScreenNone;
        m_ticks = 0;
    }
    if (m_window->isShowing())
        m_window->grabFocus();
}

void MainController::checkPower()
{
    if (!m_device || !m_deviceController)
        return;
    // Returning here leaves m_lastPowerMode alone, so a change in the meantime is noticed by the
    // first check afterwards.
    if (m_deviceController->msdModeActive() || m_deviceController->firmwareWindowVisible())
        return;
    const auto& state = m_device->getState();
    if (!state || !state->isBusPowered())
        return;
    updatePowerScreens();
}

void MainController::updatePowerScreens()
{
    int power = m_device->getState()->getPowerMode();
    if (power == 2)
        power = 1; // USB power is as sufficient as the other source
    // Acting on changes alone matters: restarting at each model event would keep setting m_ticks
    // back to 0.
    if (power != m_lastPowerMode)
    {
        if (power == 0)
        {
            m_powerScreen = PowerScreenLost;
            m_ticks = 0;
            startTimer(250);
            m_lastPowerMode = 0;
        }
        else if (power == 1)
        {
            if (m_lastPowerMode == 0)
            {
                m_powerScreen = PowerScreenPoweringUp;
                m_ticks = 0;
                startTimer(333);
            }
            // A first reading of 1 (from -1) shows no power screen. A -1 is not recorded, so 0,
            // -1, 1 still counts as a recovery.
            m_lastPowerMode = 1;
        }
        else if (power != -1)
        {
            m_lastPowerMode = power;
        }
    }
    // Runs even without a mode change, because the timer also moves m_powerScreen.
    switch (m_powerScreen.load())
    {
    case PowerScreenLost:
        m_window->showContent(MainContent::NoHardware, nullptr, true);
        break;
    case PowerScreenInsufficient:
        stopTimer();
        m_poweringUp->setProgress(0, 1);
        m_window->showContent(MainContent::InsufficientPower, nullptr, false);
        break;
    case PowerScreenPoweringUp:
        m_window->showContent(MainContent::PoweringUp, nullptr, false);
        break;
    case PowerScreenBack:
        // Once: the device view is back, and later sets must not clear the
        // clips that light after it.
        m_powerScreen = PowerScreenNone;
        stopTimer();
        m_window->clearMeterClips();
        m_poweringUp->setProgress(0, 1);
        m_window->showContent(MainContent::Device, m_deviceController.get(), false);
        break;
    default:
        break;
    }
}

void MainController::timerCallback()
{
    if (m_lastPowerMode == 0)
    {
        // Ten ticks of 250 ms give power 2.5 seconds to return before the insufficient-power
        // screen.
        if (++m_ticks >= 10)
        {
            m_powerScreen = PowerScreenInsufficient;
            m_ticks = 0;
            stopTimer();
        }
    }
    else if (m_lastPowerMode == 1)
    {
        // Fifteen ticks of 333 ms, about 5 seconds; progress runs from 1/15 to 14/15 and the last
        // tick reports 0.
        if (++m_ticks >= 15)
        {
            m_powerScreen = PowerScreenBack;
            m_ticks = 0;
            stopTimer();
        }
        m_poweringUp->setProgress(m_ticks, 15);
    }
    // The window is changed through checkPower(), so its conditions hold for timer steps too.
    triggerAsyncUpdate();
}
