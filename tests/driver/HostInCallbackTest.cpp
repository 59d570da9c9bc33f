// A host that acts on the driver from inside the driver's calls into it:
// stopping, disposing the buffers, starting again or releasing the object
// while the removal watch or the switch thread is calling the host. None of
// it may hang, end the process or leave a start that never streams.

#include "tests/driver/DriverFixture.h"

#include "driver/asio/KernelInterface.h"
#include "driver/asio/WorkerThread.h"
#include "platform/Com.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace drivertest {
namespace {

using namespace asio;

// Opened once; a wait for it ends when it opens, or fails after a bound
// generous enough for a loaded machine.
class Gate
{
public:
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    bool wait()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// The steps of the driver's two threads that a test puts in an order.
struct Interleaving
{
    std::atomic<std::thread::id> removalThread{}; // the watch's thread, seen in its reset request
    Gate removalInStop;                           // the watch has called stop
    Gate stopMayGoOn;                             // and may go on with it
};

// The driver with the removal watch's call of stop held until the test lets
// it go on, as a scheduler may hold that thread there on a loaded machine.
class HeldStopDriver final : public AsioDice
{
public:
    explicit HeldStopDriver(Interleaving& steps) : AsioDice(nullptr), m_steps(steps) {}

    AsioError stop() override
    {
        if (std::this_thread::get_id() == m_steps.removalThread.load() && !m_held.exchange(true))
        {
            m_steps.removalInStop.open();
            EXPECT_TRUE(m_steps.stopMayGoOn.wait());
        }
        return AsioDice::stop();
    }

private:
    Interleaving& m_steps;
    std::atomic<bool> m_held{false};
};

// The driver with one request of a host call held on the host's thread once
// it is answered, as a scheduler may hold that thread there: the call is
// still inside the object while the driver's own threads go on.
class HeldRequestDriver final : public AsioDice
{
public:
    HeldRequestDriver() : AsioDice(nullptr) {}

    // The next `function` request made on the calling thread runs
    // `whileHeld` once it is answered.
    void holdNext(uint32_t function, std::function<void()> whileHeld)
    {
        m_function = function;
        m_whileHeld = std::move(whileHeld);
        m_holder = std::this_thread::get_id();
    }

protected:
    bool deviceIoControl(uint32_t function, const void* input, uint32_t inputSize, void* output,
                         uint32_t outputSize) override
    {
        const bool answered = AsioDice::deviceIoControl(function, input, inputSize, output, outputSize);
        // Only the holder's thread looks further (the driver's threads send
        // requests too).
        if (m_holder.load() == std::this_thread::get_id() && function == m_function && m_whileHeld)
            std::exchange(m_whileHeld, nullptr)();
        return answered;
    }

private:
    std::atomic<std::thread::id> m_holder{};
    uint32_t m_function = 0;
    std::function<void()> m_whileHeld;
};

// The driver telling the test when a host thread calls createBuffers,
// before the call does anything.
class CreateWatchedDriver final : public AsioDice
{
public:
    CreateWatchedDriver() : AsioDice(nullptr) {}

    // The next createBuffers opens `gate` as it begins.
    void announceNextCreate(Gate& gate) { m_announce = &gate; }

    AsioError createBuffers(AsioBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                            AsioCallbacks* callbacks) override
    {
        if (Gate* gate = m_announce.exchange(nullptr))
            gate->open();
        return AsioDice::createBuffers(bufferInfos, numChannels, bufferSize, callbacks);
    }

private:
    std::atomic<Gate*> m_announce{nullptr};
};

enum class Trigger
{
    Removal,    // the removal watch asks for the reset
    DriverEvent // the switch thread passes on the kernel driver's reset request
};

const char* name(Trigger trigger)
{
    return trigger == Trigger::Removal ? "removal" : "driver event";
}

// The callback inside which a host lets go of the driver.
enum class Where
{
    RemovalReset,     // the removal watch's reset request
    DriverEventReset, // the switch thread's reset request
    BufferSwitch
};

class HostInCallbackTest : public DriverTest
{
protected:
    // Makes the driver send kAsioResetRequest from the thread the trigger names.
    void triggerReset(Trigger trigger)
    {
        if (trigger == Trigger::Removal)
            control({"stream", "removal"});
        else
            control({"stream", "event", "reset"});
    }

