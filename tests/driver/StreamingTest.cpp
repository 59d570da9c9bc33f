// Streaming through the emulated kernel driver with stepped periods: exact
// samples both ways, the mixing of two clients, the four waits, driver
// events and removal reaching the host.

#include "tests/driver/AllocationCounter.h"
#include "tests/driver/DriverFixture.h"

#include "driver/asio/BuildConfig.h"
#include "driver/asio/devlist/DeviceList.h"
#include "platform/DebugOutput.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

namespace drivertest {
namespace {

using namespace asio;

constexpr int32_t kFrames = 64;

uint64_t monotonicNs()
{
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The host writes `value` into every output of the half it gets.
void fillOutputs(TestHost& host, int32_t half, int32_t value)
{
    for (auto& info : host.buffers)
        if (!info.isInput)
            std::fill_n(static_cast<int32_t*>(info.buffers[half]), host.bufferFrames, value);
}

TEST_F(DriverTest, SteppedPeriodsMoveExactSamplesBothWays)
{
    control({"plug", kThunderboltModel});
    control({"stream", "period", std::to_string(kFrames)});
    TestHost host; // outlives the driver, which calls it
    auto driver = makeDriver();
    int switchNumber = 0;
    host.onSwitch = [&](int32_t half) { fillOutputs(host, half, 1000 + ++switchNumber); };
    ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, kFrames));

    control({"stream", "step", "3"});
    ASSERT_TRUE(host.waitForSwitches(3));
    const auto switches = host.switches();
    // Half 1 first, then alternating; positions count whole halves.
    EXPECT_EQ(switches[0].half, 1);
    EXPECT_EQ(switches[1].half, 0);
    EXPECT_EQ(switches[2].half, 1);
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_TRUE(switches[i].timeInfo);
        EXPECT_EQ(switches[i].samplePosition, uint64_t(kFrames) * i);
        // Capture frame f of channel 0 holds f << 8.
        ASSERT_EQ(switches[i].firstInput.size(), size_t(kFrames));
        for (int32_t f = 0; f < kFrames; ++f)
            ASSERT_EQ(switches[i].firstInput[size_t(f)], (int32_t(i) * kFrames + f) << 8) << i << " " << f;
    }
    // What the host wrote into half 1 at the first switch plays in the third
    // period; the first two periods played the zero-filled halves.
    ASSERT_TRUE(host.waitForSwitches(3));
    EXPECT_EQ(playback(0, 0, 3, 2 * kFrames), std::vector<int32_t>(2 * kFrames, 0));
    EXPECT_EQ(playback(0, 2 * kFrames, 3, kFrames), std::vector<int32_t>(kFrames, 1001));
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

TEST_F(DriverTest, TwoClientsMixWithSaturation)
{
    control({"plug", kThunderboltModel});
    control({"stream", "period", std::to_string(kFrames)});
    // One scripted host records both clients' switches.
    TestHost host;
    auto first = makeDriver();
    auto second = makeDriver();
    std::vector<AsioBufferInfo> firstBuffers, secondBuffers;
    host.onSwitch = [&](int32_t) {};
    initAndCreateBuffers(*first, host, kFrames);
    firstBuffers = host.buffers;
    initAndCreateBuffers(*second, host, kFrames);
    secondBuffers = host.buffers;
    host.buffers.clear();
    // Both clients' half 1 is what plays in the third period.
    const std::vector<std::pair<int32_t, int32_t>> values = {{INT_MAX, 1}, {INT_MIN, -1}, {100, -300}, {-5, 7}};
    for (size_t channel = 0; channel < values.size(); ++channel)
    {
        for (auto& [buffers, value] :
             {std::pair(&firstBuffers, values[channel].first), std::pair(&secondBuffers, values[channel].second)})
            for (auto& info : *buffers)
                if (!info.isInput && size_t(info.channelNum) == channel)
                    std::fill_n(static_cast<int32_t*>(info.buffers[1]), kFrames, value);
    }
    ASSERT_EQ(first->start(), ASE_OK);
    ASSERT_EQ(second->start(), ASE_OK);
    control({"stream", "step"});
    ASSERT_TRUE(host.waitForSwitches(2)); // one switch of each client
    const std::vector<int32_t> expected = {INT_MAX, INT_MIN, -200, 2};
    for (size_t channel = 0; channel < expected.size(); ++channel)
        EXPECT_EQ(playback(0, 0, uint32_t(channel), kFrames), std::vector<int32_t>(kFrames, expected[channel]))
            << channel;
    EXPECT_EQ(first->stop(), ASE_OK);
    EXPECT_EQ(second->stop(), ASE_OK);
}

TEST_F(DriverTest, DriverEventsReachTheHost)
{
    struct Case
    {
        const char* event;
        bool supportsResync;
        int32_t resyncAnswer;
        bool supportsLatencies;
        int32_t latenciesAnswer;
        std::vector<int32_t> messages;
    };
    const std::vector<Case> cases = {
        {"reset", true, 1, true, 1, {kAsioResetRequest}},
        {"resync", true, 1, true, 1, {kAsioResyncRequest}},
        {"resync", true, 0, true, 1, {kAsioResyncRequest, kAsioResetRequest}},
        {"resync", false, 1, true, 1, {kAsioResetRequest}},
        {"latency", true, 1, true, 1, {kAsioLatenciesChanged}},
        {"latency", true, 1, true, 0, {kAsioLatenciesChanged, kAsioResetRequest}},
        {"latency", true, 1, false, 1, {kAsioResetRequest}},
        {"reset-code", true, 1, true, 1, {kAsioResetRequest}},
    };
    control({"plug", kThunderboltModel});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.event) + " resync " + std::to_string(c.supportsResync) + "/" +
                     std::to_string(c.resyncAnswer) + " latencies " + std::to_string(c.supportsLatencies) + "/" +
                     std::to_string(c.latenciesAnswer));
        TestHost host; // outlives the driver, which calls it
        auto driver = makeDriver();
        host.supportsResync = c.supportsResync;
        host.resyncAnswer = c.resyncAnswer;
        host.supportsLatencies = c.supportsLatencies;
        host.latenciesAnswer = c.latenciesAnswer;
        ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, kFrames));
        control({"stream", "event", c.event, "7"});
        ASSERT_TRUE(host.waitForMessage(c.messages.back()));
        EXPECT_EQ(host.messages(), c.messages);
        // The slot went back into the wait.
        EXPECT_TRUE(waitForWaits(4));
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    }
}

