// The emulated device's clock as the driver sees it: each device keeps its
// own timeline, a rate or period change counts from the next period, a
// change of the device's rate reaches the host, and the streaming areas
// never hold fewer channels than the device reports.

#include "tests/driver/DriverFixture.h"

#include "driver/asio/BuildConfig.h"
#include "driver/asio/devlist/DeviceList.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <sstream>

namespace drivertest {
namespace {

using namespace asio;

class DeviceClockTest : public DriverTest
{
protected:
    // The emulator's count of real-time periods of each device, in the
    // order of the status lines.
    std::vector<uint64_t> clockPeriods()
    {
        std::vector<uint64_t> counts;
        std::istringstream lines(control({"stream", "status"}));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("device ", 0) == 0)
            {
                const auto at = line.find("clock-periods=");
                counts.push_back(at == std::string::npos ? 0 : std::stoull(line.substr(at + 14)));
            }
        return counts;
    }

    // Gaps between consecutive switches' system times, in microseconds,
    // from switch `first` on.
    static std::vector<double> gapsUs(const std::vector<Switch>& switches, size_t first)
    {
        std::vector<double> gaps;
        for (size_t i = std::max<size_t>(first, 1); i < switches.size(); ++i)
            gaps.push_back(double(int64_t(switches[i].systemTime - switches[i - 1].systemTime)) / 1000.0);
        return gaps;
    }
};

TEST_F(DeviceClockTest, EachDeviceKeepsItsOwnTimeline)
{
    control({"plug", kThunderboltModel, "TBFIRST"});
    control({"plug", kThunderboltModel, "TBSECOND"});
    control({"stream", "period", "64"});
    control({"stream", "mode", "real"});
    TestHost host; // outlives the driver, which calls it
    auto driver = makeDriver();
    ASSERT_NO_FATAL_FAILURE(initAndCreateBuffers(*driver, host, 64));
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(host.waitForSwitches(5));

    // The driver opened the first device; another client streams the second.
    CDeviceList list(kBuild.deviceInterface);
    list.scan();
    ASSERT_EQ(list.count(), 2u);
    BareStream other(list.devicePath(1));
    ASSERT_TRUE(other.start(64));
    // Both clocks run on: the driver's device keeps switching, and the second
    // device counts periods of its own.
    const size_t before = host.switches().size();
    EXPECT_TRUE(host.waitForSwitches(before + 100));
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const auto counts = clockPeriods();
        return counts.size() == 2 && counts[0] >= 100 && counts[1] >= 100;
    })) << control({"stream", "status"});
    EXPECT_EQ(driver->stop(), ASE_OK);
}

TEST_F(DeviceClockTest, RateAndPeriodChangesCountFromTheNextPeriod)
{
    // Switch gaps stay near one buffer (64 frames) after the change: a
    // timeline recomputed from its start would fire the periods it thinks
    // it owes at once (a faster rate) or fall silent (a longer period).
    struct Case
    {
        const char* text;
        std::vector<std::string> change; // empty: the driver sets 96 kHz
        uint32_t rateAfter;
    };
    const std::vector<Case> cases = {
        {"rate 48 -> 96 kHz through the driver", {}, 96000},
        {"period 64 -> 512 frames", {"stream", "period", "512"}, 48000},
    };
    control({"plug", kThunderboltModel});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        control({"stream", "mode", "step"});
        control({"stream", "period", "64"});
        TestHost host; // outlives the driver, which calls it
        auto driver = makeDriver();
        ASSERT_EQ(driver->init(nullptr), kAsioTrue);
        ASSERT_EQ(driver->setSampleRate(48000), ASE_OK);
        ASSERT_NO_FATAL_FAILURE(initAndCreateBuffers(*driver, host, 64));
        control({"stream", "mode", "real"});
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_TRUE(host.waitForSwitches(300));
        if (c.change.empty())
            ASSERT_EQ(driver->setSampleRate(c.rateAfter), ASE_OK);
        else
            control(c.change);
        const size_t changed = host.switches().size();
        ASSERT_TRUE(host.waitForSwitches(changed + 200));
        EXPECT_EQ(driver->stop(), ASE_OK);
        auto gaps = gapsUs(host.switches(), changed + 20); // past the change itself
        ASSERT_FALSE(gaps.empty());
        const double nominal = 64.0 * 1e6 / c.rateAfter;
        std::sort(gaps.begin(), gaps.end());
        EXPECT_GT(gaps[gaps.size() / 2], nominal / 4) << "periods fired in a burst";
        EXPECT_LT(gaps.back(), 250000.0) << "the clock fell silent";
    }
}

