// Monitoring end to end: the real server over the emulator daemon, seen by
// scripted clients. The front panel's knob and switches (turned through the
// emulator's control tool) reach every subscriber, with the levels of the
// outputs under hardware control where the family's strategy says so;
// client sets reach the device's fields; monitor presets and monitor pairs
// put exactly their outputs under hardware control and are kept in App
// Storage; named device presets route the outputs.

#include <map>
#include <memory>
#include <regex>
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

constexpr const char* kQuindel = kQuindelQB.name;
constexpr const char* kMoravel = kMoravelMD3.name;
constexpr uint32_t kMonitorWord = 0x0400 + 6412; // App Storage at 0x0400 in both models

class MonitoringFlow : public EmulatorServerTest
{
protected:
    void Start(const char* model)
    {
        StartEmulator({model});
        m_port = startListening();
    }

    // The id of the first item `name` after `anchor` in a description.
    static std::string idAfter(const std::string& text, const std::string& anchor, const std::string& name)
    {
        const size_t at = text.find(anchor);
        return at == std::string::npos ? std::string() : matchFirst(text, "<" + name + " id=\"(\\d+)\"", at);
    }
    static std::string output(const std::string& text, const std::string& name, const std::string& item)
    {
        return idAfter(text, "<analogue name=\"" + name + "\"", item);
    }

    // Application-space bytes of the emulated device, as hex.
    std::string bytes(const char* model, uint32_t offset, uint32_t length)
    {
        const std::string answer = emuctl({"appspace", model, std::to_string(offset), std::to_string(length)});
        return answer.substr(0, answer.find('\n'));
    }
    bool deviceHolds(const char* model, uint32_t offset, const std::string& hex)
    {
        return testsupport::waitUntil([&] { return bytes(model, offset, uint32_t(hex.size() / 2)) == hex; },
                                      std::chrono::seconds(10));
    }

    // Starts the model, connects two clients and subscribes both; answers
    // the device description.
    std::string OpenWithTwoClients(const char* model)
    {
        Start(model);
        m_first = std::make_unique<SubscribedClient>(m_port, "e2e-first");
        m_second = std::make_unique<SubscribedClient>(m_port, "e2e-second");
        const std::string arrival = m_first->Arrival();
        EXPECT_FALSE(m_second->Arrival().empty());
        const std::string devid = matchFirst(arrival, "<device id=\"(\\d+)\"");
        EXPECT_FALSE(devid.empty()) << arrival;
        m_first->Subscribe(devid);
        m_second->Subscribe(devid);
        return arrival;
    }
    // The ids of an item of the named analogue outputs.
    static std::vector<std::string> outputItems(const std::string& arrival, const std::vector<std::string>& names,
                                                const std::string& item)
    {
        std::vector<std::string> ids;
        for (const auto& name : names)
        {
            ids.push_back(output(arrival, name, item));
            EXPECT_FALSE(ids.back().empty()) << name << " " << item;
        }
        return ids;
    }

    std::uint16_t m_port = 0;
    std::unique_ptr<SubscribedClient> m_first;
    std::unique_ptr<SubscribedClient> m_second;
};

