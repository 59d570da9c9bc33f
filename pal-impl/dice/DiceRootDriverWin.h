#pragma once

#include "pal-impl/dice/DiceRootDriver.h"

#include "platform/DeviceIo.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Pal {

// The waits of the driver protocol; tests shorten them.
struct DiceTiming
{
    std::chrono::milliseconds openTimeout{10000};
    std::chrono::milliseconds openRetryDelay{200};
    std::chrono::milliseconds commandDeadline{5000};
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
    std::function<void(const std::string& path)> m_onLost;
};

} // namespace Pal
