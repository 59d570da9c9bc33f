#pragma once

// A test's own system root with an in-process emulator (the reference
// models, periods stepped by the test), and a scripted host: callbacks that
// record every buffer switch and host message, and answer the driver's
// probes as the test says.

#include "driver/asio/AsioDice.h"
#include "emulator/Emulator.h"
#include "platform/DeviceIo.h"
#include "tests/support/EmulatorFixture.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace drivertest {

constexpr const char* kThunderboltModel = testsupport::kQuindelQB.name; // interface class 0
constexpr const char* kUsbModel = testsupport::kQuindelQAUsb.name;      // interface class 1

// What the scripted host saw of one buffer switch.
struct Switch
{
    int32_t half = 0;
    bool timeInfo = false;
    uint64_t systemTime = 0;
    uint64_t samplePosition = 0;
    uint32_t flags = 0;
    std::vector<int32_t> firstInput; // input channel 0's half, as handed over
};

class TestHost
{
public:
    TestHost();
    ~TestHost();

    asio::AsioCallbacks* callbacks() { return &m_callbacks; }

    // Answers to the driver's probes.
    bool timeInfo = true;
    bool supportsResync = true;
    bool supportsLatencies = true;
    int32_t resyncAnswer = 1;
    int32_t latenciesAnswer = 1;
    // Called in each switch with (half); fills output buffers.
    std::function<void(int32_t)> onSwitch;
    // Called on every host message other than the probes, after it is
    // recorded and outside the host's own lock: a host acting inside the
    // callback (stopping, disposing, releasing the driver).
    std::function<void(int32_t)> onMessage;
    // Called on the calls the driver makes on the host's own thread inside
    // createBuffers and setSampleRate: the probes (kAsioSupportsTimeInfo,
    // kAsioEngineVersion, kAsioSelectorSupported) and sampleRateDidChange
    // (-1, the pseudo selector it is recorded as).
    std::function<void(int32_t)> onProbe;
    // Told false when a callback starts and true when it ends, so a test
    // can leave the host's own work out of what it measures.
    std::function<void(bool)> countOutsideCallbacks;

    std::vector<Switch> switches() const;
    std::vector<int32_t> messages() const; // selectors other than the probes
    size_t count(int32_t selector) const;
    bool waitForSwitches(size_t count) const;
    bool waitForMessage(int32_t selector, size_t count = 1) const;

    // The buffers the host asked for, filled in by createBuffers.
    std::vector<asio::AsioBufferInfo> buffers;
    int32_t bufferFrames = 0;

private:
    static void bufferSwitch(int32_t half, asio::AsioBool);
    static asio::AsioTime* bufferSwitchTimeInfo(asio::AsioTime* time, int32_t half, asio::AsioBool);
    static int32_t asioMessage(int32_t selector, int32_t value, void*, double*);
    static void sampleRateDidChange(asio::AsioSampleRate);
    void record(int32_t half, const asio::AsioTime* time);
    void recordSwitch(int32_t half, const asio::AsioTime* time);

    asio::AsioCallbacks m_callbacks;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Switch> m_switches;
    std::vector<int32_t> m_messages;
};

// A bare client of a device's streaming interface, without the driver
// object: opens a stream, makes its buffers and starts it.
class BareStream
{
public:
    explicit BareStream(const std::string& path);
    ~BareStream();
    BareStream(const BareStream&) = delete;
    BareStream& operator=(const BareStream&) = delete;

    bool start(int32_t frames);
    bool stop();
    platform::deviceio::DeviceHandle handle() const { return m_handle; }
    uint64_t stream() const { return m_stream; }

private:
    bool request(uint32_t function, void* record, uint32_t size);

    platform::deviceio::DeviceHandle m_handle = platform::deviceio::kInvalidDeviceHandle;
    uint64_t m_stream = 0;
};

// Threads of this process with the name `name`.
size_t threadsNamed(const std::string& name);

struct DriverRelease
{
    void operator()(asio::AsioDice* driver) const { driver->Release(); }
};
using DriverPointer = std::unique_ptr<asio::AsioDice, DriverRelease>;

class DriverTest : public testsupport::EmulatorFixture
{
protected:
    DriverTest() : EmulatorFixture("sonavir-driver") {}
    void SetUp() override;
    emulator::EmulatorOptions options() const override;

    // One control request; fails the test unless it ends "ok". Returns its text.
    std::string control(const std::vector<std::string>& request);
    DriverPointer makeDriver();
    // init, and the host's buffer entries for every channel of the device.
    void initForEveryChannel(asio::IAsio& driver, TestHost& host);
    // init, then buffers for every channel of the device.
    void initAndCreateBuffers(asio::IAsio& driver, TestHost& host, int32_t bufferSize);
    // initAndCreateBuffers, start, and all four waits of the switch thread
    // in flight at the kernel driver.
    void startStreaming(asio::IAsio& driver, TestHost& host, int32_t bufferSize);
    // Waits until the open stream has `count` wait requests in flight.
    bool waitForWaits(int count);
    // Samples of the class's playback area.
    std::vector<int32_t> playback(int interfaceClass, uint32_t frame, uint32_t channel, uint32_t count);
    // The "stream status" line of the open stream, empty when none.
    std::string streamStatus();
};

} // namespace drivertest