TEST_F(DriverTest, RetireLeavesThreeWaitsInFlight)
{
    control({"plug", kThunderboltModel});
    control({"stream", "period", std::to_string(kFrames)});
    TestHost host; // outlives the driver, which calls it
    auto driver = makeDriver();
    ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, kFrames));
    control({"stream", "event", "retire"});
    EXPECT_TRUE(waitForWaits(3)) << streamStatus();
    // Streaming goes on with three.
    control({"stream", "step", "2"});
    EXPECT_TRUE(host.waitForSwitches(2));
    EXPECT_EQ(driver->stop(), ASE_OK);
    // Stopping cancels the waits still in flight.
    EXPECT_TRUE(waitForWaits(0)) << streamStatus();
}

TEST_F(DriverTest, RefusedStartLeavesNothingRunning)
{
    control({"plug", kThunderboltModel});
    TestHost host; // outlives the driver, which calls it
    auto driver = makeDriver();
    initAndCreateBuffers(*driver, host, kFrames);
    control({"stream", "refuse", "start", "-999"});
    EXPECT_EQ(driver->start(), ASE_HWMalfunction);
    EXPECT_TRUE(waitForWaits(0)) << streamStatus();
    EXPECT_EQ(driver->stop(), ASE_OK); // nothing was running
    control({"stream", "refuse", "start", "0"});
    EXPECT_EQ(driver->start(), ASE_OK);
    control({"stream", "step"});
    EXPECT_TRUE(host.waitForSwitches(1));
}