    // Runs `act` once, in the first callback of the kind `where` names.
    static void actInside(Where where, TestHost& host, std::function<void()> act)
    {
        auto acted = std::make_shared<std::atomic<bool>>(false);
        const auto once = [acted, act = std::move(act)] {
            if (!acted->exchange(true))
                act();
        };
        host.onSwitch = nullptr;
        host.onMessage = nullptr;
        if (where == Where::BufferSwitch)
            host.onSwitch = [once](int32_t) { once(); };
        else
            host.onMessage = [once](int32_t selector) {
                if (selector == kAsioResetRequest)
                    once();
            };
    }

    // Buffers made anew for the host's entries, of the size it had.
    static AsioError createAgain(AsioDice& driver, TestHost& host)
    {
        return driver.createBuffers(host.buffers.data(), int32_t(host.buffers.size()), host.bufferFrames,
                                    host.callbacks());
    }

    // Makes the driver call the host in the callback `where` names.
    void callInside(Where where)
    {
        if (where == Where::BufferSwitch)
            control({"stream", "step"});
        else
            triggerReset(where == Where::RemovalReset ? Trigger::Removal : Trigger::DriverEvent);
    }

    // Streams on a new driver object whose one reference the host releases
    // inside the callback `where` names; returns once the object is gone.
    void releaseInside(Where where, TestHost& host)
    {
        const long before = platform::com::ComObject::activeObjects();
        auto driver = makeDriver();
        ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, 64));
        AsioDice* raw = driver.release(); // the host's one reference
        Gate released;
        actInside(where, host, [&] {
            raw->Release();
            released.open();
        });
        callInside(where);
        ASSERT_TRUE(released.wait());
        // The object goes once the callback has returned, and its stream
        // with it.
        ASSERT_TRUE(testsupport::waitUntil([&] { return platform::com::ComObject::activeObjects() == before; }));
        host.onSwitch = nullptr;
        host.onMessage = nullptr;
    }
};

// Lines of this process's memory map: a thread that ended but was never
// joined keeps its stack and guard page mapped.
size_t memoryMaps()
{
    std::ifstream maps("/proc/self/maps");
    return size_t(std::count(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>(), '\n'));
}

TEST_F(HostInCallbackTest, StopOrDisposeInsideAResetRequestNeverHangs)
{
    struct Case
    {
        Trigger trigger;
        bool dispose; // else stop
        int32_t bufferFrames;
        uint32_t periodFrames;
    };
    const std::vector<Case> cases = {
        {Trigger::Removal, false, 64, 256},     {Trigger::Removal, true, 64, 256},
        {Trigger::Removal, false, 32, 2048},    {Trigger::Removal, true, 32, 2048},
        {Trigger::DriverEvent, false, 64, 256}, {Trigger::DriverEvent, true, 32, 2048},
    };
    control({"plug", kThunderboltModel});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(name(c.trigger)) + (c.dispose ? " dispose " : " stop ") +
                     std::to_string(c.bufferFrames) + "/" + std::to_string(c.periodFrames));
        control({"stream", "period", std::to_string(c.periodFrames)});
        TestHost host; // outlives the driver, which calls it
        auto driver = makeDriver();
        ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, c.bufferFrames));
        std::atomic<bool> acted{false};
        host.onMessage = [&](int32_t selector) {
            if (selector != kAsioResetRequest || acted)
                return;
            if (c.trigger == Trigger::Removal)
            {
                // A period reaches the switch thread while this thread holds
                // the host's attention: the switch thread wants to call the
                // host too.
                control({"stream", "step"});
                waitForWaits(3);
            }
            if (c.dispose)
                EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
            else
                EXPECT_EQ(driver->stop(), ASE_OK);
            acted = true;
        };
        triggerReset(c.trigger);
        ASSERT_TRUE(testsupport::waitUntil([&] { return acted.load(); }));
        // The stream is over and the object can go.
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), c.dispose ? ASE_InvalidMode : ASE_OK);
        driver.reset();
    }
}