TEST_F(MonitoringFlow, QuindelEncodersDriveControlledOutputsAndPairsJoinTheMainGroup)
{
    const std::string arrival = OpenWithTwoClients(kQuindel);
    SubscribedClient& first = *m_first;
    SubscribedClient& second = *m_second;
    const size_t monitoring = arrival.find("<monitoring>");
    ASSERT_NE(monitoring, std::string::npos) << arrival;
    const std::string gain0 = matchFirst(arrival, "<gain id=\"(\\d+)\"", monitoring);
    const std::string dim0 = matchFirst(arrival, "<dim id=\"(\\d+)\"", monitoring);
    const std::string mute0 = matchFirst(arrival, "<mute id=\"(\\d+)\"", monitoring);
    const std::string talkback = matchFirst(arrival, "<talkback id=\"(\\d+)\"", monitoring);
    const std::string pair0 = matchFirst(arrival, "<monitor-group-pair><selected id=\"(\\d+)\"", monitoring);
    ASSERT_FALSE(gain0.empty() || dim0.empty() || mute0.empty() || talkback.empty() || pair0.empty()) << arrival;
    const std::vector<std::string> outputs = {"Monitor L",      "Monitor R",      "Headphones 1 L", "Headphones 1 R",
                                              "Headphones 2 L", "Headphones 2 R", "Line 3",         "Line 4",
                                              "Line 5",         "Line 6"};
    const std::vector<std::string> control = outputItems(arrival, outputs, "hardware-control");
    const std::vector<std::string> level = outputItems(arrival, outputs, "gain");
    // A fresh unit: no pair selected, the first six outputs follow the three
    // encoders, which leave the factory at -20 dB.
    for (SubscribedClient* client : {&first, &second})
    {
        ASSERT_TRUE(client->Sees(gain0, "-20"));
        EXPECT_EQ(client->Value(control[0]), "true");
        EXPECT_EQ(client->Value(control[5]), "true");
        EXPECT_EQ(client->Value(control[6]), "");
    }

    // The main encoder turned to -30 dB: every subscriber sees the knob and
    // the level of the outputs it drives (the monitor pair; the headphones
    // have knobs of their own); the device's output attenuations follow.
    EXPECT_EQ(emuctl({"knob", kQuindel, "0", "-30"}), "30\nok\n");
    for (SubscribedClient* client : {&first, &second})
    {
        EXPECT_TRUE(client->Sees(gain0, "-30"));
        EXPECT_TRUE(client->Sees(level[0], "-30"));
        EXPECT_TRUE(client->Sees(level[1], "-30"));
        EXPECT_NE(client->Value(level[4]), "-30");
    }
    EXPECT_TRUE(deviceHolds(kQuindel, 0x00C0, "1e1e"));
    EXPECT_EQ(bytes(kQuindel, 0x0140, 1), "1e");

    // A client's level reaches the encoder's field in the family's form;
    // clients are told the level the field holds, and the outputs the
    // encoder drives take it, as when it turns.
    first.Set(gain0, "-6.5");
    EXPECT_TRUE(second.Sees(gain0, "-7"));
    EXPECT_TRUE(second.Sees(level[0], "-7"));
    EXPECT_TRUE(second.Sees(level[1], "-7"));
    EXPECT_TRUE(deviceHolds(kQuindel, 0x0140, "07"));
    EXPECT_TRUE(deviceHolds(kQuindel, 0x00C0, "0707"));
    first.Set(gain0, "3");
    EXPECT_TRUE(second.Sees(gain0, "0"));
    EXPECT_TRUE(second.Sees(level[0], "0"));
    EXPECT_TRUE(deviceHolds(kQuindel, 0x0140, "00"));

    // Dim and mute both ways.
    EXPECT_EQ(emuctl({"press", kQuindel, "0", "dim"}), "1\nok\n");
    EXPECT_TRUE(first.Sees(dim0, "true"));
    EXPECT_TRUE(second.Sees(dim0, "true"));
    second.Set(mute0, "true");
    EXPECT_TRUE(first.Sees(mute0, "true"));
    EXPECT_TRUE(deviceHolds(kQuindel, 0x0144, "03"));
    EXPECT_EQ(emuctl({"press", kQuindel, "0", "mute"}), "0\nok\n");
    EXPECT_TRUE(second.Sees(mute0, "false"));

    // Talkback both ways.
    emuctl({"press", kQuindel, "0", "talkback"});
    EXPECT_TRUE(first.Sees(talkback, "true"));
    first.Set(talkback, "false");
    EXPECT_TRUE(second.Sees(talkback, "false"));
    EXPECT_TRUE(deviceHolds(kQuindel, 0x0148, "00"));

    // Monitor pair 0, made by line 3, stands for outputs 6 and 7: line 3-4
    // itself joins the main encoder, line 5-6 stays out. The selection is
    // kept in App Storage.
    first.Set(pair0, "true");
    EXPECT_TRUE(second.Sees(pair0, "true"));
    EXPECT_TRUE(second.Sees(control[6], "true"));
    EXPECT_TRUE(second.Sees(control[7], "true"));
    EXPECT_NE(second.Value(control[8]), "true");
    EXPECT_TRUE(deviceHolds(kQuindel, kMonitorWord, "0100"));
    first.Set(pair0, "false");
    EXPECT_TRUE(second.Sees(control[6], "false"));
    EXPECT_TRUE(deviceHolds(kQuindel, kMonitorWord, "0000"));
}