TEST_F(DriverTest, RemovalWhileStreamingAsksTheHostForAResetOnce)
{
    control({"plug", kThunderboltModel, "TBREMOVE"});
    control({"stream", "period", std::to_string(kFrames)});
    TestHost host; // outlives the driver, which calls it
    auto driver = makeDriver();
    initAndCreateBuffers(*driver, host, kFrames);
    ASSERT_EQ(driver->start(), ASE_OK);
    control({"stream", "step"});
    ASSERT_TRUE(host.waitForSwitches(1));
    control({"unplug", "TBREMOVE"});
    ASSERT_TRUE(host.waitForMessage(kAsioResetRequest));
    // The watch stopped the stream: a stop finds nothing running.
    EXPECT_TRUE(testsupport::waitUntil([&] { return driver->stop() == ASE_OK; }));
    EXPECT_EQ(host.count(kAsioResetRequest), 1u);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    driver.reset();
    EXPECT_EQ(host.count(kAsioResetRequest), 1u);
}

TEST_F(DriverTest, SecondInitKeepsOneRemovalWatch)
{
    control({"plug", kThunderboltModel, "TBAGAIN"});
    TestHost host;
    auto driver = makeDriver();
    ASSERT_EQ(driver->init(nullptr), kAsioTrue);
    initAndCreateBuffers(*driver, host, kFrames); // a second init on a new stream
    EXPECT_NE(streamStatus().find("removal-event=1"), std::string::npos) << streamStatus();
    ASSERT_EQ(driver->start(), ASE_OK);
    control({"unplug", "TBAGAIN"});
    ASSERT_TRUE(host.waitForMessage(kAsioResetRequest));
    EXPECT_TRUE(testsupport::waitUntil([&] { return driver->stop() == ASE_OK; }));
    EXPECT_EQ(host.count(kAsioResetRequest), 1u);
}

TEST_F(DriverTest, RemovalBeforeAnyStartLeavesTheWatchForTheNextInit)
{
    control({"plug", kThunderboltModel, "TBBACK"});
    control({"stream", "period", std::to_string(kFrames)});
    TestHost host; // outlives the driver, which calls it
    auto driver = makeDriver();
    ASSERT_EQ(driver->init(nullptr), kAsioTrue);
    // The device goes before the host made buffers: nobody to tell.
    control({"unplug", "TBBACK"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return driver->figures().removals == 1; }));
    EXPECT_TRUE(host.messages().empty());
    // It comes back; the same object is made ready again and streams.
    control({"plug", kThunderboltModel, "TBBACK"});
    ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, kFrames));
    control({"stream", "step"});
    ASSERT_TRUE(host.waitForSwitches(1));
    EXPECT_EQ(threadsNamed("asio-switch"), 1u);
    // The next removal is seen: one reset request, and the stream stopped.
    control({"unplug", "TBBACK"});
    ASSERT_TRUE(host.waitForMessage(kAsioResetRequest));
    EXPECT_TRUE(testsupport::waitUntil([&] { return driver->figures().removals == 2; }));
    // A thread just joined may still be listed for a moment while the
    // system takes it down.
    EXPECT_TRUE(testsupport::waitUntil([] { return threadsNamed("asio-switch") == 0; }));
    EXPECT_EQ(threadsNamed("asio-removal"), 1u); // still watching
    EXPECT_EQ(host.count(kAsioResetRequest), 1u);
    EXPECT_EQ(driver->stop(), ASE_OK); // nothing left running
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    driver.reset();
    EXPECT_EQ(host.count(kAsioResetRequest), 1u);
    EXPECT_TRUE(testsupport::waitUntil([] { return threadsNamed("asio-removal") == 0; }));
}

