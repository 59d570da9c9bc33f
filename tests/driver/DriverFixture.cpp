/*
 * Drives an ASIO driver against an in-process emulator and records what it calls back. The
 * callbacks are static functions, so they reach the live TestHost through one global pointer;
 * switches and non-probe messages go into lists under its mutex, and a condition variable wakes
 * the bounded waits that tests block on. DriverTest starts the emulator, puts its stream in step
 * mode before a test body runs, and parses the text answers to its control requests. BareStream
 * bypasses the driver and must open, size, create and start in that order.
 */
#include "tests/driver/DriverFixture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace drivertest {

using namespace asio;

namespace {

// Set by the constructor and cleared by the destructor, so a process can have one TestHost at a
// time and it must outlive every callback.
TestHost* g_host = nullptr;
constexpr auto kBound = std::chrono::seconds(10);

uint64_t joined(const AsioSamples& halves)
{
    // The cast comes before the shift because a 32-bit value cannot be shifted by 32. With hi 1
    // and lo 5 the result is 4294967301.
    return (uint64_t(halves.hi) << 32) | halves.lo;
}

} // namespace

size_t threadsNamed(const std::string& name)
{
    size_t count = 0;
    // With an error code, a directory that cannot be opened gives an empty walk and a count of 0
    // instead of an exception.
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error))
    {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // A thread that ends during the walk has no readable name and is skipped. Linux keeps 15
        // characters of a thread name, so a longer `name` matches nothing.
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    return count;
}

TestHost::TestHost()
{
    g_host = this;
    m_callbacks.bufferSwitch = &TestHost::bufferSwitch;
    m_callbacks.bufferSwitchTimeInfo = &TestHost::bufferSwitchTimeInfo;
    m_callbacks.asioMessage = &TestHost::asioMessage;
    m_callbacks.sampleRateDidChange = &TestHost::sampleRateDidChange;
}

TestHost::~TestHost()
{
    g_host = nullptr;
}

void TestHost::bufferSwitch(int32_t half, AsioBool)
{
    // The null time leaves the entry's timeInfo false and its position, time and flags at 0.
    g_host->record(half, nullptr);
}

AsioTime* TestHost::bufferSwitchTimeInfo(AsioTime* time, int32_t half, AsioBool)
{
    g_host->record(half, time);
    return nullptr;
}

void TestHost::sampleRateDidChange(AsioSampleRate)
{
    {
        std::lock_guard lock(g_host->m_mutex);
        g_host->m_messages.push_back(-1); // recorded as a pseudo selector
        g_host->m_changed.notify_all();
    }
    if (g_host->onProbe)
        g_host->onProbe(-1);
}

int32_t TestHost::asioMessage(int32_t selector, int32_t value, void*, double*)
{
    TestHost& host = *g_host;
    // The hook runs before the answer is worked out, so it can still change it. Probes return from
    // the switch below and are neither recorded nor passed to onMessage.
    if ((selector == kAsioSelectorSupported || selector == kAsioEngineVersion || selector == kAsioSupportsTimeInfo) &&
        host.onProbe)
        host.onProbe(selector);
    switch (selector)
    {
    case kAsioSelectorSupported:
        // Here `value` is the selector being asked about. Those not named in this case get 0, even
        // ones answered below such as kAsioEngineVersion.
        if (value == kAsioResyncRequest)
            return host.supportsResync ? 1 : 0;
        if (value == kAsioLatenciesChanged)
            return host.supportsLatencies ? 1 : 0;
        return value == kAsioResetRequest ? 1 : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return host.timeInfo ? 1 : 0;
    default:
        break;
    }
    {
        std::lock_guard lock(host.m_mutex);
        host.m_messages.push_back(selector);
        host.m_changed.notify_all();
    }
    // The mutex is free again, so the hook may call count() or messages(). A thread in
    // waitForMessage can wake before this hook has finished.
    if (host.onMessage)
        host.onMessage(selector);
    if (selector == kAsioResyncRequest)
        return host.resyncAnswer;
    if (selector == kAsioLatenciesChanged)
        return host.latenciesAnswer;
    return 1;
}