TEST_F(HostInCallbackTest, StartAfterAStopOnTheSwitchThreadStreamsOrFails)
{
    control({"plug", kThunderboltModel});
    control({"stream", "period", "64"});
    TestHost host; // outlives the driver, which calls it
    auto driver = makeDriver();
    ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, 64));
    std::atomic<bool> acted{false};
    AsioError startInside = ASE_OK;
    host.onMessage = [&](int32_t selector) {
        if (selector != kAsioResetRequest || acted)
            return;
        EXPECT_EQ(driver->stop(), ASE_OK);
        // The switch thread cannot start itself again: an error, not a
        // success that never streams.
        startInside = driver->start();
        acted = true;
    };
    control({"stream", "event", "reset"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return acted.load(); }));
    EXPECT_NE(startInside, ASE_OK);
    // Started again from the host's own thread, it streams.
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(waitForWaits(4)) << streamStatus();
    control({"stream", "step", "2"});
    EXPECT_TRUE(host.waitForSwitches(2));
    EXPECT_EQ(driver->stop(), ASE_OK);
}

TEST_F(HostInCallbackTest, DisposeInsideASwitchThreadCallbackThenCreateAndStartAtOnce)
{
    // The host's own thread makes new buffers and starts again as soon as
    // the callback has disposed of the old ones, while the switch thread is
    // still on its way out of that callback: none of the old period may
    // meet the new buffers (the race detector build watches it).
    struct Case
    {
        Where where;
        bool timeInfo;
        const char* text;
    };
    const std::vector<Case> cases = {
        {Where::BufferSwitch, true, "bufferSwitchTimeInfo"},
        {Where::BufferSwitch, false, "bufferSwitch"},
        {Where::DriverEventReset, true, "reset request from the switch thread"},
    };
    constexpr int kCycles = 10;
    control({"plug", kThunderboltModel});
    control({"stream", "period", "64"});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        TestHost host; // outlives the driver, which calls it
        host.timeInfo = c.timeInfo;
        auto driver = makeDriver();
        ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, 64));
        for (int cycle = 0; cycle < kCycles; ++cycle)
        {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            Gate disposed;
            actInside(c.where, host, [&] {
                EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
                disposed.open();
            });
            const size_t switches = host.switches().size();
            callInside(c.where);
            ASSERT_TRUE(disposed.wait());
            ASSERT_EQ(driver->createBuffers(host.buffers.data(), int32_t(host.buffers.size()), 64, host.callbacks()),
                      ASE_OK);
            ASSERT_EQ(driver->start(), ASE_OK);
            // The new buffers stream.
            host.onSwitch = nullptr;
            host.onMessage = nullptr;
            ASSERT_TRUE(waitForWaits(4)) << streamStatus();
            control({"stream", "step"});
            ASSERT_TRUE(host.waitForSwitches(switches + (c.where == Where::BufferSwitch ? 2 : 1)));
        }
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    }
}