TEST_F(DriverTest, RestartsAfterAnOverloadHandOverOnlyTheirOwnPeriods)
{
    control({"plug", kThunderboltModel});
    control({"stream", "period", std::to_string(kFrames)});
    TestHost host; // outlives the driver, which calls it
    auto driver = makeDriver();
    // An overloaded host: busy in a switch until its stream has been
    // stopped, while the periods pile up at the kernel driver.
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};
    host.onSwitch = [&](int32_t) {
        if (!hold.exchange(false))
            return;
        held = true;
        EXPECT_TRUE(testsupport::waitUntil([&] { return streamStatus().find("\tstarted=0\t") != std::string::npos; }));
    };
    ASSERT_NO_FATAL_FAILURE(initAndCreateBuffers(*driver, host, kFrames));
    for (int cycle = 0; cycle < 10; ++cycle)
    {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const size_t first = host.switches().size();
        const uint64_t startNs = monotonicNs();
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_TRUE(waitForWaits(4)) << streamStatus();
        hold = true;
        control({"stream", "step", "20"});
        ASSERT_TRUE(testsupport::waitUntil([&] { return held.load(); }));
        held = false;
        EXPECT_EQ(driver->stop(), ASE_OK);
        // What the host got of this run: its own periods, from position 0.
        const auto switches = host.switches();
        ASSERT_GT(switches.size(), first);
        EXPECT_EQ(switches[first].samplePosition, 0u);
        EXPECT_EQ(std::count_if(switches.begin() + ptrdiff_t(first), switches.end(),
                                [&](const Switch& seen) { return seen.systemTime < startNs; }),
                  0)
            << "switches with periods stamped before the start";
    }
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

// A host held up inside one buffer switch for what would be a second of
// 128-frame periods at 48 kHz while, half-way, the device's rate changes to
// 96 kHz (or there and back) or the device goes: the periods that pile up
// meanwhile are more than the ring holds, so the oldest are missed, but the
// host still hears of the change after the stall, exactly once.
TEST_F(DriverTest, HostHeldInASwitchMissesPeriodsButNeverTheResetRequest)
{
    constexpr int32_t kBufferFrames = 128;
    struct Case
    {
        const char* what;
        const char* serial;
        std::vector<std::vector<std::string>> changes;
        const char* changed; // in the stream's status line once the change came
    };
    // The device that goes comes first: the driver opens the first device
    // there is.
    const std::vector<Case> cases = {
        {"the device goes", "TBHELD1", {{"unplug", "TBHELD1"}}, "\tremoved=1\t"},
        {"the device's clock changes rate", "TBHELD2", {{"rate", "0", "96000"}}, "\tnotices=1\t"},
        {"the device's clock changes rate there and back",
         "TBHELD3",
         {{"rate", "0", "96000"}, {"rate", "0", "48000"}, {"rate", "0", "96000"}},
         "\tnotices=1\t"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        control({"rate", "0", "48000"});
        control({"plug", kThunderboltModel, c.serial});
        control({"stream", "period", std::to_string(kBufferFrames)});
        TestHost host; // outlives the driver, which calls it
        auto driver = makeDriver();
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool released = false;
        int switches = 0;
        host.onSwitch = [&](int32_t) {
            if (++switches != 2)
                return;
            std::unique_lock lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        };
        ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, kBufferFrames));
        control({"stream", "step", "2"});
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return holding; }));
        }
        // The first period's wait went back before the host was held.
        ASSERT_TRUE(waitForWaits(3)) << streamStatus();
        // Half a second's periods at 48 kHz, the change, half a second's at
        // 96 kHz, all while the host is held.
        control({"stream", "step", "187"});
        for (const auto& change : c.changes)
            control(change);
        control({"stream", "step", "375"});
        const std::string status = streamStatus();
        EXPECT_NE(status.find(c.changed), std::string::npos) << status;
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        ASSERT_TRUE(host.waitForMessage(kAsioResetRequest)) << streamStatus();
        if (c.changes.front().front() == "rate")
        {
            // Five periods went to waits, the queue kept the newest 64 (the
            // ring's 8192 frames): the others were missed.
            EXPECT_NE(status.find("\tmissed=" + std::to_string(2 + 187 + 375 - 5 - 64) + "\t"), std::string::npos)
                << status;
            // The host took everything queued; periods after it bring no
            // second reset request.
            ASSERT_TRUE(testsupport::waitUntil([&] {
                const std::string now = streamStatus();
                return now.find("\twaits=4\t") != std::string::npos && now.ends_with("\tqueued=0");
            })) << streamStatus();
            const size_t taken = host.switches().size();
            control({"stream", "step", "2"});
            ASSERT_TRUE(host.waitForSwitches(taken + 2));
        }
        else
            EXPECT_TRUE(
                testsupport::waitUntil([&] { return driver->stop() == ASE_OK && driver->figures().removals == 1; }));
        EXPECT_EQ(host.count(kAsioResetRequest), 1u);
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    }
}

