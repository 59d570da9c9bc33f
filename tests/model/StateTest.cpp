// Device state: power mode from the main image, temperature from its own
// image at most every five seconds.

#include <sstream>

#include <gtest/gtest.h>

#include "server/model/Pal2DeviceDelegate.h"
#include "server/model/features/State.h"
#include "tests/model/FakePalDevice.h"
#include "tests/model/ModelTestSupport.h"

using namespace modeltest;

namespace {

// Top of the tree above the state, so a test can see a dirty mark climb out of the state by asking
// `root.IsDirty()`.
struct Root : XmlElement
{
    const char* ElementName() const override { return "device"; }
};

struct StateTest : ::testing::Test
{
    // Reads the main image's description before the state's, because the state is built on that
    // image, and registers the items last, once the description is in. The item ids the tests
    // expect come from this registration.
    void Read(const std::string& xml)
    {
        ParsedXml appspace(R"(<appspace appspace-size="64"/>)");
        image.ReadDeviceXml(appspace.root());
        ParsedXml parsed(xml);
        state.ReadDeviceXml(parsed.root());
        state.RegisterItems(items);
    }
    std::string Poll()
    {
        std::ostringstream stream;
        state.Poll(stream, delegate);
        return stream.str();
    }
    // Counts temperature reads by command number 11, the same number the failure test makes fail.
    // The count is a running total for the test, not the reads since the last poll.
    size_t TemperatureReads() { return pal->commandsNumbered(11).size(); }

    // The order of these members matters: they are built top to bottom, and `image` takes `root`,
    // `state` takes both, and `delegate` takes `pal`.
    Root root;
    PalAppSpace image{&root};
    State state{&root, image};
    ItemList items{nullptr, nullptr};
    std::shared_ptr<FakePalDevice> pal = std::make_shared<FakePalDevice>(0x8200, 64);
    Pal2::DeviceDelegate delegate{pal};
};

std::string line(uint32_t id, uint32_t value)
{
    return "<item id=\"" + std::to_string(id) + "\" value=\"" + std::to_string(value) + "\"/>";
}

} // namespace

TEST_F(StateTest, PowerModeOnlyDescribesOneItemAndNeverReadsTemperature)
{
    // The mode sits in bits 2 and 3 of byte 8, so the byte `1 << 2` = 4 reads as (4 >> 2) & 3 = 1.
    Read(R"(<state><power-mode offset-bytes="8" offset-bits="2" bits="2"/></state>)");
    std::ostringstream description;
    state.Write(description, true);
    EXPECT_EQ(description.str(), "<state><power-mode id=\"2\"/></state>");
    EXPECT_EQ(items.size(), 6u);

    EXPECT_EQ(Poll(), "");
    pal->appSpace[8] = 1 << 2;
    EXPECT_EQ(Poll(), line(2, 1));
    EXPECT_EQ(Poll(), line(2, 1)); // the mark stays: repeated until cleared
    // Six seconds back is past the five second limit, so time cannot be what holds the read back:
    // there is none because no temperature element was described.
    state.SetLastTemperaturePoll(std::chrono::steady_clock::now() - std::chrono::seconds(6));
    Poll();
    EXPECT_EQ(TemperatureReads(), 0u);
}

TEST_F(StateTest, PowerModeChangesAreTracedByName)
{
    Read(R"(<state><power-mode offset-bytes="8" bits="2"/></state>)");
    const uint32_t mask = TraceMask.exchange(TracePower);
    const int mode = LoggingMode.exchange(LoggingConsole);
    testing::internal::CaptureStdout();
    pal->appSpace[8] = 2;
    Poll();
    // Without this the mark from the first change would still be set when the second change is
    // polled.
    state.PowerMode().ClearDirty();
    pal->appSpace[8] = 3;
    Poll();
    const std::string trace = testing::internal::GetCapturedStdout();
    // Both settings are shared by the whole test program, so they are put back before the checks,
    // whatever those find.
    TraceMask = mask;
    LoggingMode = mode;
    EXPECT_EQ(countOf(trace, "UFH: USB"), 1u) << trace;
    EXPECT_EQ(countOf(trace, "UFH:"), 1u) << trace;
}

TEST_F(StateTest, TemperatureIsReadAtMostEveryFiveSeconds)
{
    // The value takes bytes 4 and 5, low byte first, so 0x2A in byte 4 reads as 42. The fan flag
    // is the top bit of byte 6, which 0x80 sets.
    Read(R"(<state appspace-size="16"><temperature-supported offset-bytes="0" bits="1"/>
            <temperature-value offset-bytes="4" bits="16"/><fan-high-speed offset-bytes="6" offset-bits="7" bits="1"/></state>)");
    pal->temperatureSpace[0] = 1;
    pal->temperatureSpace[4] = 0x2A;
    pal->temperatureSpace[6] = 0x80;
    state.PollTemperature(delegate); // just built: too early
    EXPECT_EQ(TemperatureReads(), 0u);

    state.SetLastTemperaturePoll(std::chrono::steady_clock::now() - std::chrono::seconds(6));
    state.PollTemperature(delegate);
    EXPECT_EQ(TemperatureReads(), 3u);
    EXPECT_TRUE(root.IsDirty());
    std::ostringstream values;
    state.WriteValues(values);
    EXPECT_EQ(values.str(), line(3, 1) + line(4, 42) + line(5, 1));

    // Three seconds is inside the limit, so no command goes out and the total stays at 3.
    state.SetLastTemperaturePoll(std::chrono::steady_clock::now() - std::chrono::seconds(3));
    state.PollTemperature(delegate);
    EXPECT_EQ(TemperatureReads(), 3u);
}

TEST_F(StateTest, FailedTemperatureReadKeepsTheValues)
{
    Read(R"(<state appspace-size="16"><temperature-value offset-bytes="4" bits="8"/></state>)");
    pal->temperatureSpace[4] = 30;
    state.SetLastTemperaturePoll(std::chrono::steady_clock::now() - std::chrono::seconds(6));
    state.PollTemperature(delegate);
    EXPECT_EQ(state.TemperatureValue().Value(), 30u);

    pal->temperatureSpace[4] = 99;
    pal->failCommand = [](uint16_t command) { return command == 11; };
    ErrorCapture capture;
    // Moved back again so that the poll gets as far as the failing read instead of stopping at the
    // time limit.
    state.SetLastTemperaturePoll(std::chrono::steady_clock::now() - std::chrono::seconds(6));
    state.PollTemperature(delegate);
    EXPECT_NE(capture.Take().find("Error refreshing temperature AppSpace data: "), std::string::npos);
    EXPECT_EQ(state.TemperatureValue().Value(), 30u);
}