TEST_F(MonitoringFlow, MoravelPresetsAltSpeakersAndSixteenBitKnob)
{
    const std::string arrival = OpenWithTwoClients(kMoravel);
    SubscribedClient& first = *m_first;
    SubscribedClient& second = *m_second;
    const size_t monitoring = arrival.find("<monitoring>");
    ASSERT_NE(monitoring, std::string::npos) << arrival;
    const std::string gain = matchFirst(arrival, "<gain id=\"(\\d+)\"", monitoring);
    const std::string altEnable = matchFirst(arrival, "<alt-enable id=\"(\\d+)\"", monitoring);
    const std::string alt = matchFirst(arrival, "<alt id=\"(\\d+)\"", monitoring);
    const std::string preset = matchFirst(arrival, "<preset id=\"(\\d+)\"><enum value=\"Monitor\"/>", monitoring);
    ASSERT_FALSE(gain.empty() || altEnable.empty() || alt.empty() || preset.empty()) << arrival;
    const std::vector<std::string> outputs = {"Monitor L", "Monitor R",    "Line 3",
                                              "Line 4",    "Headphones L", "Headphones R"};
    const std::vector<std::string> control = outputItems(arrival, outputs, "hardware-control");
    const std::vector<std::string> level = outputItems(arrival, outputs, "gain");
    const std::string line3Available = output(arrival, "Line 3", "available");
    // A fresh unit keeps monitor preset 2: the monitor and line pairs.
    ASSERT_TRUE(first.Sees(preset, "Monitor and Line"));
    ASSERT_TRUE(first.Sees(gain, "-20"));
    const std::string expectedAtMount[] = {"true", "true", "true", "true", "", ""};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(first.Value(control[i]), expectedAtMount[i]) << outputs[i];
    EXPECT_TRUE(deviceHolds(kMoravel, kMonitorWord, "0200"));

    // The knob as a signed 16-bit level. The outputs under it (the monitor
    // and line pairs) play its level: their level fields take it, the
    // headphones keep theirs.
    const std::string outputLevels = bytes(kMoravel, 0x0080, 6);
    EXPECT_EQ(emuctl({"knob", kMoravel, "0", "-30"}), "65506\nok\n");
    EXPECT_TRUE(first.Sees(gain, "-30"));
    EXPECT_TRUE(second.Sees(gain, "-30"));
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_TRUE(first.Sees(level[i], "-30")) << outputs[i];
        EXPECT_TRUE(second.Sees(level[i], "-30")) << outputs[i];
    }
    EXPECT_TRUE(deviceHolds(kMoravel, 0x0080, "1e1e1e1e" + outputLevels.substr(8)));
    // A client's level beyond the knob's -112..+6 dB is told as the knob
    // holds it.
    second.Set(gain, "10");
    EXPECT_TRUE(first.Sees(gain, "6"));
    EXPECT_TRUE(deviceHolds(kMoravel, 0x00C0, "0600"));
    second.Set(gain, "-120");
    EXPECT_TRUE(first.Sees(gain, "-112"));
    EXPECT_TRUE(deviceHolds(kMoravel, 0x00C0, "90ff"));

    // A monitor preset: exactly its outputs, and its number in App Storage.
    first.Set(preset, "Monitor and Headphones");
    const std::string expectedPreset[] = {"true", "true", "false", "false", "true", "true"};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_TRUE(second.Sees(control[i], expectedPreset[i])) << outputs[i];
    EXPECT_TRUE(deviceHolds(kMoravel, kMonitorWord, "0300"));

    // Alternative speakers from the front panel: the main pair alone follows
    // the knob and line 3 is reported unavailable.
    EXPECT_EQ(emuctl({"press", kMoravel, "0", "alt-enable"}), "1\nok\n");
    EXPECT_TRUE(second.Sees(altEnable, "true"));
    EXPECT_TRUE(second.Sees(control[4], "false"));
    EXPECT_TRUE(second.Sees(line3Available, "false"));
    emuctl({"press", kMoravel, "0", "alt"});
    EXPECT_TRUE(first.Sees(alt, "true"));

    // A client turns them off: alt goes too, and the preset comes back.
    first.Set(altEnable, "false");
    EXPECT_TRUE(second.Sees(altEnable, "false"));
    EXPECT_TRUE(second.Sees(alt, "false"));
    EXPECT_TRUE(deviceHolds(kMoravel, 0x00C2, "00"));
    EXPECT_TRUE(second.Sees(line3Available, "true"));
    // ...on the next refresh from the device.
    emuctl({"press", kMoravel, "0", "dim"});
    EXPECT_TRUE(second.Sees(control[4], "true"));
    EXPECT_EQ(second.Value(control[2]), "false");

    // And on again from a client.
    second.Set(altEnable, "true");
    EXPECT_TRUE(first.Sees(altEnable, "true"));
    EXPECT_TRUE(deviceHolds(kMoravel, 0x00C2, "05"));
}