void TestHost::record(int32_t half, const AsioTime* time)
{
    // The copying of samples, the growth of the list and the test's own onSwitch all fall between
    // the false and the true.
    if (countOutsideCallbacks)
        countOutsideCallbacks(false);
    recordSwitch(half, time);
    if (countOutsideCallbacks)
        countOutsideCallbacks(true);
}

void TestHost::recordSwitch(int32_t half, const AsioTime* time)
{
    Switch entry;
    entry.half = half;
    if (time != nullptr)
    {
        entry.timeInfo = true;
        entry.systemTime = joined(time->timeInfo.systemTime);
        entry.samplePosition = joined(time->timeInfo.samplePosition);
        entry.flags = time->timeInfo.flags;
    }
    // Pointers are null until createBuffers fills them. This list and bufferFrames are read
    // without the mutex, so a test must not change them while switches arrive.
    for (const auto& info : buffers)
        if (info.isInput && info.channelNum == 0 && info.buffers[half] != nullptr)
        {
            const auto* samples = static_cast<const int32_t*>(info.buffers[half]);
            // The host knows its buffer size; the tests keep it in the entry count.
            entry.firstInput.assign(samples, samples + bufferFrames);
        }
    // Runs before the entry is appended, so once waitForSwitches(n) succeeds, onSwitch has
    // returned for those n switches.
    if (onSwitch)
        onSwitch(half);
    std::lock_guard lock(m_mutex);
    m_switches.push_back(std::move(entry));
    m_changed.notify_all();
}

std::vector<Switch> TestHost::switches() const
{
    std::lock_guard lock(m_mutex);
    return m_switches;
}

std::vector<int32_t> TestHost::messages() const
{
    std::lock_guard lock(m_mutex);
    return m_messages;
}

size_t TestHost::count(int32_t selector) const
{
    std::lock_guard lock(m_mutex);
    return size_t(std::count(m_messages.begin(), m_messages.end(), selector));
}

bool TestHost::waitForSwitches(size_t count) const
{
    std::unique_lock lock(m_mutex);
    // Counts from the host's construction, as the list is never cleared: to see one more after 3,
    // ask for 4. Gives false when the bound runs out.
    return m_changed.wait_for(lock, kBound, [&] { return m_switches.size() >= count; });
}

bool TestHost::waitForMessage(int32_t selector, size_t count) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(
        lock, kBound, [&] { return size_t(std::count(m_messages.begin(), m_messages.end(), selector)) >= count; });
}

BareStream::BareStream(const std::string& path)
{
    namespace dio = platform::deviceio;
    // A failed open raises nothing here; it shows as an invalid handle, which the destructor does
    // not close.
    m_handle = dio::createFile(path, dio::kGenericRead | dio::kGenericWrite, 0, dio::kOpenExisting,
                               dio::kFileFlagOverlapped | dio::kFileAttributeNormal);
}

BareStream::~BareStream()
{
    if (m_handle != platform::deviceio::kInvalidDeviceHandle)
        platform::deviceio::closeHandle(m_handle);
}

bool BareStream::start(int32_t frames)
{
    namespace k = asio::kernel;
    k::AsioOpenRequest open;
    // The control call can succeed while the record carries a refusal, so both are checked.
    if (!request(k::IOCTL_ASIO_OPEN, &open, sizeof open) || open.result != 0)
        return false;
    m_stream = open.stream;
    // Stops at the first refusal. With 64 frames the arguments sent are 64, 0 and 0.
    for (auto [function, argument] : {std::pair(k::IOCTL_ASIO_SET_BUFFER_SIZE, frames),
                                      std::pair(k::IOCTL_ASIO_CREATE_BUFFERS, 0), std::pair(k::IOCTL_ASIO_START, 0)})
    {
        // The result starts at a nonzero value, so a request that leaves it unwritten counts as
        // failed.
        k::AsioStreamRequest stream{m_stream, -1000, argument};
        if (!request(function, &stream, sizeof stream) || stream.result != 0)
            return false;
    }
    return true;
}

bool BareStream::stop()
{
    asio::kernel::AsioStreamRequest stream{m_stream, -1000, 0};
    return request(asio::kernel::IOCTL_ASIO_STOP, &stream, sizeof stream) && stream.result == 0;
}

