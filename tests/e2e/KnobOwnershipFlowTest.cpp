// What the front-panel knob owns, end to end: the real server over the
// emulator daemon, two subscribed clients, a client connecting afterwards,
// the unit's fields and a restart of the server must all tell the same. An
// output under a knob plays the knob's level on every family; a client's or
// a snapshot's other level for it is refused, as is a hardware control that
// the monitor preset does not give; a client's knob level is held within
// the knob's range. Also a mode and a gain in one message, and a talkback
// source that names no input.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/SubscribedClient.h"

namespace servertest {
using namespace testsupport;
namespace {

class KnobOwnershipFlow : public EmulatorServerTest
{
protected:
    void Open(const char* model)
    {
        m_model = model;
        StartEmulator({model});
        m_port = startListening();
        ASSERT_TRUE(Connect()) << m_server->errors();
        m_arrival = m_clients[0]->arrival();
        m_barrier = matchFirst(m_arrival, "<device id=\"\\d+\"[^>]*>\\s*<nickname id=\"(\\d+)\"");
        ASSERT_FALSE(m_barrier.empty()) << m_arrival;
    }
    bool Connect()
    {
        for (size_t client = 0; client < 2; ++client)
        {
            m_clients[client] = std::make_unique<SubscribedClient>(m_port, client == 0 ? "knob-a" : "knob-b");
            if (!m_clients[client]->Connect())
                return false;
        }
        return true;
    }
    // The server stops and starts again over the same unit; the clients
    // connect again.
    void Restart()
    {
        for (auto& client : m_clients)
            client.reset();
        ASSERT_EQ(stop(*m_server), 0);
        m_server.reset();
        m_port = startListening();
        ASSERT_TRUE(Connect());
    }
    // Every set sent before, by either client, was applied and answered:
    // each client's later set of the device's nickname was heard (client 1's
    // follows client 0's, so both clients hear it last).
    void Settle()
    {
        const std::string pass = std::to_string(++m_passes);
        m_clients[0]->Set(m_barrier, "knob " + pass + " a");
        ASSERT_TRUE(m_clients[0]->Sees(m_barrier, "knob " + pass + " a"));
        m_clients[1]->Set(m_barrier, "knob " + pass + " b");
        ASSERT_TRUE(m_clients[1]->Sees(m_barrier, "knob " + pass + " b"));
        ASSERT_TRUE(m_clients[0]->Sees(m_barrier, "knob " + pass + " b"));
    }
    // Both clients, one connecting now, and after a restart (when asked)
    // tell `value` for the item.
    void ExpectTold(const std::string& id, const std::string& value, const std::string& what)
    {
        ASSERT_NO_FATAL_FAILURE(Settle());
        EXPECT_EQ(m_clients[0]->Value(id), value) << what << ": the first client";
        EXPECT_EQ(m_clients[1]->Value(id), value) << what << ": the second client";
        SubscribedClient newcomer(m_port, "knob-new");
        ASSERT_TRUE(newcomer.Connect());
        EXPECT_EQ(newcomer.Value(id), value) << what << ": a client connecting now";
    }
    std::string OutputItem(const std::string& name, const std::string& item) const
    {
        const size_t at = m_arrival.find("<analogue name=\"" + name + "\"");
        return at == std::string::npos ? std::string() : matchFirst(m_arrival, "<" + item + " id=\"(\\d+)\"", at);
    }
    std::string MonitoringItem(const std::string& item) const
    {
        const size_t at = m_arrival.find("<monitoring>");
        return at == std::string::npos ? std::string() : matchFirst(m_arrival, "<" + item + " id=\"(\\d+)\"", at);
    }
    // Application-space bytes of the unit, as hex.
    std::string Bytes(uint32_t offset, uint32_t length)
    {
        const std::string answer = emuctl({"appspace", m_model, std::to_string(offset), std::to_string(length)});
        return answer.substr(0, answer.find('\n'));
    }
    bool Logged(const std::string& line)
    {
        return waitUntil([&] { return m_server->errors().find(line) != std::string::npos; }, std::chrono::seconds(10));
    }

