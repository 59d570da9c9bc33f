/*
 * Carries commands and events between the library and one driver opened by path. open() gets the
 * handle, checks the version, lets the base class attach and list devices, then starts a thread
 * that waits for driver events and passes them to handleEvent under the root mutex. Commands go
 * one at a time under the command mutex through ioctl, which retries, and waitForAnswer, which
 * bounds the wait. close() takes the root mutex, then the command mutex, and joins the thread.
 * DiceEndOfUse shortens the waits for command answers once the end of use is announced.
 */
#include "pal-impl/dice/DiceRootDriverWin.h"
#include "platform/ThreadName.h"

#include "pal-impl/common/ByteOrder.h"
#include "pal-impl/common/CommandCategory.h"
#include "pal-impl/common/Trace.h"

#include <algorithm>
#include <stdexcept>

namespace Pal {

namespace io = platform::deviceio;

namespace {

constexpr uint16_t kRoot = toU16(CommandCategory::Root);

} // namespace

DiceRootDriverWin::DiceRootDriverWin(SystemDelegate* delegate, std::string path, Timing timing)
    : DiceRootDriver(delegate)
    , m_path(std::move(path))
    , m_timing(timing)
{
}

// The event thread uses this object, so it has to be joined before the members go. By the time the
// base destructor runs, sendCommand is pure virtual and the detach could no longer be sent.
DiceRootDriverWin::~DiceRootDriverWin()
{
    close();
}

void DiceRootDriverWin::open()
{
    close();
    PAL_TRACE_FLOW(Trace::Level::Information, "Opening driver " << m_path);
    openFile();
    try
    {
        checkVersion();
    }
    catch (...)
    {
        close();
        throw;
    }
    try
    {
        DiceRootDriver::open();
    }
    catch (const std::exception& e)
    {
        // Devices announced before the failure go with the driver.
        PAL_TRACE_ERROR("Driver " << m_path << " failed to start: " << e.what());
        close();
        removeAllDevices();
        throw;
    }
    // Set before the thread starts, since the thread stops at its first event and reportLost stays
    // quiet while m_running is false.
    m_running = true;
    m_driverLost = false;
    m_notificationThread = std::thread([this] { notificationThread(); });
}

// kErrorGenFailure and kErrorBusy are retried until openTimeout; other errors are thrown at once
// with their code. The time is checked before the sleep, so the last attempt can come about one
// openRetryDelay after the timeout.
void DiceRootDriverWin::openFile()
{
    io::setLastError(0);
    const auto start = std::chrono::steady_clock::now();
    while (m_file.load() == io::kInvalidDeviceHandle)
    {
        const io::DeviceHandle file = io::createFile(m_path, io::kGenericRead | io::kGenericWrite, 0, io::kOpenAlways,
                                                     io::kFileFlagOverlapped | io::kFileAttributeNormal);
        const uint32_t error = io::lastError();
        if (error == io::kErrorSuccess)
        {
            if (file != io::kInvalidDeviceHandle)
                m_file = file;
            continue;
        }
        if (file != io::kInvalidDeviceHandle)
            io::closeHandle(file);
        if (error == io::kErrorGenFailure || error == io::kErrorBusy)
        {
            if (std::chrono::steady_clock::now() - start > m_timing.openTimeout)
                throw std::runtime_error("Driver opening timed out");
            PAL_TRACE_FLOW(Trace::Level::Verbose, "Driver busy, retrying");
            std::this_thread::sleep_for(m_timing.openRetryDelay);
            continue;
        }
        throw DriverOpenError(error);
    }
}

void DiceRootDriverWin::checkVersion()
{
    uint8_t answer[Dice::kDriverVersionInfoSize] = {};
    uint32_t returned = 0;
    if (!io::deviceIoControl(m_file.load(), Dice::IOCTL_PAL_DRIVER_VERSION, nullptr, 0, answer, sizeof answer,
                             &returned, nullptr) ||
        returned != sizeof answer)
        throw std::runtime_error("Error requesting driver version");
    m_driverVersionValue = Bytes::getU64(answer + 8);
    // Bytes 4 to 7 hold the lowest interface version the driver accepts. A minimum of 0x7000
    // equals ours and passes; 0x7001 throws, and the text shows both numbers in decimal, 28672 and
    // 28673.
    const uint32_t minimum = Bytes::getU32(answer + 4);
    if (minimum > Dice::kPalInterfaceVersion)
        throw std::runtime_error("Driver API mismatch. PAL " + std::to_string(Dice::kPalInterfaceVersion) +
                                 " != Driver minimum " + std::to_string(minimum));
}

// Does nothing once the handle is gone, so the destructor may follow an earlier close().
void DiceRootDriverWin::close()
{
    if (m_file.load() == io::kInvalidDeviceHandle)
        return;
    std::lock_guard rootLock(m_rootMutex);
    try
    {
        sendCommand(0, kRoot, Dice::Detach, nullptr, 0, nullptr, nullptr);
    }
    catch (const std::exception& e)
    {
        PAL_TRACE_FLOW(Trace::Level::Information, "Detach failed: " << e.what());
    }
    // Cleared before the file goes, so the wait it ends is not taken for a
    // driver that went away.
    m_running = false;
    {
        // No command is in flight on the handle while it goes.
        std::lock_guard commandLock(m_commandMutex);
        // A driver that left a command unanswered at the end of use will
        // not answer the release either.
        const bool silent = m_unanswered.load() && m_timing.endOfUse->announced();
        // The exchange makes m_file invalid at once, so a command that waited for the mutex throws
        // in ioctl instead of using a closed handle.
        io::closeHandle(m_file.exchange(io::kInvalidDeviceHandle),
                        silent ? std::chrono::milliseconds(0) : io::kCloseReleaseWait);
    }
    if (m_notificationThread.joinable())
    {
        io::cancelSynchronousIo(m_notificationThread.get_id());
        m_notificationThread.join();
    }
    PAL_TRACE_FLOW(Trace::Level::Information, "Closed driver " << m_path);
}

int DiceRootDriverWin::sendCommand(uint64_t handle, uint16_t category, uint16_t command, const void* data, size_t size,
                                   void* response, size_t* responseSize)
{
    if (data == nullptr && size != 0)
        throw std::invalid_argument("Data size is non-zero, but data is null");
    if (response == nullptr && responseSize != nullptr)
        throw std::invalid_argument("Response size is non-zero, but response is null");
    if (response != nullptr && responseSize == nullptr)
        throw std::invalid_argument("Response size is zero, but response is non-null");
    // The request and answer buffers below add a header to these sizes, and
    // the ioctl carries 32-bit lengths.
    constexpr size_t kLargestIoctl = 0xFFFFFFFFu - Dice::kCommandHeaderSize;
    // 16 is the larger of the two headers, so one limit, 0xFFFFFFEF, keeps both the request and
    // the answer (8 bytes plus the room asked for) within 32 bits.
    if (size > kLargestIoctl || (responseSize != nullptr && *responseSize > kLargestIoctl))
        throw std::invalid_argument("Command size is larger than a request can carry");

    const size_t answerCapacity = responseSize != nullptr ? *responseSize : 0;
    std::vector<uint8_t> input(Dice::kCommandHeaderSize + size);
    // The request header is the handle in bytes 0 to 7, the category in 8 and 9, the command in 10
    // and 11, and zero in 12 to 15; the payload starts at byte 16.
    Bytes::putU64(input.data(), handle);
    Bytes::putU16(input.data() + 8, category);
    Bytes::putU16(input.data() + 10, command);
    Bytes::putU32(input.data() + 12, 0);
    if (size != 0)
        std::copy_n(static_cast<const uint8_t*>(data), size, input.data() + Dice::kCommandHeaderSize);

    std::vector<uint8_t> output;
    {
        std::lock_guard lock(m_commandMutex);
        output.assign(Dice::kCommandResponseSize + answerCapacity, 0);
        // The status starts as 1, so an answer the driver never filled in reads as an error. For
        // the 88-byte root status the output is 8 + 88 = 96 bytes.
        Bytes::putU32(output.data(), 1);
        try
        {
            ioctl(Dice::IOCTL_PAL_COMMAND, input, output);
        }
        catch (const std::exception& e)
        {
            PAL_TRACE_ERROR("Command " << category << "/" << command << " failed: " << e.what());
            throw std::runtime_error(std::string("ioctl error: ") + e.what());
        }
    }

    const uint32_t status = Bytes::getU32(output.data());
    if (status != 0)
    {
        PAL_TRACE_ERROR("Command " << category << "/" << command << " returned " << status);
        throw std::runtime_error("Device returned an error: " + std::to_string(status));
    }
    if (responseSize != nullptr)
        *responseSize = Bytes::getU32(output.data() + 4);
    if (response != nullptr)
        std::copy_n(output.data() + Dice::kCommandResponseSize, answerCapacity, static_cast<uint8_t*>(response));
    return 0;
}

// Repeats the request until the driver returns exactly as many bytes as output holds. One sent
// just before the deadline still gets a whole commandDeadline for its answer, so a call can last
// about twice that long.
void DiceRootDriverWin::ioctl(uint32_t code, const std::vector<uint8_t>& input, std::vector<uint8_t>& output)
{
    const io::DeviceHandle file = m_file.load();
    if (file == io::kInvalidDeviceHandle)
        throw std::runtime_error("Pal::DiceRootDriverWin::ioctl() Trying to send ioctl with invalid file handle");

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + m_timing.commandDeadline;
    if (m_unanswered.load() && m_timing.endOfUse->announced())
        throw std::runtime_error("DiceRootDriverWin::ioctl() the driver left a command unanswered at the end of use");
    // Each try starts from the caller's bytes, so a short answer leaves nothing behind, neither
    // data nor a zero status, for the next one.
    const std::vector<uint8_t> preset = output;
    for (;;)
    {
        io::Overlapped overlapped;
        uint32_t returned = 0;
        output = preset;
        if (!io::deviceIoControl(file, code, input.data(), static_cast<uint32_t>(input.size()), output.data(),
                                 static_cast<uint32_t>(output.size()), &returned, &overlapped))
        {
            const uint32_t error = io::lastError();
            if (error != io::kErrorIoPending && error != io::kErrorSuccess)
            {
                // A closed handle or a vanished driver will not come back
                // within the deadline; anything else is tried again.
                const bool gone = error == io::kErrorInvalidHandle || error == io::kErrorDeviceNotConnected;
                if (gone || std::chrono::steady_clock::now() >= deadline)
                    throw std::runtime_error("DiceRootDriverWin::ioctl() DeviceIoControl failed fatally!");
                continue;
            }
            // Each answer gets the whole deadline to come, as the loop's own
            // deadline only bounds the retries of short answers.
            waitForAnswer(file, overlapped, &returned, start,
                          std::chrono::steady_clock::now() + m_timing.commandDeadline);
        }
        if (returned == output.size())
        {
            io::setLastError(0);
            return;
        }
        // A short answer: the whole request goes again until the deadline.
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("DiceRootDriverWin::ioctl() Driver answered short until the deadline");
    }
}

void DiceRootDriverWin::waitForAnswer(io::DeviceHandle file, io::Overlapped& overlapped, uint32_t* returned,
                                      std::chrono::steady_clock::time_point start,
                                      std::chrono::steady_clock::time_point normal)
{
    // Waited for in slices, so that an end of use announced meanwhile
    // shortens a wait already under way.
    constexpr auto kSlice = std::chrono::milliseconds(50);
    for (;;)
    {
        const bool ending = m_timing.endOfUse->announced();
        const auto limit = ending ? m_timing.endOfUse->limit(start, normal) : normal;
        const auto now = std::chrono::steady_clock::now();
        if (now >= limit)
        {
            // Remembered only when the end of use was announced: later commands then fail at once
            // in ioctl, and close() does not wait for the release. An ordinary timeout leaves the
            // flag as it was.
            if (ending)
                m_unanswered = true;
            throw std::runtime_error("DiceRootDriverWin::ioctl() GetOverlappedResultEx timed-out!");
        }
        // Rounded up, so that 0.4 ms left becomes 1 ms and not a zero wait that would spin. With
        // 120 ms left the waits are 50, 50 and about 20 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - now);
        if (io::getOverlappedResultEx(file, overlapped, returned, std::min(left, kSlice)) ||
            io::lastError() == io::kErrorSuccess)
            return;
        if (io::lastError() != io::kErrorWaitTimeout)
            throw std::runtime_error("DiceRootDriverWin::ioctl() GetOverlappedResultEx timed-out!");
    }
}

void DiceEndOfUse::announce()
{
    const auto deadline = std::chrono::steady_clock::now() + kGrace;
    // Zero stands for not announced, so the exchange succeeds for the first caller alone; a later
    // announce() cannot push the deadline back.
    int64_t unset = 0;
    m_deadline.compare_exchange_strong(
        unset, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
}

std::chrono::steady_clock::time_point DiceEndOfUse::limit(std::chrono::steady_clock::time_point start,
                                                          std::chrono::steady_clock::time_point normal) const
{
    // A command gets at least kLeastWait from its start, even past the shared deadline, but no
    // more than normal. With the deadline at, say, 100 ms, start + kLeastWait at 130 and normal at
    // 500, the limit is 130; with normal at 110 it is 110.
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(m_deadline.load())};
    return std::min(normal, std::max(deadline, start + kLeastWait));
}

bool DiceRootDriverWin::tryLockRoot()
{
    // Nine tries, each failure followed by 10 ms of sleep, so about 90 ms in all. A plain lock
    // would wait for close(), which in turn waits for this thread.
    for (int attempt = 0; attempt < 9; ++attempt)
    {
        if (m_rootMutex.try_lock())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void DiceRootDriverWin::reportLost()
{
    m_driverLost = m_running.load();
    if (m_driverLost && m_onLost)
    {
        PAL_TRACE_ERROR("Driver " << m_path << " lost");
        // Runs on the event thread, so the closing has to be left to another thread; close() would
        // otherwise join the thread it runs on.
        m_onLost(m_path);
    }
}

void DiceRootDriverWin::notificationThread()
{
    platform::setCurrentThreadName("pal-events");
    const io::DeviceHandle file = m_file.load();
    io::Overlapped overlapped;
    for (;;)
    {
        uint8_t answer[Dice::kDriverEventSize] = {};
        uint32_t returned = 0;
        if (!io::deviceIoControl(file, Dice::IOCTL_PAL_WAIT_EVENT, nullptr, 0, answer, sizeof answer, &returned,
                                 &overlapped))
        {
            const uint32_t error = io::lastError();
            if (error != io::kErrorIoPending)
            {
                PAL_TRACE_FLOW(Trace::Level::Information, "Event wait ended: " << error);
                reportLost();
                return;
            }
            if (!io::getOverlappedResult(file, overlapped, &returned, true))
            {
                PAL_TRACE_FLOW(Trace::Level::Information, "Event wait ended: " << io::lastError());
                // Not ended by close(): the driver went away.
                reportLost();
                return;
            }
        }
        if (returned != sizeof answer)
            continue;
        if (!m_running)
            return;
        // close() holds the root mutex while it joins this thread.
        if (!tryLockRoot())
            return;
        std::lock_guard lock(m_rootMutex, std::adopt_lock);
        // An exception leaving the thread function would end the process, so a failed event is
        // logged and the next one awaited.
        try
        {
            handleEvent(Dice::DriverEvent::parse(answer));
        }
        catch (const std::exception& e)
        {
            PAL_TRACE_ERROR("Driver event failed: " << e.what());
        }
    }
}

} // namespace Pal