TEST_F(HostInCallbackTest, AStreamMadeAnewForARemovalStreamsOnAfterTheWatchsStop)
{
    // The removal event comes while the device stays. The host makes its
    // stream anew inside the watch's reset request, or disposes there and
    // makes it anew on its own thread before the watch has called its stop:
    // that stop belongs to the stream the removal was about, and the new
    // stream streams on.
    enum class Anew
    {
        InsideTheReset,
        BeforeTheWatchsStop
    };
    struct Case
    {
        Anew anew;
        int rounds;
        const char* text;
    };
    const std::vector<Case> cases = {
        {Anew::InsideTheReset, 20, "stop, dispose, createBuffers and start inside the reset request"},
        {Anew::BeforeTheWatchsStop, 1, "dispose inside the reset request, createBuffers and start right after"},
    };
    control({"plug", kThunderboltModel});
    control({"stream", "period", "64"});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        TestHost host; // outlives the driver, which calls it
        Interleaving steps;
        DriverPointer driver(new HeldStopDriver(steps));
        ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, 64));
        const auto createAndStart = [&] {
            EXPECT_EQ(createAgain(*driver, host), ASE_OK);
            EXPECT_EQ(driver->start(), ASE_OK);
        };
        for (int round = 0; round < c.rounds; ++round)
        {
            SCOPED_TRACE("round " + std::to_string(round));
            Gate disposed;
            actInside(Where::RemovalReset, host, [&] {
                EXPECT_EQ(driver->stop(), ASE_OK);
                EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
                if (c.anew == Anew::InsideTheReset)
                    createAndStart();
                else // the watch's own stop, next on this thread, waits for the host's thread
                    steps.removalThread = std::this_thread::get_id();
                disposed.open();
            });
            control({"stream", "removal"});
            ASSERT_TRUE(disposed.wait());
            if (c.anew == Anew::BeforeTheWatchsStop)
            {
                ASSERT_TRUE(steps.removalInStop.wait());
                createAndStart();
                steps.stopMayGoOn.open();
            }
            // Once the watch is done with the removal, the new stream streams.
            ASSERT_TRUE(testsupport::waitUntil([&] { return driver->figures().removals == uint64_t(round + 1); }));
            ASSERT_TRUE(waitForWaits(4)) << streamStatus();
            const size_t switches = host.switches().size();
            control({"stream", "step"});
            ASSERT_TRUE(host.waitForSwitches(switches + 1));
        }
        EXPECT_EQ(host.count(kAsioResetRequest), size_t(c.rounds));
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    }
}

TEST_F(HostInCallbackTest, RateChangeWhileTheHostDisposesInsideABufferSwitch)
{
    // The rate change on the host's thread has found the callbacks and told
    // the host (sampleRateDidChange) when a period reaches the switch thread,
    // whose host disposes of the buffers there: the rate change goes on to
    // look at the buffers and the buffer size while they go (the race
    // detector build watches it).
    constexpr int kRounds = 100;
    control({"plug", kThunderboltModel});
    control({"stream", "period", "64"});
    TestHost host; // outlives the driver, which calls it
    auto driver = makeDriver();
    ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, 64));
    AsioSampleRate rate = 0;
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    const int32_t periodLength = driver->periodLengthNs();
    for (int round = 0; round < kRounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        Gate disposed;
        actInside(Where::BufferSwitch, host, [&] {
            EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
            disposed.open();
        });
        bool stepped = false;
        host.onProbe = [&](int32_t selector) {
            if (selector == -1 && !std::exchange(stepped, true)) // sampleRateDidChange
                control({"stream", "step"});
        };
        EXPECT_EQ(driver->setSampleRate(rate), ASE_OK);
        host.onProbe = nullptr;
        ASSERT_TRUE(stepped);
        ASSERT_TRUE(disposed.wait());
        // Made anew, the stream streams with the period length of its buffers.
        ASSERT_EQ(createAgain(*driver, host), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_TRUE(waitForWaits(4)) << streamStatus();
        EXPECT_EQ(driver->periodLengthNs(), periodLength);
    }
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

TEST_F(HostInCallbackTest, CreateBuffersRightAfterAStopInsideASwitchThreadCallbackWaitsForItsDisposal)
{
    // The host stops the stream inside a callback on the switch thread and
    // tells its own thread, which calls createBuffers at once; only then does
    // the callback dispose of the old buffers. createBuffers waits for that
    // thread to end before it looks at the callbacks and the buffers, and
    // makes the new ones.
    const std::vector<std::pair<Where, const char*>> cases = {
        {Where::BufferSwitch, "buffer switch"},
        {Where::DriverEventReset, "reset request from the switch thread"},
    };
    constexpr int kRounds = 5;
    control({"plug", kThunderboltModel});
    control({"stream", "period", "64"});
    for (const auto& [where, text] : cases)
    {
        SCOPED_TRACE(text);
        TestHost host; // outlives the driver, which calls it
        auto* watched = new CreateWatchedDriver;
        DriverPointer driver(watched);
        ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, 64));
        for (int round = 0; round < kRounds; ++round)
        {
            SCOPED_TRACE("round " + std::to_string(round));
            Gate stopped;
            Gate creating;
            watched->announceNextCreate(creating);
            actInside(where, host, [&] {
                EXPECT_EQ(driver->stop(), ASE_OK);
                stopped.open();
                EXPECT_TRUE(creating.wait());
                EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
            });
            const size_t switches = host.switches().size();
            callInside(where);
            ASSERT_TRUE(stopped.wait());
            ASSERT_EQ(createAgain(*driver, host), ASE_OK);
            ASSERT_EQ(driver->start(), ASE_OK);
            ASSERT_TRUE(waitForWaits(4)) << streamStatus();
            control({"stream", "step"});
            ASSERT_TRUE(host.waitForSwitches(switches + (where == Where::BufferSwitch ? 2 : 1)));
        }
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    }
}