// An application that initialised the driver and left it idle while the
// device's rate changed 3000 times (back to where it began), the latencies
// changed three times and a wait was retired: its stream keeps one reset
// request, one latency change and the retirement, and once it streams the
// application hears of the rate once.
TEST_F(DriverTest, AnIdleApplicationHearsOfManyRateChangesOnceWhenItStarts)
{
    control({"rate", "0", "48000"});
    control({"plug", kThunderboltModel});
    control({"stream", "period", std::to_string(kFrames)});
    TestHost host; // outlives the driver, which calls it
    auto driver = makeDriver();
    ASSERT_NO_FATAL_FAILURE(initForEveryChannel(*driver, host));
    for (int i = 0; i < 3000; ++i)
    {
        control({"rate", "0", i % 2 == 0 ? "96000" : "48000"});
        if (i == 1000)
            control({"stream", "event", "retire"});
        if (i % 1000 == 500)
            control({"stream", "event", "latency"});
    }
    control({"stream", "event", "reset-code", "7"}); // a reset request too
    const std::string idle = streamStatus();
    EXPECT_NE(idle.find("\tnotices=3\tqueued=3"), std::string::npos) << idle;

    host.bufferFrames = kFrames;
    ASSERT_EQ(driver->createBuffers(host.buffers.data(), int32_t(host.buffers.size()), kFrames, host.callbacks()),
              ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(host.waitForMessage(kAsioResetRequest));
    ASSERT_TRUE(host.waitForMessage(kAsioLatenciesChanged));
    // Everything queued was taken; the retired wait is not issued again.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const std::string now = streamStatus();
        return now.find("\twaits=3\t") != std::string::npos && now.ends_with("\tnotices=0\tqueued=0");
    })) << streamStatus();
    control({"stream", "step", "2"});
    ASSERT_TRUE(host.waitForSwitches(2));
    EXPECT_EQ(host.count(kAsioResetRequest), 1u);
    EXPECT_EQ(host.count(kAsioLatenciesChanged), 1u);
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

TEST_F(DriverTest, StoppedStreamDropsItsQueuedPeriodsAndKeepsTheNotices)
{
    control({"plug", kThunderboltModel});
    control({"stream", "period", std::to_string(kFrames)});
    CDeviceList list(kBuild.deviceInterface);
    list.scan();
    ASSERT_EQ(list.count(), 1u);
    BareStream stream(list.devicePath(0));
    ASSERT_TRUE(stream.start(kFrames));
    // Nobody waits: five periods and a reset request queue up.
    control({"stream", "step", "5"});
    control({"stream", "event", "reset"});
    EXPECT_TRUE(streamStatus().ends_with("\tqueued=6")) << streamStatus();
    ASSERT_TRUE(stream.stop());
    EXPECT_TRUE(streamStatus().ends_with("\tqueued=1")) << streamStatus();
}

TEST_F(DriverTest, ClockSourceChangeIsReportedInOneSwitch)
{
    control({"plug", kThunderboltModel});
    control({"stream", "period", std::to_string(kFrames)});
    TestHost host; // outlives the driver, which calls it
    auto driver = makeDriver();
    initAndCreateBuffers(*driver, host, kFrames);
    ASSERT_EQ(driver->start(), ASE_OK);
    control({"stream", "step"});
    ASSERT_TRUE(host.waitForSwitches(1));
    ASSERT_EQ(driver->setClockSource(0), ASE_OK);
    control({"stream", "step", "2"});
    ASSERT_TRUE(host.waitForSwitches(3));
    const auto switches = host.switches();
    EXPECT_EQ(switches[0].flags & kClockSourceChanged, 0u);
    EXPECT_EQ(switches[1].flags & kClockSourceChanged, kClockSourceChanged);
    EXPECT_EQ(switches[2].flags & kClockSourceChanged, 0u);
    EXPECT_EQ(switches[1].flags & 7u, 7u);
    EXPECT_EQ(driver->stop(), ASE_OK);
}

