/*
 * Keeps a list of open root drivers in step with the driver interfaces present on the machine.
 * start() launches one notification thread, which sets up the window, registers for device
 * changes, makes a first scan and then waits for messages. An arrival, a removal or a lost driver
 * leads to rescan, which drops root drivers that are gone and opens new ones; a shortage of memory
 * or descriptors makes the thread retry after a growing delay. m_mutex guards the status and the
 * driver list, and stop() ends the thread before it closes the drivers. createTransportManager
 * builds and starts the manager for a transport type.
 */
#include "pal-impl/dice/DiceDriverManager.h"

#include "pal-impl/common/Trace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>

#include "platform/ProcessInfo.h"
#include "platform/ThreadName.h"

namespace Pal {

namespace io = platform::deviceio;

// The position in this table is also the index into the path array in rescan, and so sets the
// order in which drivers are opened.
const std::array<io::Guid, kDiceInterfaceClasses> kDiceInterfaceGuids = {{
    {0x429A7462, 0xF176, 0x411E, {0x8D, 0xA9, 0xAE, 0x6C, 0x0A, 0x25, 0x80, 0x98}},
    {0xAC4D0455, 0x50D7, 0x4498, {0xB3, 0xCD, 0x9A, 0x41, 0xD1, 0x30, 0xB7, 0x59}},
    {0x429A7462, 0xF176, 0x411F, {0x8D, 0xA9, 0xAE, 0x6C, 0x0A, 0x25, 0x80, 0x98}},
}};

namespace {

// Window classes are unique by name within the process, as on Windows.
std::mutex g_windowClassMutex;
std::set<std::string> g_windowClasses;

} // namespace

DiceDriverManagerWin::DiceDriverManagerWin(SystemDelegate* delegate, DiceRootDriverWin::Timing timing)
    : m_delegate(delegate)
    , m_timing(timing)
{
    // From here on the pointer is not null, which endOfUse() relies on. Each root driver gets a
    // copy of m_timing and with it the same shared object.
    if (!m_timing.endOfUse)
        m_timing.endOfUse = std::make_shared<DiceEndOfUse>();
}

DiceDriverManagerWin::~DiceDriverManagerWin()
{
    stop();
}

RunningStatus DiceDriverManagerWin::status() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

std::vector<std::shared_ptr<DiceRootDriverWin>> DiceDriverManagerWin::rootDrivers() const
{
    std::lock_guard lock(m_mutex);
    return m_rootDrivers;
}

void DiceDriverManagerWin::start()
{
    std::unique_lock lock(m_mutex);
    // A second call does nothing, and a manager that was stopped is not started again.
    if (m_status != RunningStatus::NotInitialised)
        return;
    m_windowThread = std::thread([this] { notificationWindowThread(); });
    // The wait releases m_mutex, which the thread needs in reportStart. It ends on success or on a
    // failure text, so the text given with a failure must not be empty.
    m_started.wait(lock, [this] { return m_status == RunningStatus::Running || !m_startFailure.empty(); });
    if (m_status != RunningStatus::Running)
    {
        const std::string failure = m_startFailure;
        lock.unlock();
        // The thread has already cleaned up and is about to return. It has to be joined, since
        // destroying a joinable std::thread terminates the process.
        m_windowThread.join();
        throw std::runtime_error(failure);
    }
}

void DiceDriverManagerWin::reportStart(RunningStatus status, const std::string& failure)
{
    // Status and text change under one lock, so start() sees them together.
    std::lock_guard lock(m_mutex);
    m_status = status;
    m_startFailure = failure;
    m_started.notify_all();
}

bool DiceDriverManagerWin::findModule()
{
    return platform::moduleContaining(reinterpret_cast<const void*>(&createTransportManager)).has_value();
}

bool DiceDriverManagerWin::registerWindowClass(const std::string& name)
{
    std::lock_guard lock(g_windowClassMutex);
    // insert reports false in second when the name is already taken, and the set stays as it was.
    return g_windowClasses.insert(name).second;
}

void DiceDriverManagerWin::unregisterWindowClass()
{
    // An empty name means that this manager registered none, so the call can be made at any stage
    // of a failed start and again in stop().
    if (m_windowClassName.empty())
        return;
    std::lock_guard lock(g_windowClassMutex);
    g_windowClasses.erase(m_windowClassName);
    m_windowClassName.clear();
}

bool DiceDriverManagerWin::createWindow()
{
    m_windowHandle = std::make_unique<io::DeviceChangeNotifier>();
    if (!m_windowHandle->valid())
    {
        m_windowHandle.reset();
        return false;
    }
    return true;
}

bool DiceDriverManagerWin::registerNotifications()
{
    for (const auto& guid : kDiceInterfaceGuids)
    {
        const auto registration = m_windowHandle->registerClass(guid);
        if (registration == 0)
            return false;
        // Stored one by one: if a later class fails, fail() finds the earlier registrations here
        // and undoes them.
        m_notificationHandles.push_back(registration);
    }
    return true;
}

void DiceDriverManagerWin::notificationWindowThread()
{
    platform::setCurrentThreadName("pal-devchange");
    // Undoes whatever the start had reached, in reverse order: registrations need the window, so
    // they go first. The report comes last because it wakes start(), which then throws the text.
    auto fail = [this](const std::string& text) {
        PAL_TRACE_ERROR("Driver manager start failed: " << text);
        for (auto registration : m_notificationHandles)
            m_windowHandle->unregisterClass(registration);
        m_notificationHandles.clear();
        m_windowHandle.reset();
        unregisterWindowClass();
        reportStart(RunningStatus::NotInitialised, text);
    };

    if (!findModule())
        return fail("Error creating module class");

    char className[64];
    // The sum below is formed in unsigned arithmetic, where running over the top wraps around
    // instead of being undefined as it is for int.
    const auto ticks = static_cast<unsigned int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    std::snprintf(className, sizeof className, "KestrovanPCIe %d",
                  static_cast<int>(ticks + static_cast<unsigned int>(std::rand())));
    if (!registerWindowClass(className))
        return fail("Unable to register Window class");
    // Set only after registration succeeded. Were it set earlier, a name clash would make fail()
    // erase the entry of the other manager that owns the name.
    m_windowClassName = className;
    if (!createWindow())
        return fail("Unable to create notification Window");
    if (!registerNotifications())
        return fail("Unable to register for device notifications");

    try
    {
        // Runs before Running is reported, so the drivers found now have been handled when start()
        // returns. A failed scan is traced but does not fail the start, as later device changes
        // scan again.
        rescan();
    }
    catch (const std::exception& e)
    {
        PAL_TRACE_ERROR("First scan failed: " << e.what());
    }
    reportStart(RunningStatus::Running, {});
    PAL_TRACE_FLOW(Trace::Level::Information, "Driver manager running");

    // Turns a shortage in the first scan into a retry delay before the first wait.
    settleShortage();
    for (;;)
    {
        // A rescan cut short by a shortage is tried again when the wait ends:
        // descriptors or memory freed bring no device change.
        const auto message =
            m_retryDelay.count() > 0 ? m_windowHandle->waitMessage(m_retryDelay) : m_windowHandle->waitMessage();
        if (message.kind == io::DeviceChangeMessage::Kind::Quit || message.kind == io::DeviceChangeMessage::Kind::Error)
            break;
        if (message.kind == io::DeviceChangeMessage::Kind::Timeout)
            rescanWhileRunning();
        else
            windowProc(message);
        // stop() may have changed the status while the message was being handled.
        if (status() != RunningStatus::Running)
            break;
    }
}

void DiceDriverManagerWin::windowProc(const io::DeviceChangeMessage& message)
{
    if (message.kind != io::DeviceChangeMessage::Kind::DeviceChange)
        return;
    // Other device events do not change which drivers are present and need no rescan.
    if (message.event != io::kDbtDeviceArrival && message.event != io::kDbtDeviceRemoveComplete)
        return;
    PAL_TRACE_FLOW(Trace::Level::Information,
                   "Device change 0x" << std::hex << message.event << " " << message.devicePath);
    rescanWhileRunning();
}

void DiceDriverManagerWin::rescanWhileRunning()
{
    try
    {
        std::lock_guard lock(m_mutex);
        // Checked under the same lock that stop() uses to set Stopped, so no rescan begins after
        // that.
        if (m_status == RunningStatus::Running)
            rescan();
    }
    catch (const std::exception& e)
    {
        PAL_TRACE_ERROR("Rescan failed: " << e.what());
    }
    settleShortage();
}

void DiceDriverManagerWin::noteShortage(const std::string& failure)
{
    // The first shortage of a rescan is kept, later ones are dropped; rescan clears the text when
    // it begins.
    if (m_shortage.empty())
        m_shortage = failure;
}

void DiceDriverManagerWin::settleShortage()
{
    if (m_shortage.empty())
    {
        if (m_shortageReported)
            PAL_TRACE_FLOW(Trace::Level::Information, "Drivers found and opened again");
        m_shortageReported = false;
        // A zero delay makes the thread wait for messages without a timeout.
        m_retryDelay = std::chrono::milliseconds{0};
        return;
    }
    // A run of failing retries is traced once; the flag is cleared by the first rescan without a
    // shortage.
    if (!m_shortageReported)
        PAL_TRACE_ERROR(m_shortage << " Trying again until it works.");
    m_shortageReported = true;
    // The waits grow to one, two and four times kFirstRetryDelay and so on, until
    // kLongestRetryDelay caps them.
    m_retryDelay = m_retryDelay.count() == 0 ? kFirstRetryDelay : std::min(m_retryDelay * 2, kLongestRetryDelay);
}

std::string DiceDriverManagerWin::findPalDevicePath(const io::DeviceInterfaceSet& set)
{
    // Looks at no more than the first four interfaces and returns the first path containing
    // "\pal". A class therefore yields at most one driver, and an empty string if none matches.
    for (uint32_t index = 0; index < 4; ++index)
    {
        io::DeviceInterfaceData data;
        if (!set.enumInterface(index, data))
            break;
        char detail[256];
        if (!set.interfaceDetail(data, detail, sizeof detail))
            break;
        const std::string path(detail);
        if (path.find("\\pal") != std::string::npos)
            return path;
    }
    return {};
}

bool DiceDriverManagerWin::isDriverPresent(const DiceRootDriverWin& root,
                                           const std::array<std::string, kDiceInterfaceClasses>& palPaths) const
{
    return std::find(palPaths.begin(), palPaths.end(), root.path()) != palPaths.end();
}

void DiceDriverManagerWin::rescan()
{
    m_shortage.clear();
    // Each class is listed once per rescan. One that could not be read in
    // full says nothing of the drivers missing from it.
    std::array<std::string, kDiceInterfaceClasses> palPaths;
    bool listed = true;
    for (size_t index = 0; index < kDiceInterfaceClasses; ++index)
    {
        const auto set = io::DeviceInterfaceSet::present(kDiceInterfaceGuids[index]);
        // The error is read right after the listing, before the calls in findPalDevicePath can
        // replace it.
        if (const uint32_t error = io::lastError(); io::isShortageError(error))
        {
            noteShortage("Unable to list the drivers: " + io::errorText(error));
            // One incomplete class is enough to keep all drivers that are merely missing from the
            // lists; those that report themselves lost are still removed below.
            listed = false;
        }
        palPaths[index] = findPalDevicePath(set);
    }
    for (auto it = m_rootDrivers.begin(); it != m_rootDrivers.end();)
    {
        // A driver that went away and is back under the same path before
        // this rescan ran is present, but the open root driver lost it: it
        // goes too and the path is opened afresh below.
        if ((!listed || isDriverPresent(**it, palPaths)) && !(*it)->driverLost())
        {
            ++it;
            continue;
        }
        // A copy of the pointer keeps the root driver alive after its list entry is erased.
        auto root = *it;
        it = m_rootDrivers.erase(it);
        PAL_TRACE_FLOW(Trace::Level::Information, "Driver " << root->path() << " went away");
        root->close();
        // Its devices went with it: the host hears unmount and removal.
        root->removeAllDevices();
    }
    for (const auto& path : palPaths)
    {
        if (!path.empty())
            addRootDriver(path);
    }
}

bool DiceDriverManagerWin::addRootDriver(const std::string& path)
{
    for (const auto& root : m_rootDrivers)
    {
        // Lets rescan offer every path each time: drivers that are still open are left alone, and
        // a path listed under two classes is opened once.
        if (root->path() == path)
            return false;
    }
    auto root = std::make_shared<DiceRootDriverWin>(m_delegate, path, m_timing);
    // Set before open(), so that a loss during opening can be reported too.
    root->setLostCallback([this](const std::string& lostPath) { postDriverLost(lostPath); });
    try
    {
        root->open();
    }
    catch (const DriverOpenError& e)
    {
        // A shortage is noted and leads to a timed retry. Other failures are only traced, and the
        // path is tried again at the next rescan.
        if (io::isShortageError(e.error()))
            noteShortage("Unable to open driver " + path + ": " + io::errorText(e.error()));
        else
            PAL_TRACE_FLOW(Trace::Level::Information, "Driver " << path << " not opened: " << e.what());
        return false;
    }
    catch (const std::bad_alloc&)
    {
        noteShortage("Unable to open driver " + path + ": " + io::errorText(io::kErrorNotEnoughMemory));
        return false;
    }
    catch (const std::system_error& e)
    {
        // No thread or descriptor for the driver's event thread or a device.
        if (const uint32_t error = io::shortageError(e.code().value()); error != io::kErrorSuccess)
            noteShortage("Unable to open driver " + path + ": " + io::errorText(error));
        else
            PAL_TRACE_FLOW(Trace::Level::Information, "Driver " << path << " not opened: " << e.what());
        return false;
    }
    catch (const std::exception& e)
    {
        PAL_TRACE_FLOW(Trace::Level::Information, "Driver " << path << " not opened: " << e.what());
        return false;
    }
    // Only a driver that opened gets into the list; a failed one is released on return, and its
    // path stays free for another try.
    m_rootDrivers.push_back(std::move(root));
    return true;
}

void DiceDriverManagerWin::postDriverLost(const std::string& path)
{
    // Uses its own mutex, because m_mutex is held while root drivers are closed and a callback
    // waiting for it could block that close. The work is left to the notification thread.
    std::lock_guard lock(m_postMutex);
    if (!m_windowHandle)
        return;
    io::DeviceChangeMessage message;
    message.kind = io::DeviceChangeMessage::Kind::DeviceChange;
    // Posed as a removal so that windowProc lets it through; the rescan that follows finds
    // driverLost() set and drops the driver.
    message.event = io::kDbtDeviceRemoveComplete;
    message.devicePath = path;
    m_windowHandle->postMessage(std::move(message));
}

void DiceDriverManagerWin::stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_status == RunningStatus::Stopped)
            return;
        // Set in a scope of its own, so m_mutex is free again before the join. The notification
        // thread takes that mutex in status() and rescanWhileRunning(), and holding it here would
        // deadlock.
        m_status = RunningStatus::Stopped;
    }
    if (m_windowThread.joinable())
    {
        if (m_windowThread.get_id() == std::this_thread::get_id())
            throw std::runtime_error("DiceDriverManagerWin::stop() called from its own notification thread");
        // Wakes the thread from a wait that may have no timeout.
        if (m_windowHandle)
            m_windowHandle->postQuit();
        m_windowThread.join();
    }
    std::lock_guard lock(m_mutex);
    if (m_windowHandle)
    {
        for (auto registration : m_notificationHandles)
            m_windowHandle->unregisterClass(registration);
        m_notificationHandles.clear();
        std::lock_guard postLock(m_postMutex);
        // Gone before the root drivers are closed, so a loss reported during close() finds no
        // window and returns. The post mutex is released with this block, before those closes.
        m_windowHandle.reset();
    }
    unregisterWindowClass();
    for (auto& root : m_rootDrivers)
    {
        root->close();
        root->releaseDevices();
    }
    m_rootDrivers.clear();
    PAL_TRACE_FLOW(Trace::Level::Information, "Driver manager stopped");
}

void DiceDriverManagerWin::endOfUse()
{
    // Every root driver, also one opened later, shares the timing's end of use.
    m_timing.endOfUse->announce();
}

USBManager::USBManager(SystemDelegate* delegate) : m_delegate(delegate) {}

void USBManager::start() {}
void USBManager::stop() {}

std::shared_ptr<TransportManager> createTransportManager(TransportType type, SystemDelegate* delegate)
{
    std::shared_ptr<TransportManager> manager;
    switch (type)
    {
    case TransportType::Dice:
        manager = std::make_shared<DiceDriverManagerWin>(delegate);
        break;
    case TransportType::Usb:
        manager = std::make_shared<USBManager>(delegate);
        break;
    default:
        // SystemImpl skips a null manager, so an unknown type adds no transport.
        return nullptr;
    }
    try
    {
        manager->start();
    }
    catch (const std::exception& e)
    {
        // Puts the prefix before the cause, for example "Error creating transport manager: Unable
        // to register Window class".
        throw std::runtime_error(std::string("Error creating transport manager: ") + e.what());
    }
    return manager;
}

} // namespace Pal