TEST_F(HostInCallbackTest, ReleaseInsideACallbackEndsTheObjectAfterTheCallback)
{
    const std::vector<std::pair<Where, const char*>> cases = {
        {Where::RemovalReset, "reset request from the removal watch"},
        {Where::DriverEventReset, "reset request from the switch thread"},
        {Where::BufferSwitch, "buffer switch"},
    };
    control({"plug", kThunderboltModel});
    control({"stream", "period", "256"});
    for (const auto& [where, text] : cases)
    {
        SCOPED_TRACE(text);
        TestHost host; // outlives the driver, which calls it
        ASSERT_NO_FATAL_FAILURE(releaseInside(where, host));
        // The thread it went on is only returning: it can be joined (as the
        // library's DllCanUnloadNow does).
        WorkerThread::joinFinishedThreads();
        EXPECT_TRUE(testsupport::waitUntil([&] { return streamStatus().empty(); })) << streamStatus();
        // Nothing calls the host any more.
        const size_t switches = host.switches().size();
        control({"stream", "step"});
        EXPECT_EQ(host.switches().size(), switches);
    }
}

TEST_F(HostInCallbackTest, ReleasesInsideCallbacksLeaveNoThreadBehind)
{
    // The host never asks whether the library may be unloaded in between.
    struct Case
    {
        Where where;
        const char* text;
        int releases;
    };
    const std::vector<Case> cases = {
        {Where::BufferSwitch, "buffer switch", 200},
        {Where::RemovalReset, "reset request from the removal watch", 50},
    };
    // Far below the two maps (stack and guard page) each thread left behind
    // keeps, yet room for what the allocators map as they grow.
    constexpr size_t kSlack = 24;
    control({"plug", kThunderboltModel});
    control({"stream", "period", "256"});
    {
        // What the first objects and threads map for good is not counted:
        // the allocator's arenas, and the records a sanitizer keeps of the
        // threads that ended last.
        TestHost host; // outlives the drivers, which call it
        for (int n = 0; n < 40; ++n)
            ASSERT_NO_FATAL_FAILURE(releaseInside(Where::BufferSwitch, host));
    }
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        TestHost host; // outlives the drivers, which call it
        const size_t before = memoryMaps();
        for (int n = 0; n < c.releases; ++n)
            ASSERT_NO_FATAL_FAILURE(releaseInside(c.where, host)) << "release " << n;
        EXPECT_LE(memoryMaps(), before + kSlack) << c.releases << " releases";
        WorkerThread::joinFinishedThreads();
        EXPECT_EQ(threadsNamed("asio-switch") + threadsNamed("asio-removal"), 0u);
    }
}