TEST_F(DeviceClockTest, RateChangesWhileStreamingReachTheSwitchThread)
{
    // Each period event holds two buffers, so the second switch of an event
    // comes one period length (as the switch thread read it for that event)
    // after the first.
    constexpr int32_t kBufferFrames = 128;
    control({"plug", kThunderboltModel});
    control({"stream", "period", std::to_string(2 * kBufferFrames)});
    TestHost host; // outlives the driver, which calls it
    auto driver = makeDriver();
    ASSERT_NO_FATAL_FAILURE(initAndCreateBuffers(*driver, host, kBufferFrames));
    // Counted apart from the host's records: waiting on those takes the lock
    // the switch thread takes in every switch, which would order each rate
    // change before the switch thread's next reads and hide a race.
    std::atomic<size_t> switches{0};
    host.onSwitch = [&](int32_t) { switches.fetch_add(1, std::memory_order_relaxed); };
    control({"stream", "mode", "real"});
    ASSERT_EQ(driver->start(), ASE_OK);
    for (const uint32_t rate : {96000u, 44100u, 192000u, 88200u, 176400u, 48000u})
    {
        SCOPED_TRACE(rate);
        ASSERT_EQ(driver->setSampleRate(rate), ASE_OK);
        const size_t changed = switches.load(std::memory_order_relaxed);
        ASSERT_TRUE(testsupport::waitUntil([&] { return switches.load(std::memory_order_relaxed) >= changed + 8; }));
        // The last whole event recorded; it began after the change.
        const auto seen = host.switches();
        const size_t pair = seen.size() % 2 == 0 ? seen.size() - 2 : seen.size() - 3;
        ASSERT_GE(pair, changed + 2);
        const auto nsPerSample = uint64_t(std::floor((1.0 / rate) / 1e-9));
        EXPECT_EQ(seen[pair + 1].systemTime - seen[pair].systemTime, nsPerSample * kBufferFrames);
    }
    EXPECT_EQ(driver->stop(), ASE_OK);
}

TEST_F(DeviceClockTest, DeviceRateChangeAsksTheHostForAReset)
{
    control({"plug", kThunderboltModel});
    control({"stream", "period", "64"});
    TestHost host; // outlives the drivers, which call it
    auto first = makeDriver();
    auto second = makeDriver();
    ASSERT_NO_FATAL_FAILURE(initAndCreateBuffers(*first, host, 64));
    ASSERT_NO_FATAL_FAILURE(initAndCreateBuffers(*second, host, 64));
    host.buffers.clear(); // one host for two drivers: it records no samples
    ASSERT_EQ(first->start(), ASE_OK);
    ASSERT_EQ(second->start(), ASE_OK);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const std::string status = control({"stream", "status"});
        size_t waiting = 0;
        for (size_t at = status.find("waits=4"); at != std::string::npos; at = status.find("waits=4", at + 1))
            ++waiting;
        return waiting == 2;
    }));
    // The device's clock changes rate: both streams hear of it.
    control({"rate", "0", "96000"});
    ASSERT_TRUE(host.waitForMessage(kAsioResetRequest, 2));
    // One driver's own request: only the other one is told.
    ASSERT_EQ(first->setSampleRate(48000), ASE_OK);
    ASSERT_TRUE(host.waitForMessage(kAsioResetRequest, 3));
    control({"stream", "step"}); // a period after the reset requests: nothing further came
    ASSERT_TRUE(host.waitForSwitches(2));
    EXPECT_EQ(host.count(kAsioResetRequest), 3u);
    EXPECT_EQ(first->stop(), ASE_OK);
    EXPECT_EQ(second->stop(), ASE_OK);
}

TEST_F(DeviceClockTest, ChannelCountsNeverOutgrowTheAreasInUse)
{
    control({"plug", kThunderboltModel});
    control({"stream", "channels", "0", "4", "4"});
    TestHost host; // outlives the driver, which calls it
    auto driver = makeDriver();
    ASSERT_NO_FATAL_FAILURE(initAndCreateBuffers(*driver, host, 64));
    // More channels than the areas in use hold: refused. Fewer: taken.
    EXPECT_EQ(m_emulator->control({"stream", "channels", "0", "16", "16"}).rfind("error: ", 0), 0u);
    control({"stream", "channels", "0", "2", "2"});
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    // Once no stream uses them, areas are made anew for the new count.
    control({"stream", "channels", "0", "16", "16"});
    ASSERT_EQ(driver->init(nullptr), kAsioTrue);
    ASSERT_NO_FATAL_FAILURE(initAndCreateBuffers(*driver, host, 64));
    host.onSwitch = [&](int32_t half) {
        for (auto& info : host.buffers)
            if (!info.isInput && info.channelNum == 15)
                std::fill_n(static_cast<int32_t*>(info.buffers[half]), 64, 77);
    };
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(waitForWaits(4));
    control({"stream", "step", "3"});
    ASSERT_TRUE(host.waitForSwitches(3));
    EXPECT_EQ(playback(0, 128, 15, 64), std::vector<int32_t>(64, 77));
    EXPECT_EQ(driver->stop(), ASE_OK);
}

} // namespace
} // namespace drivertest
