#pragma once

#include "pal-impl/dice/DiceRootDriver.h"

#include "platform/DeviceIo.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Pal {

// The end of use that the host announced (System::shutdown), shared by the
// root drivers of a manager: from then on a command waits for its answer
// only until a short deadline, so that a host that stops is never held by a
// driver that does not answer.
class DiceEndOfUse
{
public:
    // From the announcement, for every command in flight or sent later.
    static constexpr std::chrono::milliseconds kGrace{1500};
    // What a command sent after that deadline still waits.
    static constexpr std::chrono::milliseconds kLeastWait{200};

    // The first announcement sets the deadline.
    void announce();
    bool announced() const { return m_deadline.load() != 0; }
    // The latest a command that started at `start` waits until, within
    // `normal`.
    std::chrono::steady_clock::time_point limit(std::chrono::steady_clock::time_point start,
                                                std::chrono::steady_clock::time_point normal) const;

private:
    std::atomic<int64_t> m_deadline{0}; // steady clock, nanoseconds; 0: not announced
};

// The waits of the driver protocol; tests shorten them.
struct DiceTiming
{
    std::chrono::milliseconds openTimeout{10000};
    std::chrono::milliseconds openRetryDelay{200};
    std::chrono::milliseconds commandDeadline{5000};
    std::shared_ptr<DiceEndOfUse> endOfUse = std::make_shared<DiceEndOfUse>();
};

// The driver's file could not be opened: `error` is the last error of the
// open (the device gone, access refused, out of descriptors or memory).
class DriverOpenError : public std::runtime_error
{
public:
    explicit DriverOpenError(uint32_t error)
        : std::runtime_error("CreateFile error opening driver: " + std::to_string(error))
        , m_error(error)
    {
    }
    uint32_t error() const { return m_error; }

private:
    uint32_t m_error;
};

// A root driver reached through its device interface: the driver's file,
// its I/O controls and the thread that waits for driver events.
class DiceRootDriverWin : public DiceRootDriver
{
public:
    using Timing = DiceTiming;

    DiceRootDriverWin(SystemDelegate* delegate, std::string path, Timing timing = {});
    ~DiceRootDriverWin() override;

    void open() override;
    void close() override;
    int sendCommand(uint64_t handle, uint16_t category, uint16_t command, const void* data, size_t size, void* response,
                    size_t* responseSize) override;

    const std::string& path() const { return m_path; }
    bool isOpen() const { return m_file.load() != platform::deviceio::kInvalidDeviceHandle; }
    // The driver ended the event wait of the open file by itself: it went
    // away under the file, even if an interface of the same path is present
    // again (a driver that restarted). Such a root driver hears nothing more.
    bool driverLost() const { return m_driverLost.load(); }
    // Called on the event thread when it finds the driver lost, so that its
    // owner can drop it (and its devices) at once. Set before open().
    void setLostCallback(std::function<void(const std::string& path)> callback) { m_onLost = std::move(callback); }
    uint64_t driverVersionValue() const { return m_driverVersionValue; }

private:
    void openFile();
    void checkVersion();
    // One command exchange; returns when the driver answered in full.
    void ioctl(uint32_t code, const std::vector<uint8_t>& input, std::vector<uint8_t>& output);
    // Waits for a pending request until `normal`, or the end of use's
    // shorter limit; throws when it has not completed by then.
    void waitForAnswer(platform::deviceio::DeviceHandle file, platform::deviceio::Overlapped& overlapped,
                       uint32_t* returned, std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point normal);
    void notificationThread();
    // The event wait ended without close(): the driver is gone.
    void reportLost();
    bool tryLockRoot();

    std::string m_path;
    Timing m_timing;
    std::atomic<platform::deviceio::DeviceHandle> m_file{platform::deviceio::kInvalidDeviceHandle};
    uint64_t m_driverVersionValue = 0;
    // Serialises driver events with close(): held by the event thread for one
    // event (callbacks into the host included) and by close(), which joins
    // that thread while holding it; the event thread therefore only tries it.
    std::mutex m_rootMutex;
    // One command exchange on the driver file at a time, and none while the
    // file is closed.
    std::mutex m_commandMutex;
    std::thread m_notificationThread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_driverLost{false};
    // A command went unanswered after the end of use: later ones do not wait.
    std::atomic<bool> m_unanswered{false};
    std::function<void(const std::string& path)> m_onLost;
};

} // namespace Pal
