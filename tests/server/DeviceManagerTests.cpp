// The device manager's passes with no device behind it, and the server run's
// stop requests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "server/SonavirServer.h"
#include "server/model/DeviceManager.h"

namespace {

using namespace std::chrono_literals;

class CountingDelegate final : public Pal2::ManagerDelegate
{
public:
    void OnDeviceArrival(std::uint32_t, const std::string&) override { ++reports; }
    void OnDeviceRemoval(std::uint32_t) override { ++reports; }
    void OnItemsChanged(std::uint32_t, const std::string&) override { ++reports; }
    std::string DeviceClassFor(const std::string&) override { return {}; }
    bool ShouldPoll() override { return poll; }

    std::atomic<int> reports{0};
    bool poll = true; // false: no client wants polls, so a pass never ticks
};

SetRequest setFor(std::uint32_t deviceId)
{
    SetRequest request;
    request.deviceId = deviceId;
    request.items = {{2, "1"}, {3, "0.5"}};
    return request;
}

TEST(DeviceManager, QueuedSetsAreTakenByTheNextPass)
{
    CountingDelegate delegate;
    Pal2::DeviceManager manager(&delegate);
    EXPECT_TRUE(manager.QueueSet(setFor(1), 0));
    EXPECT_TRUE(manager.QueueSet(setFor(2), 0));
    EXPECT_EQ(manager.PendingSetCount(), 2u);

    manager.ProcessEvents(0);
    EXPECT_EQ(manager.PendingSetCount(), 0u);
    // No device has these ids: nothing changed, nothing reported.
    EXPECT_EQ(delegate.reports, 0);
    manager.Stop();
}

TEST(DeviceManager, APassWaitsForWorkAndASetWakesIt)
{
    CountingDelegate delegate;
    delegate.poll = false; // no ticks: only the set can end the wait
    Pal2::DeviceManager manager(&delegate);
    std::promise<void> waiting;
    std::atomic<int> hookRuns{0};
    manager.SetBeforeWaitHook([&] {
        if (hookRuns++ == 0)
            waiting.set_value();
    });
    auto pass = std::async(std::launch::async, [&] { manager.ProcessEvents(600000); });
    waiting.get_future().wait(); // the pass found no work and goes to wait
    EXPECT_TRUE(manager.QueueSet(setFor(4), 0));
    const bool woken = pass.wait_for(60s) == std::future_status::ready;
    if (!woken)
        manager.RequestStop(); // ends the wait: the test fails instead of hanging
    ASSERT_TRUE(woken) << "the set did not end the wait";
    EXPECT_EQ(hookRuns, 1);
    EXPECT_EQ(manager.PendingSetCount(), 0u) << "the woken pass left the set queued";
    manager.Stop();
}

// A client at its bound of queued sets waits until a pass takes them, while
// other clients queue at once; a stop lets a waiting client go without
// queueing its set.
TEST(DeviceManager, AClientAtItsBoundWaitsForThePassAndAStopLetsItGo)
{
    CountingDelegate delegate;
    Pal2::DeviceManager manager(&delegate);
    const std::size_t bound = Pal2::DeviceManager::kSetsPerClient;
    auto flood = std::async(std::launch::async, [&] {
        for (std::size_t i = 0; i < bound + 8; ++i)
            manager.QueueSet(setFor(1), 7);
    });
    while (manager.PendingSetCount(7) < bound)
        std::this_thread::yield();
    EXPECT_TRUE(manager.QueueSet(setFor(1), 8)) << "another client waited for the flooding one";
    EXPECT_EQ(manager.PendingSetCount(7), bound);
    EXPECT_NE(flood.wait_for(0s), std::future_status::ready);

    // The pass applies one budget, the clients in turn: client 8's set and
    // the rest from client 7, whose waiting sets go in meanwhile.
    manager.ProcessEvents(0);
    ASSERT_EQ(flood.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(manager.PendingSetCount(8), 0u);
    EXPECT_EQ(manager.PendingSetCount(7), bound + 8 - (Pal2::DeviceManager::kSetCostPerPass - 1));

    auto waiting = std::async(std::launch::async, [&] {
        bool queued = true;
        for (std::size_t i = 0; i < bound; ++i)
            queued = manager.QueueSet(setFor(1), 7);
        return queued;
    });
    while (manager.PendingSetCount(7) < bound)
        std::this_thread::yield();
    manager.RequestStop();
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(manager.QueueSet(setFor(1), 9));
    manager.Stop();
}

// A library event that arrives after the pass found no work but before it
// waits must end the wait; otherwise the event (or a poll) waits a whole slice.
TEST(DeviceManager, AnEventBetweenTheWorkTestAndTheWaitWakesThePass)
{
    CountingDelegate delegate;
    Pal2::DeviceManager manager(&delegate);
    manager.Stop(); // no ticks: only the event can end the wait
    std::atomic<int> hookRuns{0};
    manager.SetBeforeWaitHook([&] {
        if (hookRuns++ == 0)
            manager.OnDelegateEvent(4, nullptr); // no such delegate: dropped by the pass
    });
    auto pass = std::async(std::launch::async, [&] { manager.ProcessEvents(600000); });
    ASSERT_EQ(pass.wait_for(60s), std::future_status::ready) << "the event was lost until the wait timed out";
    EXPECT_EQ(hookRuns, 1);
    EXPECT_EQ(delegate.reports, 0);
}

TEST(DeviceManager, APassWithNoWorkAndNoWaitReturnsAtOnce)
{
    CountingDelegate delegate;
    Pal2::DeviceManager manager(&delegate);
    manager.Stop(); // no ticks
    const auto start = std::chrono::steady_clock::now();
    manager.ProcessEvents(0);
    manager.ProcessEvents(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    bool described = false;
    manager.DescribeDevices([&](const Pal2::Manager::DeviceTexts& devices) {
        described = true;
        EXPECT_EQ(devices.arrival, "");
        EXPECT_TRUE(devices.bundles.empty());
    });
    EXPECT_TRUE(described);
    EXPECT_EQ(manager.DeviceValues(1), "");
    manager.Stop(); // a second stop finds nothing to do
}

TEST(DeviceManager, OnlyOneDeviceManagerAtATime)
{
    CountingDelegate delegate;
    {
        Pal2::DeviceManager first(&delegate);
        try
        {
            Pal2::DeviceManager second(&delegate);
            ADD_FAILURE() << "no error";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Pal2DeviceManager singleton violation");
        }
    }
    EXPECT_NO_THROW(Pal2::DeviceManager again(&delegate));
}

// The first non-zero code of a run is its exit code; a later stop request
// (Ctrl-C, the stop control) does not replace it.
TEST(ServerRun, TheFirstFailureCodeWins)
{
    SetServerRunning();
    RequestStop(0);
    EXPECT_FALSE(IsServerRunning());
    EXPECT_EQ(StoredExitCode(), 0);
    RequestStop(ExitDiscoveryFailed);
    RequestStop(0);
    RequestStop(ExitClientManagerFailed);
    EXPECT_EQ(StoredExitCode(), ExitDiscoveryFailed);
}

} // namespace