// Named device presets route the output pairs as the preset tables say:
// each case names the source of every left output, in order ("" none).
struct PresetCase
{
    const char* preset;
    std::vector<std::string> sources;
};

class NamedPresetFlow : public MonitoringFlow
{
protected:
    void Run(const char* model, const std::vector<PresetCase>& cases)
    {
        Start(model);
        SubscribedClient client(m_port, "e2e-presets");
        const std::string arrival = client.Arrival();
        ASSERT_FALSE(arrival.empty());
        const std::string devid = matchFirst(arrival, "<device id=\"(\\d+)\"");
        const std::string presetId = matchFirst(arrival, "<preset id=\"(\\d+)\"><enum value=\"Direct Routing\"/>");
        ASSERT_FALSE(presetId.empty()) << arrival;
        // The source items of the outputs, in description order.
        const size_t outputsAt = arrival.find("<outputs>");
        const std::string section = arrival.substr(outputsAt, arrival.find("</outputs>") - outputsAt);
        static const std::regex kSourceItem("<source id=\"(\\d+)\"/>");
        std::vector<std::string> sourceIds;
        for (auto it = std::sregex_iterator(section.begin(), section.end(), kSourceItem); it != std::sregex_iterator();
             ++it)
            sourceIds.push_back((*it)[1].str());
        client.Subscribe(devid);

        for (const auto& c : cases)
        {
            ASSERT_EQ(sourceIds.size(), 2 * c.sources.size()) << model;
            client.Set(presetId, c.preset);
            // The routed pairs first: their echo carries the whole pass.
            for (size_t pair = 0; pair < c.sources.size(); ++pair)
            {
                if (c.sources[pair].empty())
                    continue;
                const std::string expected =
                    matchFirst(arrival, "<(?:playback|analogue) id=\"(\\d+)\"[^>]* name=\"" + c.sources[pair] + "\"");
                ASSERT_FALSE(expected.empty()) << c.sources[pair];
                EXPECT_TRUE(client.Sees(sourceIds[2 * pair], expected))
                    << model << " " << c.preset << ": left output " << pair << " should play " << c.sources[pair]
                    << ", has " << client.Value(sourceIds[2 * pair]);
            }
            for (size_t pair = 0; pair < c.sources.size(); ++pair)
            {
                if (c.sources[pair].empty())
                {
                    EXPECT_TRUE(client.Value(sourceIds[2 * pair]) == "0" || client.Value(sourceIds[2 * pair]).empty())
                        << model << " " << c.preset << ": left output " << pair << " has "
                        << client.Value(sourceIds[2 * pair]);
                }
            }
        }
    }
};

TEST_F(NamedPresetFlow, QuindelDirectRoutingThenSystemPlayback)
{
    Run(kQuindel, {{"Direct Routing",
                    {"Playback 1", "Playback 3", "Playback 5", "Playback 7", "Playback 9", "Playback 11", "Playback 13",
                     "Playback 15", "Playback 17", "Playback 19", "Playback 1"}},
                   {"System Playback", std::vector<std::string>(11, "Playback 1")}});
}

TEST_F(NamedPresetFlow, MoravelDirectRoutingThenStandalonePreamp)
{
    Run(kMoravel,
        {{"Direct Routing",
          {"Playback 1", "Playback 3", "Playback 5", "Playback 7", "Playback 9", "Playback 11", "Playback 13",
           "Playback 15", "Playback 1", "Playback 1"}},
         {"Standalone Preamp", {"", "Analogue 1", "Analogue 3", "", "Analogue 1", "Analogue 3", "", "", "", ""}}});
}

} // namespace
} // namespace servertest