    const char* m_model = "";
    std::uint16_t m_port = 0;
    std::unique_ptr<SubscribedClient> m_clients[2];
    std::string m_arrival;
    std::string m_barrier;
    int m_passes = 0;
};

// A model whose fresh unit has Monitor L and R under knob 0 (a pot), with
// the knob's and the outputs' fields as the unit holds them.
struct KnobCase
{
    const char* model;
    uint32_t outputGain;            // Monitor L's gain field (Monitor R's follows)
    uint32_t gainBytes;             // its width
    std::string (*word)(int level); // a level in the output field's form, as hex
    uint32_t enables;               // the byte of the pair's hardware enable bits
    const char* beyond;             // a client's knob level beyond the knob's range
    const char* beyondHeld;         // the knob's level it gives
    const char* beyondOut;          // the outputs' level it gives
};

std::string sixteenBitLevel(int level)
{
    char text[8];
    const auto word = uint16_t(int16_t(level));
    std::snprintf(text, sizeof text, "%02x%02x", word & 0xFF, word >> 8);
    return text;
}
std::string attenuation(int level)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02x", unsigned(-level));
    return text;
}

void PrintTo(const KnobCase& c, std::ostream* stream)
{
    *stream << c.model;
}

class KnobOwnership : public KnobOwnershipFlow, public testing::WithParamInterface<KnobCase>
{};

TEST_P(KnobOwnership, AnOutputUnderAKnobPlaysAndReportsTheKnobsLevelOnEveryPath)
{
    const KnobCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Open(c.model));
    SubscribedClient& first = *m_clients[0];
    const std::string knob = MonitoringItem("gain");
    const std::string left = OutputItem("Monitor L", "gain");
    const std::string right = OutputItem("Monitor R", "gain");
    const std::string leftControl = OutputItem("Monitor L", "hardware-control");
    const std::string rightControl = OutputItem("Monitor R", "hardware-control");
    const std::string snapshot = matchFirst(m_arrival, "<snapshot id=\"(\\d+)\"");
    ASSERT_FALSE(knob.empty() || left.empty() || right.empty() || leftControl.empty() || rightControl.empty() ||
                 snapshot.empty())
        << m_arrival;
    const auto holds = [&](uint32_t offset, uint32_t length, const std::string& hex) {
        return waitUntil([&] { return Bytes(offset, length) == hex; }, std::chrono::seconds(10));
    };
    const auto outputsHold = [&](int level) {
        return holds(c.outputGain, c.gainBytes, c.word(level)) &&
               holds(c.outputGain + c.gainBytes, c.gainBytes, c.word(level));
    };
    ExpectTold(leftControl, "true", "a fresh unit");

    // The knob turned on the unit (from the factory's -20 dB): every output
    // under it is told its level.
    emuctl({"knob", c.model, "0", "-25"});
    ASSERT_TRUE(first.Sees(knob, "-25"));
    ExpectTold(left, "-25", "a turn on the unit");
    ExpectTold(right, "-25", "a turn on the unit");
    EXPECT_TRUE(outputsHold(-25)) << Bytes(c.outputGain, 2 * c.gainBytes);

    // A client's level for an output under the knob is refused and answered
    // with the knob's.
    first.Set(left, "-10");
    ExpectTold(left, "-25", "a client's level under the knob");
    ExpectTold(right, "-25", "a client's level under the knob");
    EXPECT_TRUE(outputsHold(-25)) << Bytes(c.outputGain, 2 * c.gainBytes);
    EXPECT_TRUE(Logged("Attempt to change the gain of an output under a front-panel knob (Monitor L)"))
        << m_server->errors();

    // A client turns the knob: the outputs under it take its level.
    m_clients[1]->Set(knob, "-30");
    ExpectTold(knob, "-30", "a client's knob level");
    ExpectTold(left, "-30", "a client's knob level");
    ExpectTold(right, "-30", "a client's knob level");
    EXPECT_TRUE(outputsHold(-30)) << Bytes(c.outputGain, 2 * c.gainBytes);
    const std::string saved = first.SaveSnapshot();
    ASSERT_FALSE(saved.empty());

    // A knob level beyond the knob's range is held within it.
    first.Set(knob, c.beyond);
    ExpectTold(knob, c.beyondHeld, "a knob level beyond its range");
    ExpectTold(left, c.beyondOut, "a knob level beyond its range");

    // Hardware control the monitor preset does not give is refused on
    // either channel of the pair; the pair stays whole on the unit.
    const std::string enables = Bytes(c.enables, 1);
    for (const std::string& control : {leftControl, rightControl})
    {
        first.Set(control, "false");
        ExpectTold(leftControl, "true", "a client's hardware control");
        ExpectTold(rightControl, "true", "a client's hardware control");
    }
    EXPECT_EQ(Bytes(c.enables, 1), enables);
    EXPECT_TRUE(Logged("Attempt to change the hardware control of an output that the monitor preset decides "
                       "(Monitor L)"))
        << m_server->errors();

    // A snapshot saved at -30 dB holds no knob level: the outputs keep the
    // knob's, and its level for them is left out with a line.
    first.Set(snapshot, saved);
    ExpectTold(left, c.beyondOut, "a snapshot");
    ExpectTold(right, c.beyondOut, "a snapshot");
    EXPECT_TRUE(Logged("A snapshot's gain for an output under a front-panel knob was left out (Monitor L)"))
        << m_server->errors();

    // A restart reads back what the clients were told.
    ASSERT_NO_FATAL_FAILURE(Restart());
    ExpectTold(knob, c.beyondHeld, "after a restart");
    ExpectTold(left, c.beyondOut, "after a restart");
    ExpectTold(right, c.beyondOut, "after a restart");
    ExpectTold(leftControl, "true", "after a restart");
    ExpectTold(rightControl, "true", "after a restart");
}