bool BareStream::request(uint32_t function, void* record, uint32_t size)
{
    namespace dio = platform::deviceio;
    dio::Overlapped overlapped;
    uint32_t bytes = 0;
    if (dio::deviceIoControl(m_handle, asio::kernel::requestCode(function), record, size, record, size, &bytes,
                             &overlapped))
        return true;
    // The overlapped block and the record belong to the callers' stack frames, so a pending
    // request is waited out before returning.
    return dio::lastError() == dio::kErrorIoPending && dio::getOverlappedResult(m_handle, overlapped, &bytes, true);
}

emulator::EmulatorOptions DriverTest::options() const
{
    return optionsFor(testsupport::sourceDir() / "resources" / "Devices",
                      testsupport::sourceDir() / "emulator" / "profiles", std::chrono::milliseconds(100));
}

void DriverTest::SetUp()
{
    // The order matters: control() needs the emulator that startEmulator creates.
    EmulatorFixture::SetUp();
    startEmulator();
    control({"stream", "mode", "step"});
}

std::string DriverTest::control(const std::vector<std::string>& request)
{
    const std::string answer = m_emulator->control(request);
    // Searching from position 0 matches only a leading "error: ", not one further on. The answer
    // is returned even when the check fails.
    EXPECT_NE(answer.rfind("error: ", 0), 0u) << answer;
    return answer;
}

DriverPointer DriverTest::makeDriver()
{
    return DriverPointer(new AsioDice(nullptr));
}

void DriverTest::initForEveryChannel(IAsio& driver, TestHost& host)
{
    ASSERT_EQ(driver.init(nullptr), kAsioTrue);
    int32_t inputs = 0, outputs = 0;
    ASSERT_EQ(driver.getChannels(&inputs, &outputs), ASE_OK);
    // Old entries go first, so a second init on the same host does not double them. Two inputs and
    // two outputs give in 0, in 1, out 0, out 1.
    host.buffers.clear();
    for (int32_t n = 0; n < inputs; ++n)
        host.buffers.push_back({kAsioTrue, n, {nullptr, nullptr}});
    for (int32_t n = 0; n < outputs; ++n)
        host.buffers.push_back({kAsioFalse, n, {nullptr, nullptr}});
}

void DriverTest::initAndCreateBuffers(IAsio& driver, TestHost& host, int32_t bufferSize)
{
    ASSERT_NO_FATAL_FAILURE(initForEveryChannel(driver, host));
    // Must match the size handed to createBuffers, since recordSwitch copies this many samples
    // from the driver's buffer.
    host.bufferFrames = bufferSize;
    ASSERT_EQ(driver.createBuffers(host.buffers.data(), int32_t(host.buffers.size()), bufferSize, host.callbacks()),
              ASE_OK);
}

void DriverTest::startStreaming(IAsio& driver, TestHost& host, int32_t bufferSize)
{
    initAndCreateBuffers(driver, host, bufferSize);
    ASSERT_EQ(driver.start(), ASE_OK);
    ASSERT_TRUE(waitForWaits(4)) << streamStatus();
}

bool DriverTest::waitForWaits(int count)
{
    // The tab closes the number, so a wait for 1 is not satisfied by "waits=12".
    const std::string wanted = "waits=" + std::to_string(count) + "\t";
    return testsupport::waitUntil([&] { return streamStatus().find(wanted) != std::string::npos; });
}

std::vector<int32_t> DriverTest::playback(int interfaceClass, uint32_t frame, uint32_t channel, uint32_t count)
{
    std::istringstream lines(control({"stream", "playback", std::to_string(interfaceClass), std::to_string(frame),
                                      std::to_string(channel), std::to_string(count)}));
    std::vector<int32_t> samples;
    // A short answer gives fewer than `count` samples, so callers must check the size before
    // indexing. A line that is not a number throws.
    for (std::string line; std::getline(lines, line) && samples.size() < count;)
        samples.push_back(int32_t(std::stol(line)));
    return samples;
}

std::string DriverTest::streamStatus()
{
    std::istringstream lines(control({"stream", "status"}));
    // With several streams open, the first one listed is returned.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("0x", 0) == 0)
            return line;
    return {};
}

} // namespace drivertest
