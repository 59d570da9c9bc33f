// Device settings end to end: the real server over the emulator daemon, seen
// by a scripted client. Each settings item reaches its field of the emulated
// device and is echoed; the high sample-rate band takes talkback away and
// returns the S/PDIF mode to its default; the meter source writes the
// hardware meter selections of every band; the temperature image is read at
// most every 5 s while the client is connected; a snapshot restores the
// settings it saved.

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/SubscribedClient.h"

namespace servertest {
using namespace testsupport;
namespace {

constexpr const char* kModel = kQuindelQB.name;

// Settings fields of the Quindel QB description.
constexpr uint32_t kSpdifInput = 0x0180;
constexpr uint32_t kMeterSource = 0x0182;
constexpr uint32_t kHostMode = 0x0183;
constexpr uint32_t kFlags = 0x0184;      // standalone bit 0, phantom persistence bit 1
constexpr uint32_t kDelayFlags = 0x0188; // supported, analogue/S-PDIF enabled, Pro Tools enabled
constexpr uint32_t kAnalogueDelay = 0x018A;
constexpr uint32_t kProtoolsDelay = 0x018C;
constexpr uint32_t kTalkbackEnable = 0x0190;
constexpr uint32_t kSourceAttenuation = 0x0191;
constexpr uint32_t kMixAttenuation = 0x0194;
constexpr uint32_t kMetersLow = 0x01C0;
constexpr uint32_t kMetersMedium = 0x0200;
constexpr uint32_t kMetersHigh = 0x0240;
// Router word "Analogue 3" (0x102) into the talkback mixer input (0x612).
constexpr const char* kTalkbackRoute = "0x102612\n";

class SettingsFlow : public EmulatorServerTest
{
protected:
    void SetUp() override
    {
        StartEmulator({kModel});
        m_client = std::make_unique<SubscribedClient>(startListening(), "e2e-settings");
        ASSERT_TRUE(m_client->Connect()) << m_server->output() << m_server->errors();
    }

    // The id of item `name` inside the "settings" element (or after `anchor`).
    std::string id(const std::string& name, const std::string& anchor = "<settings>") const
    {
        return m_client->IdAfter(anchor, name);
    }
    void Set(const std::string& name, const std::string& value, const std::string& anchor = "<settings>")
    {
        m_client->Set(id(name, anchor), value);
    }
    // Reads messages until the item holds the value (it may already).
    bool Sees(const std::string& name, const std::string& value, const std::string& anchor = "<settings>")
    {
        return m_client->Sees(id(name, anchor), value);
    }
    std::string Value(const std::string& itemId) const { return m_client->Value(itemId); }
    const std::string& arrival() const { return m_client->arrival(); }

    // Application-space bytes of the emulated device, as lower-case hex.
    std::string bytes(uint32_t offset, uint32_t length)
    {
        std::string answer = emuctl({"appspace", kModel, std::to_string(offset), std::to_string(length)});
        answer = answer.substr(0, answer.find('\n'));
        std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
        return answer;
    }
    bool deviceHolds(uint32_t offset, const std::string& hex)
    {
        return waitUntil([&] { return bytes(offset, uint32_t(hex.size() / 2)) == hex; }, std::chrono::seconds(10));
    }
    // A set that must reach the field and come back as the echo.
    void SetAndCheck(const std::string& name, const std::string& value, uint32_t offset, const std::string& hex)
    {
        SCOPED_TRACE(name + " = " + value);
        Set(name, value);
        EXPECT_TRUE(Sees(name, value));
        EXPECT_TRUE(deviceHolds(offset, hex)) << bytes(offset, uint32_t(hex.size() / 2));
    }
    size_t logCount(const std::string& log, const std::string& part)
    {
        size_t count = 0;
        for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1))
            ++count;
        return count;
    }

    std::unique_ptr<SubscribedClient> m_client;
};

TEST_F(SettingsFlow, EachSettingReachesItsFieldAndIsEchoed)
{
    // Written once after mounting: standalone, talkback enable, the
    // description's mix attenuation (-20) as its 32-bit pattern.
    EXPECT_TRUE(deviceHolds(kFlags, "01"));
    EXPECT_TRUE(deviceHolds(kTalkbackEnable, "01"));
    EXPECT_TRUE(deviceHolds(kMixAttenuation, "ecffffff"));
    // The device's profile says it supports delay compensation.
    EXPECT_EQ(Value(id("supported")), "true");
    EXPECT_EQ(Value(id("talkback-available")), "true");

    SetAndCheck("mode", "Optical", kSpdifInput, "0101");
    SetAndCheck("host-mode", "Pro Tools", kHostMode, "01");
    SetAndCheck("phantom-persistence", "true", kFlags, "03");
    SetAndCheck("analogue-spdif-enabled", "true", kDelayFlags, "03");
    SetAndCheck("protools-enabled", "true", kDelayFlags, "07");
    SetAndCheck("analogue-spdif-value", "480", kAnalogueDelay, "e001");
    SetAndCheck("protools-value", "1024", kProtoolsDelay, "0004");
    SetAndCheck("source-attenuation", "12", kSourceAttenuation, "0c");

    // The talkback source feeds the talkback mixer input (pin 0x612).
    Set("talkback-input-source", "Analogue 3");
    EXPECT_TRUE(Sees("talkback-input-source", "Analogue 3"));
    EXPECT_TRUE(waitUntil(
        [&] {
            return emuctl({"routes", kModel, "0"}).find(kTalkbackRoute) != std::string::npos;
        },
        std::chrono::seconds(10)))
        << emuctl({"routes", kModel, "0"});

    // A delay the 16-bit field cannot hold is refused: no echo, no write.
    // The next set's echo shows the refused one was passed over.
    Set("protools-value", "70000");
    Set("source-attenuation", "13");
    bool refusedEchoed = false;
    ASSERT_TRUE(m_client->protocol().receiveMatching(
        [&](const std::string& message) {
            refusedEchoed |= message.find("value=\"70000\"") != std::string::npos;
            m_client->Take(message);
            return Value(id("source-attenuation")) == "13";
        },
        20s));
    EXPECT_FALSE(refusedEchoed);
    EXPECT_EQ(bytes(kProtoolsDelay, 2), "0004");
}