TEST_F(HostInCallbackTest, ReleaseInsideABufferSwitchWhileTheRemovalWatchStopsEndsBothThreads)
{
    enum class When
    {
        BeforeTheStop, // the host releases before the watch's stop runs
        StreamStopped  // the host releases once the watch's stop has stopped the stream
    };
    const std::vector<std::pair<When, const char*>> cases = {
        {When::BeforeTheStop, "release, then the watch's stop"},
        {When::StreamStopped, "the watch's stop stops the stream, then release"},
    };
    control({"plug", kThunderboltModel});
    control({"stream", "period", "64"});
    for (const auto& [when, text] : cases)
    {
        SCOPED_TRACE(text);
        const long before = platform::com::ComObject::activeObjects();
        TestHost host; // outlives the driver, which calls it
        Interleaving steps;
        DriverPointer driver(new HeldStopDriver(steps));
        ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, 64));
        AsioDice* raw = driver.release(); // the host's one reference
        host.onMessage = [&](int32_t selector) {
            if (selector == kAsioResetRequest)
                steps.removalThread = std::this_thread::get_id();
        };
        std::atomic<bool> released{false};
        host.onSwitch = [&, when = when](int32_t) {
            if (released.exchange(true))
                return;
            if (when == When::StreamStopped)
            {
                steps.stopMayGoOn.open();
                EXPECT_TRUE(testsupport::waitUntil([&] {
                    return streamStatus().find("\tstarted=0\t") != std::string::npos;
                })) << streamStatus();
            }
            raw->Release();
            steps.stopMayGoOn.open();
        };
        // The device goes: the watch asks the host for a reset, then calls
        // stop and is held there.
        control({"stream", "removal"});
        ASSERT_TRUE(steps.removalInStop.wait());
        // A period meanwhile: the switch thread calls the host, which lets go
        // of the driver inside the switch.
        control({"stream", "step"});
        ASSERT_TRUE(testsupport::waitUntil([&] { return released.load(); }));
        // Both threads end, and the object with its stream.
        EXPECT_TRUE(testsupport::waitUntil([&] { return platform::com::ComObject::activeObjects() == before; }));
        WorkerThread::joinFinishedThreads();
        EXPECT_TRUE(testsupport::waitUntil(
            [] { return threadsNamed("asio-switch") == 0 && threadsNamed("asio-removal") == 0; }));
        EXPECT_TRUE(testsupport::waitUntil([&] { return streamStatus().empty(); })) << streamStatus();
        EXPECT_EQ(host.count(kAsioResetRequest), 1u);
        EXPECT_EQ(host.switches().size(), 1u);
    }
}