TEST_F(DriverTest, RateChangeIsFlaggedInExactlyOneSwitch)
{
    control({"plug", kThunderboltModel});
    control({"stream", "period", std::to_string(kFrames)});
    TestHost host; // outlives the driver, which calls it
    auto driver = makeDriver();
    ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, kFrames));
    control({"stream", "step"});
    ASSERT_TRUE(host.waitForSwitches(1));
    ASSERT_EQ(driver->setSampleRate(96000), ASE_OK);
    EXPECT_EQ(host.count(-1), 1u); // sampleRateDidChange
    control({"stream", "step", "2"});
    ASSERT_TRUE(host.waitForSwitches(3));
    const auto switches = host.switches();
    EXPECT_EQ(switches[0].flags & kSampleRateChanged, 0u);
    EXPECT_EQ(switches[1].flags & kSampleRateChanged, kSampleRateChanged);
    EXPECT_EQ(switches[2].flags & kSampleRateChanged, 0u);
    EXPECT_EQ(driver->stop(), ASE_OK);
}

TEST_F(DriverTest, FewerChannelsAfterARateChangeAreSkippedAndTheHostAskedToReset)
{
    control({"stream", "channels", "0", "3", "3"});
    control({"plug", kThunderboltModel});
    control({"stream", "period", std::to_string(kFrames)});
    TestHost host; // outlives the driver, which calls it
    auto driver = makeDriver();
    initAndCreateBuffers(*driver, host, kFrames);
    for (auto& info : host.buffers)
        if (!info.isInput && (info.channelNum == 0 || info.channelNum == 2))
            for (auto* half : info.buffers)
                std::fill_n(static_cast<int32_t*>(half), kFrames, info.channelNum == 0 ? 5 : 9);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(waitForWaits(4));
    control({"stream", "step"});
    ASSERT_TRUE(host.waitForSwitches(1));
    // The device has one channel a direction at the new rate.
    control({"stream", "channels", "0", "1", "1"});
    ASSERT_EQ(driver->setSampleRate(96000), ASE_OK);
    EXPECT_EQ(host.count(kAsioResetRequest), 1u);
    control({"stream", "step"});
    ASSERT_TRUE(host.waitForSwitches(2));
    EXPECT_EQ(playback(0, 0, 2, kFrames), std::vector<int32_t>(kFrames, 9));
    EXPECT_EQ(playback(0, kFrames, 0, kFrames), std::vector<int32_t>(kFrames, 5));
    EXPECT_EQ(playback(0, kFrames, 2, kFrames), std::vector<int32_t>(kFrames, 0)); // a channel it no longer has
    EXPECT_EQ(driver->stop(), ASE_OK);
}

TEST_F(DriverTest, ClockSourceSetBeforeTheBuffersIsNotReported)
{
    control({"plug", kThunderboltModel});
    control({"stream", "period", std::to_string(kFrames)});
    TestHost host; // outlives the driver, which calls it
    auto driver = makeDriver();
    ASSERT_EQ(driver->init(nullptr), kAsioTrue);
    ASSERT_EQ(driver->setClockSource(0), ASE_OK);
    // createBuffers starts the time record afresh: the zeroed record and the
    // three valid flags.
    ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, kFrames));
    control({"stream", "step"});
    ASSERT_TRUE(host.waitForSwitches(1));
    EXPECT_EQ(host.switches()[0].flags, kSystemTimeValid | kSamplePositionValid | kSampleRateValid);
    EXPECT_EQ(driver->stop(), ASE_OK);
}