TEST_F(SettingsFlow, MeterSourceWritesEveryBandsSelection)
{
    // Mounted with the factory's "Analogue": its selections are in place.
    // The router fills its tables with the record outputs, then the outputs,
    // then the mixer inputs: "Analogue" names the analogue inputs' record
    // outputs, "Playback" the analogue outputs, "Mixes" mixer inputs.
    EXPECT_TRUE(deviceHolds(kMetersLow, "0001020304050607"));
    SetAndCheck("meter-source", "Playback", kMeterSource, "01");
    EXPECT_TRUE(deviceHolds(kMetersLow, "12131415161718191a1b"));
    EXPECT_TRUE(deviceHolds(kMetersMedium, "0e0f1011121314151617"));
    EXPECT_TRUE(deviceHolds(kMetersHigh, "0a0b0c0d0e0f10111213"));
    // "Mixes" has no high-band row: that band keeps what it had.
    SetAndCheck("meter-source", "Mixes", kMeterSource, "02");
    EXPECT_TRUE(deviceHolds(kMetersLow, "28292a2b"));
    EXPECT_TRUE(deviceHolds(kMetersMedium, "20212223"));
    EXPECT_EQ(bytes(kMetersHigh, 4), "0a0b0c0d");
}

TEST_F(SettingsFlow, HighBandTakesTalkbackAwayAndResetsTheSpdifMode)
{
    SetAndCheck("mode", "Optical", kSpdifInput, "01");
    Set("sample-rate", "192000", "<clocking");
    EXPECT_TRUE(Sees("talkback-available", "false"));
    EXPECT_TRUE(Sees("mode", "RCA"));
    EXPECT_TRUE(deviceHolds(kSpdifInput, "0000"));

    Set("sample-rate", "48000", "<clocking");
    EXPECT_TRUE(Sees("talkback-available", "true"));
    EXPECT_EQ(Value(id("mode")), "RCA");
}

TEST_F(SettingsFlow, TemperatureIsReadAtMostEveryFiveSeconds)
{
    const std::string temperature = id("temperature-value", "<state>");
    ASSERT_FALSE(temperature.empty()) << arrival();
    // The sensor now reads 55; the next read (within 5 s) reports it.
    emuctl({"temperature", kModel, "4", "3700"});
    EXPECT_TRUE(Sees("temperature-value", "55", "<state>"));

    // One temperature read is a run of commands 2048/11 (one per field).
    // Between two such reads the poll runs many times (a meter read, 1/1,
    // every 40 ms) without reading the temperature again.
    emuctl({"log", "clear"});
    const auto readsIn = [](const std::string& log) {
        std::vector<std::string> lines;
        std::istringstream stream(log);
        for (std::string line; std::getline(stream, line);)
            lines.push_back(line);
        // Meter reads between the end of each temperature read and the next.
        std::vector<size_t> meterReadsBetween;
        bool inRead = false;
        size_t meters = 0;
        bool seenRead = false;
        for (const auto& line : lines)
        {
            const bool temperature = line.find(" 2048/11 ") != std::string::npos;
            if (temperature && !inRead)
            {
                if (seenRead)
                    meterReadsBetween.push_back(meters);
                seenRead = true;
                meters = 0;
            }
            else if (!temperature && line.find(" 1/1 ") != std::string::npos)
                ++meters;
            inRead = temperature;
        }
        return meterReadsBetween;
    };
    std::vector<size_t> between;
    ASSERT_TRUE(waitUntil([&] { return !(between = readsIn(emuctl({"log"}))).empty(); }, std::chrono::seconds(20)));
    EXPECT_GE(between.front(), 50u);
}

TEST_F(SettingsFlow, SnapshotRestoresTheSettings)
{
    SetAndCheck("mode", "Optical", kSpdifInput, "01");
    SetAndCheck("meter-source", "Mixes", kMeterSource, "02");
    SetAndCheck("phantom-persistence", "true", kFlags, "03");
    SetAndCheck("source-attenuation", "9", kSourceAttenuation, "09");

    // Saving: the snapshot item carries the text once.
    const std::string snapshotId = matchFirst(arrival(), "<snapshot id=\"(\\d+)\"");
    const std::string snapshot = m_client->SaveSnapshot();
    ASSERT_FALSE(snapshot.empty());

    SetAndCheck("mode", "RCA", kSpdifInput, "00");
    SetAndCheck("meter-source", "Analogue", kMeterSource, "00");
    SetAndCheck("phantom-persistence", "false", kFlags, "01");
    SetAndCheck("source-attenuation", "0", kSourceAttenuation, "00");

    m_client->Set(snapshotId, snapshot);
    EXPECT_TRUE(Sees("mode", "Optical"));
    EXPECT_TRUE(Sees("meter-source", "Mixes"));
    EXPECT_TRUE(Sees("phantom-persistence", "true"));
    EXPECT_TRUE(Sees("source-attenuation", "9"));
    EXPECT_TRUE(deviceHolds(kSpdifInput, "01"));
    EXPECT_TRUE(deviceHolds(kMeterSource, "02"));
    EXPECT_TRUE(deviceHolds(kFlags, "03"));
    EXPECT_TRUE(deviceHolds(kSourceAttenuation, "09"));
}

} // namespace
} // namespace servertest
