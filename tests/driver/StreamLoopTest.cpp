// The stream loop on a stream of its own (no driver object): every
// completion reaches its events in the order the waits went out, a retired
// slot stays idle while the others go on, and a stop cancels the waits in
// flight before the loop returns.

#include "tests/driver/DriverFixture.h"

#include "driver/asio/BuildConfig.h"
#include "driver/asio/StreamLoop.h"
#include "driver/asio/devlist/DeviceList.h"

#include <thread>

namespace drivertest {
namespace {

using namespace asio;

class RecordedEvents final : public StreamLoop::Events
{
public:
    void period(const kernel::AsioDriverEvent& event) override { record(event); }
    void driverEvent(const kernel::AsioDriverEvent& event) override { record(event); }

    std::vector<uint32_t> types() const
    {
        std::lock_guard lock(m_mutex);
        return m_types;
    }
    bool waitFor(size_t count) const
    {
        return testsupport::waitUntil([&] { return types().size() >= count; });
    }

private:
    void record(const kernel::AsioDriverEvent& event)
    {
        std::lock_guard lock(m_mutex);
        m_types.push_back(event.type);
    }

    mutable std::mutex m_mutex;
    std::vector<uint32_t> m_types;
};

TEST_F(DriverTest, StreamLoopHandsOnEventsInOrderRetiresSlotsAndCancelsOnStop)
{
    control({"plug", kThunderboltModel});
    control({"stream", "period", "64"});
    CDeviceList list(kBuild.deviceInterface);
    list.scan();
    ASSERT_EQ(list.count(), 1u);
    BareStream stream(list.devicePath(0));
    ASSERT_TRUE(stream.start(64));

    RecordedEvents events;
    StreamLoop loop(events);
    platform::Event stop(platform::Event::Reset::Manual);
    std::thread runner([&] { loop.run(stream.handle(), stream.stream(), stop, false); });
    ASSERT_TRUE(waitForWaits(4)) << streamStatus();

    // Two periods, a resync and a third period: four completions answered at
    // once, handed on as they were issued.
    control({"stream", "step", "2"});
    control({"stream", "event", "resync"});
    control({"stream", "step"});
    ASSERT_TRUE(events.waitFor(4));
    EXPECT_EQ(events.types(),
              (std::vector<uint32_t>{kernel::Period, kernel::Period, kernel::ResyncRequest, kernel::Period}));
    EXPECT_TRUE(waitForWaits(4)) << streamStatus();

    control({"stream", "event", "retire"});
    EXPECT_TRUE(waitForWaits(3)) << streamStatus();
    control({"stream", "step"});
    ASSERT_TRUE(events.waitFor(5));
    EXPECT_EQ(events.types().size(), 5u); // the retirement itself is not an event

    stop.set();
    runner.join();
    EXPECT_TRUE(waitForWaits(0)) << streamStatus();
    EXPECT_EQ(loop.failedWaits(), 0u);
}

} // namespace
} // namespace drivertest