TEST_F(DriverTest, SwitchLoopAllocatesNothing)
{
    // Everything the switch thread does between two of the host's switches:
    // the completed wait read from the kernel driver's channel, the period
    // processing and the wait issued again.
    struct Case
    {
        const char* capture;
        uint32_t periodFrames;
    };
    for (const Case& c : {Case{"linear", kFrames}, Case{"segments", 4 * kFrames}})
    {
        SCOPED_TRACE(std::string(c.capture) + " " + std::to_string(c.periodFrames));
        control({"plug", kThunderboltModel, "TBALLOC"});
        control({"stream", "period", std::to_string(c.periodFrames)});
        control({"stream", "capture", c.capture});
        TestHost host; // outlives the driver, which calls it
        auto driver = makeDriver();
        std::atomic<size_t> counted{SIZE_MAX};
        // Counting runs on the switch thread from the end of its first
        // switch; the host's own recording is left out.
        host.countOutsideCallbacks = countAllocations;
        host.onSwitch = [&, calls = 0](int32_t) mutable {
            if (++calls == 1)
                resetAllocations();
            else
                counted = allocationsCounted();
        };
        ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, kFrames));
        control({"stream", "step"});
        ASSERT_TRUE(host.waitForSwitches(1));
        ASSERT_TRUE(waitForWaits(4)) << streamStatus();
        control({"stream", "step", "20"});
        const size_t switches = 20 * c.periodFrames / kFrames + 1;
        ASSERT_TRUE(host.waitForSwitches(switches));
        EXPECT_EQ(counted.load(), 0u);
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        driver.reset();
        control({"unplug", "TBALLOC"});
    }
}

TEST_F(DriverTest, TraceHoldsTheControlStepsAndOnlyTheLateSwitches)
{
    control({"plug", kThunderboltModel});
    control({"stream", "period", std::to_string(kFrames)});
    const auto log = m_dir.path() / "trace.txt";
    ::setenv(platform::kDebugOutputVariable, log.c_str(), 1);
    ::setenv("KESTROVAN_ASIO_TRACE", "1", 1);
    TestHost host; // outlives the driver, which calls it
    auto driver = makeDriver();
    ::unsetenv("KESTROVAN_ASIO_TRACE");
    int32_t inputLatency = 0, outputLatency = 0;
    ASSERT_EQ(driver->init(nullptr), kAsioTrue);
    ASSERT_EQ(driver->getLatencies(&inputLatency, &outputLatency), ASE_OK);
    // The host holds the second switch for twice the output latency, so the
    // third one comes late; lateness is about time, so time is what the host
    // spends here.
    host.onSwitch = [&, calls = 0](int32_t) mutable {
        if (++calls == 2)
            std::this_thread::sleep_for(std::chrono::microseconds(2 * 21 * outputLatency));
    };
    ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, kFrames));
    control({"stream", "step", "6"});
    ASSERT_TRUE(host.waitForSwitches(6));
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    const auto late = driver->figures().lateSwitches;
    driver.reset();
    ::unsetenv(platform::kDebugOutputVariable);

    std::istringstream lines(testsupport::readFile(log));
    size_t switchLines = 0, lateMarks = 0;
    std::string steps;
    for (std::string line; std::getline(lines, line);)
    {
        if (line.find("Kestrovan Thunderbolt ASIO: switch ") == 0)
            ++switchLines;
        if (line.find("<!-- LATE -->") != std::string::npos)
            ++lateMarks;
        for (const char* step : {"init:", "createBuffers:", "start:", "stop:", "disposeBuffers"})
            if (line.find(std::string("ASIO: ") + step) != std::string::npos)
                steps += std::string(step) + " ";
    }
    EXPECT_GE(late, 1u);
    EXPECT_EQ(lateMarks, late);
    EXPECT_EQ(switchLines, late); // a switch on time writes nothing
    EXPECT_EQ(steps, "init: init: createBuffers: start: stop: disposeBuffers ");
}

} // namespace
} // namespace drivertest