TEST_F(HostInCallbackTest, ReleaseOnTheDriversThreadWhileAHostCallIsInsideEndsTheObjectAfterTheCall)
{
    struct Case
    {
        const char* text;
        bool streaming; // else buffers only
        uint32_t heldRequest;
        Where release; // a callback on the switch thread
        std::function<AsioError(AsioDice&)> call;
    };
    using namespace asio::kernel;
    const std::vector<Case> cases = {
        {"start", false, IOCTL_ASIO_START, Where::DriverEventReset, [](AsioDice& d) { return d.start(); }},
        {"stop", true, IOCTL_ASIO_STOP, Where::DriverEventReset, [](AsioDice& d) { return d.stop(); }},
        {"getLatencies", true, IOCTL_ASIO_GET_DEVICE_INFO, Where::BufferSwitch,
         [](AsioDice& d) {
             int32_t input = 0, output = 0;
             return d.getLatencies(&input, &output);
         }},
        {"setSampleRate", true, IOCTL_ASIO_SET_SAMPLE_RATE, Where::DriverEventReset,
         [](AsioDice& d) { return d.setSampleRate(48000.0); }},
    };
    control({"plug", kThunderboltModel});
    control({"stream", "period", "256"});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const long before = platform::com::ComObject::activeObjects();
        TestHost host; // outlives the driver, which calls it
        auto* held = new HeldRequestDriver;
        DriverPointer driver(held);
        if (c.streaming)
            ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, 64));
        else
            ASSERT_NO_FATAL_FAILURE(initAndCreateBuffers(*driver, host, 64));
        AsioDice* raw = driver.release(); // the host's one reference
        Gate released;
        actInside(c.release, host, [&] {
            raw->Release();
            released.open();
        });
        const auto afterStreamStarted = host.switches().size();
        held->holdNext(c.heldRequest, [&] {
            // While the call is inside the object, the host lets go of it in
            // a callback on the switch thread, whose function then ends.
            callInside(c.release);
            ASSERT_TRUE(released.wait());
            ASSERT_TRUE(testsupport::waitUntil([] { return threadsNamed("asio-switch") == 0; }));
            // The object waits for the call.
            EXPECT_EQ(platform::com::ComObject::activeObjects(), before + 1);
        });
        EXPECT_EQ(c.call(*raw), ASE_OK);
        // It went as the call returned, and its stream with it.
        EXPECT_EQ(platform::com::ComObject::activeObjects(), before);
        WorkerThread::joinFinishedThreads();
        EXPECT_TRUE(testsupport::waitUntil([&] { return streamStatus().empty(); })) << streamStatus();
        EXPECT_EQ(host.switches().size(), afterStreamStarted + (c.release == Where::BufferSwitch ? 1 : 0));
    }
}

TEST_F(HostInCallbackTest, ReleaseInsideACallbackOnTheHostsThreadEndsTheObjectWhenTheCallReturns)
{
    struct Case
    {
        const char* text;
        int32_t releaseIn; // the probe's selector, or -1 for sampleRateDidChange
        bool streaming;
        std::function<AsioError(AsioDice&, TestHost&)> call;
    };
    const auto createBuffers = [](AsioDice& d, TestHost& host) {
        return d.createBuffers(host.buffers.data(), int32_t(host.buffers.size()), 64, host.callbacks());
    };
    const std::vector<Case> cases = {
        {"createBuffers, time-info probe", kAsioSupportsTimeInfo, false, createBuffers},
        {"createBuffers, engine version probe", kAsioEngineVersion, false, createBuffers},
        {"setSampleRate, sampleRateDidChange", -1, true,
         [](AsioDice& d, TestHost&) { return d.setSampleRate(48000.0); }},
    };
    control({"plug", kThunderboltModel});
    control({"stream", "period", "256"});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const long before = platform::com::ComObject::activeObjects();
        TestHost host; // outlives the driver, which calls it
        auto driver = makeDriver();
        if (c.streaming)
            ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, 64));
        else
            ASSERT_NO_FATAL_FAILURE(initForEveryChannel(*driver, host));
        AsioDice* raw = driver.release(); // the host's one reference
        bool released = false;
        int callsAfterRelease = 0;
        host.onProbe = [&](int32_t selector) {
            if (released)
                ++callsAfterRelease;
            else if (selector == c.releaseIn)
            {
                released = true;
                raw->Release();
                // The call it was made in is still inside the object.
                EXPECT_EQ(platform::com::ComObject::activeObjects(), before + 1);
            }
        };
        EXPECT_EQ(c.call(*raw, host), ASE_OK);
        EXPECT_TRUE(released);
        EXPECT_EQ(platform::com::ComObject::activeObjects(), before);
        EXPECT_EQ(callsAfterRelease, 0);
        EXPECT_TRUE(testsupport::waitUntil([&] { return streamStatus().empty(); })) << streamStatus();
    }
}

} // namespace
} // namespace drivertest