INSTANTIATE_TEST_SUITE_P(
    Families, KnobOwnership,
    testing::Values(KnobCase{"Quindel QA USB", 0x0060, 2, sixteenBitLevel, 0x006A, "-200", "-127", "-127"},
                    KnobCase{"Moravel MD (3rd Gen)", 0x0080, 1, attenuation, 0x008A, "20", "6", "0"}),
    [](const testing::TestParamInfo<KnobCase>& info) { return modelTestName(info.param.model); });

// An encoder has no position of its own: a client's level for an output
// under it turns it, and every output it drives takes the level; the
// outputs of the other knobs stay.
TEST_F(KnobOwnershipFlow, AClientsLevelUnderAnEncoderTurnsItForEveryOutputItDrives)
{
    ASSERT_NO_FATAL_FAILURE(Open(kQuindelQB.name));
    const std::string knob = MonitoringItem("gain");
    const std::string left = OutputItem("Monitor L", "gain");
    const std::string right = OutputItem("Monitor R", "gain");
    const std::string headphones = OutputItem("Headphones 1 L", "gain");
    ASSERT_FALSE(knob.empty() || left.empty() || right.empty() || headphones.empty()) << m_arrival;
    ASSERT_NO_FATAL_FAILURE(Settle());
    const std::string headphonesLevel = m_clients[0]->Value(headphones);
    m_clients[0]->Set(left, "-12.5");
    for (const std::string& id : {knob, left, right})
        ExpectTold(id, "-12", "a client's level under an encoder");
    ExpectTold(headphones, headphonesLevel, "another knob's output");
    EXPECT_TRUE(waitUntil([&] { return Bytes(0x0140, 1) == "0c"; }, std::chrono::seconds(10))) << Bytes(0x0140, 1);
    ASSERT_NO_FATAL_FAILURE(Restart());
    for (const std::string& id : {knob, left, right})
        ExpectTold(id, "-12", "after a restart");
}

// A message that sets a mode and a gain gives the gain to that mode, also
// when it equals the gain the old mode held.
TEST_F(KnobOwnershipFlow, AModeAndAGainInOneMessageGiveTheGainToTheNewMode)
{
    ASSERT_NO_FATAL_FAILURE(Open("Quindel QD"));
    const size_t input = m_arrival.find("name=\"Analogue 1\"");
    const std::string mode = matchFirst(m_arrival, "<mode id=\"(\\d+)\"", input);
    const std::string gain = matchFirst(m_arrival, "<gain id=\"(\\d+)\"", input);
    ASSERT_FALSE(mode.empty() || gain.empty()) << m_arrival;
    SubscribedClient& first = *m_clients[0];
    // Line holds 10, Mic holds 30 and is the mode.
    first.Set({{mode, "Line"}});
    first.Set({{gain, "10"}});
    first.Set({{mode, "Mic"}});
    first.Set({{gain, "30"}});
    ExpectTold(gain, "30", "Mic at 30");
    ASSERT_TRUE(waitUntil([&] { return Bytes(0x0042, 2) == "1e0a"; }, std::chrono::seconds(10))) << Bytes(0x0042, 2);

    first.Set({{mode, "Line"}, {gain, "30"}});
    ExpectTold(mode, "Line", "one message");
    ExpectTold(gain, "30", "one message");
    EXPECT_TRUE(waitUntil([&] { return Bytes(0x0042, 2) == "1e1e"; }, std::chrono::seconds(10))) << Bytes(0x0042, 2);
    // The gain first, then the mode, in one message.
    first.Set({{gain, "10"}});
    ExpectTold(gain, "10", "Line at 10");
    first.Set({{gain, "30"}, {mode, "Mic"}});
    ExpectTold(mode, "Mic", "the gain before the mode");
    ExpectTold(gain, "30", "the gain before the mode");
    ASSERT_NO_FATAL_FAILURE(Restart());
    ExpectTold(mode, "Mic", "after a restart");
    ExpectTold(gain, "30", "after a restart");
}

// A talkback source that names no input the unit can take is refused and
// answered with the source held; a restart reads that one.
TEST_F(KnobOwnershipFlow, ATalkbackSourceThatNamesNoInputIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(Open("Quindel QD"));
    const std::string source = matchFirst(m_arrival, "<talkback-input-source id=\"(\\d+)\"");
    ASSERT_FALSE(source.empty()) << m_arrival;
    ASSERT_NO_FATAL_FAILURE(Settle());
    const std::string held = m_clients[0]->Value(source);
    ASSERT_FALSE(held.empty());
    for (const char* text : {"false", "true", ""})
    {
        m_clients[1]->Set(source, text);
        ExpectTold(source, held, std::string("\"") + text + "\"");
    }
    EXPECT_TRUE(Logged("Talkback input source \"false\" is no input that talkback can take; it stays \"" + held + "\""))
        << m_server->errors();
    // An input that can take it still is taken.
    m_clients[1]->Set(source, "Analogue 2");
    ExpectTold(source, "Analogue 2", "another input");
    ASSERT_NO_FATAL_FAILURE(Restart());
    ExpectTold(source, "Analogue 2", "after a restart");
}

} // namespace
} // namespace servertest
