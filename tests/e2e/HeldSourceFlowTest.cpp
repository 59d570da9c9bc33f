// Sources a sample-rate band has no channel for, through the real server
// over the emulator daemon. An output or a mixer input whose chosen source
// the band lacks plays silence and reports none, but the choice is kept: a
// snapshot saves it as the user's choice, a snapshot that names such a
// source holds it as a change of rate does, and the band that carries it
// plays it again. Mixer inputs follow the rate as outputs do, also over a
// restart, and a mixer preset at 96 kHz leaves out the inputs the band
// lacks. A set the server refuses on an output (a source, or a mute,
// nickname, gain, dim or stereo on a pair's right channel) is answered with
// what the output keeps and writes nothing, and a refused add of a mixer
// input is answered with what the mixer keeps, which it leaves as it was.

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Base64.h"
#include "tests/e2e/DescriptionText.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/SubscribedClient.h"
#include "tests/support/TempDir.h"

namespace servertest {
using namespace testsupport;
namespace {

class HeldSourceFlow : public EmulatorServerTest
{
protected:
    void Open(const std::string& model)
    {
        m_model = model;
        StartEmulator({model});
        Connect();
        m_file = readFile(sourceDir() / "resources" / "Devices" / (model + ".xml"));
        ASSERT_FALSE(m_file.empty());
    }

    // Stops the server and starts it again on the same unit.
    void Restart()
    {
        m_client.reset();
        EXPECT_EQ(stop(*m_server), 0);
        m_server.reset();
        Connect();
    }

    // The routing source id of a device input (its element's id); empty
    // for none.
    std::string InputId(const std::string& name) const
    {
        return Remembered("id of " + name, [&] {
            return matchFirst(m_arrival, "<[a-z-]+ id=\"(\\d+)\"[^>]* name=\"" + name + "\"",
                              m_arrival.find("<inputs>"));
        });
    }
    // The name of the input with that routing id; empty for none or 0.
    std::string InputName(const std::string& id) const
    {
        if (id.empty() || id == "0")
            return {};
        return Remembered("name of " + id, [&] {
            return matchFirst(m_arrival, "<[a-z-]+ id=\"" + id + "\"[^>]* name=\"([^\"]+)\"",
                              m_arrival.find("<inputs>"));
        });
    }
    // An answer read from the arrival, read once per arrival: a pattern run
    // over the whole arrival (every mix's levels) costs a good part of a
    // second under the sanitizers, and the flows ask for the same inputs
    // again and again.
    std::string Remembered(const std::string& key, const std::function<std::string()>& read) const
    {
        if (m_rememberedFor != m_arrival)
        {
            m_remembered.clear();
            m_rememberedFor = m_arrival;
        }
        const auto known = m_remembered.find(key);
        if (known != m_remembered.end())
            return known->second;
        return m_remembered[key] = read();
    }
    // The id of an item of the output of that name, of any kind.
    std::string OutputItem(const std::string& name, const std::string& item) const
    {
        const size_t outputs = m_arrival.find("<outputs>");
        const size_t at = m_arrival.find(" name=\"" + name + "\"", outputs);
        return at == std::string::npos ? std::string() : matchFirst(m_arrival, "<" + item + " id=\"(\\d+)\"", at);
    }
    // The input an output reports, by name; empty for none.
    std::string Reported(const std::string& output) const
    {
        return InputName(m_client->Value(OutputItem(output, "source")));
    }

    // The pin in `band` of the element named `name` in the section of the
    // model's description file that starts with `<sectionName`; 0 for none.
    uint32_t PinOf(const std::string& sectionName, const std::string& name, int band) const
    {
        return descriptionPin(m_file, sectionName, name, band);
    }

    // The source pin the device's router gives a destination pin in a band;
    // 0 for silence or no route.
    uint32_t SourceOf(int band, uint32_t destination)
    {
        return sourceIn(routerWords(emuctl({"routes", m_model, std::to_string(band)})), destination).value_or(0);
    }
    // Whether the router plays output `output` from input `input` in
    // `band` (silence when `input` is empty), waiting for it.
    bool Plays(int band, const std::string& output, const std::string& input)
    {
        const uint32_t destination = PinOf("outputs", output, band);
        const uint32_t source = input.empty() ? 0 : PinOf("inputs", input, band);
        return destination != 0 && waitUntil([&] { return SourceOf(band, destination) == source; });
    }

    // A set of a nickname to a new text, and its echo: whatever the sets
    // before it did has been reported.
    bool PassDone()
    {
        const std::string barrier = OutputItem("Monitor L", "nickname");
        const std::string text = "pass " + std::to_string(++m_passes);
        m_client->Set(barrier, text);
        return m_client->Sees(barrier, text);
    }
    void SetRate(const std::string& hertz)
    {
        const std::string rate = m_client->IdAfter("<clocking", "sample-rate");
        m_client->Set(rate, hertz);
        ASSERT_TRUE(m_client->Sees(rate, hertz));
        ASSERT_TRUE(PassDone());
    }
    void SetSource(const std::string& output, const std::string& input)
    {
        const std::string id = OutputItem(output, "source");
        m_client->Set(id, InputId(input));
        ASSERT_TRUE(m_client->Sees(id, InputId(input))) << output << " <- " << input;
    }
    // Sets item `id` to `value`, which the server refuses: the client is
    // answered with an echo of the item in the pass that follows, and the
    // refusal's error line (when given) is logged.
    void ExpectRefusalAnswered(const std::string& id, const std::string& value, const char* error)
    {
        // What came before has been reported: an echo after this answers the set.
        ASSERT_TRUE(PassDone());
        const size_t echoedBefore = m_client->Echoed().size();
        m_client->Set(id, value);
        ASSERT_TRUE(PassDone());
        EXPECT_NE(std::find(m_client->Echoed().begin() + long(echoedBefore), m_client->Echoed().end(), id),
                  m_client->Echoed().end())
            << "the refused value " << value << " of item " << id << " was not answered";
        if (error != nullptr)
        {
            EXPECT_TRUE(waitUntil([&] { return m_server->errors().find(error) != std::string::npos; }))
                << m_server->errors();
        }
    }
    void LoadSnapshot(const std::string& text)
    {
        m_client->Set(matchFirst(m_arrival, "<snapshot id=\"(\\d+)\""), text);
        ASSERT_TRUE(PassDone());
        EXPECT_EQ(m_server->errors().find("Unable to load snapshot"), std::string::npos) << m_server->errors();
    }

    std::string m_model;
    std::string m_file;
    std::string m_arrival;
    mutable std::string m_rememberedFor;
    mutable std::map<std::string, std::string> m_remembered;
    // Another client of the same server, subscribed to the unit.
    std::unique_ptr<SubscribedClient> Observer()
    {
        auto observer = std::make_unique<SubscribedClient>(m_port, "e2e-observer");
        EXPECT_TRUE(observer->Connect()) << m_server->errors();
        return observer;
    }

    std::unique_ptr<SubscribedClient> m_client;
    std::uint16_t m_port = 0;
    int m_passes = 0;

private:
    void Connect()
    {
        const std::uint16_t port = startListening();
        m_port = port;
        m_client = std::make_unique<SubscribedClient>(port, "e2e-held");
        ASSERT_TRUE(m_client->Connect()) << m_server->output() << m_server->errors();
        m_arrival = m_client->arrival();
    }
};

// ---- Snapshots keep the sources a band holds ----

enum class SnapshotWay
{
    SavedAt96kLoadedAt48k, // the held source is saved as the user's choice
    SavedAt48kLoadedAt96k, // a source the band lacks is held, not refused
    EarlierFormAt48k,      // a file an earlier build saved at 96 kHz (source="")
};

struct SnapshotCase
{
    const char* model;
    const char* left;  // the left output of a stereo pair
    const char* right; // its right channel
    const char* held;  // an input pair's left channel that 96 kHz lacks
    const char* heldRight;
    const char* other; // an input pair that every band carries
    const char* otherRight;
    SnapshotWay way;
};

std::string wayName(SnapshotWay way)
{
    switch (way)
    {
    case SnapshotWay::SavedAt96kLoadedAt48k:
        return "SavedAt96kLoadedAt48k";
    case SnapshotWay::SavedAt48kLoadedAt96k:
        return "SavedAt48kLoadedAt96kAndBack";
    case SnapshotWay::EarlierFormAt48k:
        return "EarlierFormSavedAt96kLoadsAt48k";
    }
    return "Unknown";
}

void PrintTo(const SnapshotCase& c, std::ostream* stream)
{
    *stream << c.model << " " << wayName(c.way);
}

class SnapshotHeldSourceFlow : public HeldSourceFlow, public testing::WithParamInterface<SnapshotCase>
{
protected:
    // The pair plays `input` and its partner in `band`, for clients and on
    // the device (none and silence for an empty name).
    void ExpectPairPlays(int band, const std::string& input, const std::string& partner, const std::string& when)
    {
        const SnapshotCase& c = GetParam();
        EXPECT_EQ(Reported(c.left), input) << c.left << " " << when;
        EXPECT_EQ(Reported(c.right), partner) << c.right << " " << when;
        EXPECT_TRUE(Plays(band, c.left, input)) << c.left << " does not play '" << input << "' on the device " << when;
        EXPECT_TRUE(Plays(band, c.right, partner))
            << c.right << " does not play '" << partner << "' on the device " << when;
    }
};

TEST_P(SnapshotHeldSourceFlow, TheChosenSourceSurvivesTheSnapshot)
{
    const SnapshotCase& c = GetParam();
    Open(c.model);
    ASSERT_FALSE(OutputItem(c.left, "source").empty() || InputId(c.held).empty()) << m_arrival;
    ASSERT_EQ(PinOf("inputs", c.held, 1), 0u) << "96 kHz carries " << c.held;
    SetSource(c.left, c.held);

    switch (c.way)
    {
    case SnapshotWay::SavedAt96kLoadedAt48k:
    {
        ASSERT_NO_FATAL_FAILURE(SetRate("96000"));
        ExpectPairPlays(1, "", "", "held at 96 kHz");
        const std::string snapshot = m_client->SaveSnapshot();
        ASSERT_FALSE(snapshot.empty());
        SetSource(c.left, c.other);
        ASSERT_NO_FATAL_FAILURE(SetRate("48000"));
        ExpectPairPlays(0, c.other, c.otherRight, "before the load");
        ASSERT_NO_FATAL_FAILURE(LoadSnapshot(snapshot));
        ExpectPairPlays(0, c.held, c.heldRight, "after a load at 48 kHz");
        break;
    }
    case SnapshotWay::SavedAt48kLoadedAt96k:
    {
        const std::string snapshot = m_client->SaveSnapshot();
        ASSERT_FALSE(snapshot.empty());
        SetSource(c.left, c.other);
        ASSERT_NO_FATAL_FAILURE(SetRate("96000"));
        ExpectPairPlays(1, c.other, c.otherRight, "before the load");
        ASSERT_NO_FATAL_FAILURE(LoadSnapshot(snapshot));
        ExpectPairPlays(1, "", "", "after a load at 96 kHz");
        ASSERT_NO_FATAL_FAILURE(SetRate("48000"));
        ExpectPairPlays(0, c.held, c.heldRight, "back at 48 kHz");
        break;
    }
    case SnapshotWay::EarlierFormAt48k:
    {
        // Earlier builds wrote an output whose source was held as
        // source="": such a file still loads, whole, and the output takes
        // what it says.
        const std::string nickname = OutputItem(c.left, "nickname");
        m_client->Set(nickname, "Held");
        ASSERT_TRUE(m_client->Sees(nickname, "Held"));
        ASSERT_NO_FATAL_FAILURE(SetRate("96000"));
        std::string document = Base64Decode(m_client->SaveSnapshot());
        const std::regex held("source=\"[^\"]*\" nickname=\"Held\"");
        ASSERT_TRUE(std::regex_search(document, held)) << document;
        document = std::regex_replace(document, held, "source=\"\" nickname=\"Held\"");
        m_client->Set(nickname, "Renamed");
        ASSERT_TRUE(m_client->Sees(nickname, "Renamed"));
        ASSERT_NO_FATAL_FAILURE(SetRate("48000"));
        ExpectPairPlays(0, c.held, c.heldRight, "before the load");
        ASSERT_NO_FATAL_FAILURE(LoadSnapshot(Base64Encode(document)));
        EXPECT_EQ(m_client->Value(nickname), "Held");
        ExpectPairPlays(0, "", "", "after the load");
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, SnapshotHeldSourceFlow,
                         testing::Values(
                             // A fresh Quindel QA routes ADAT 9-10 from Playback 23-24.
                             SnapshotCase{"Quindel QA", "ADAT 9", "ADAT 10", "Playback 23", "Playback 24", "Playback 1",
                                          "Playback 2", SnapshotWay::SavedAt96kLoadedAt48k},
                             SnapshotCase{"Quindel QA", "ADAT 9", "ADAT 10", "Playback 23", "Playback 24", "Playback 1",
                                          "Playback 2", SnapshotWay::SavedAt48kLoadedAt96k},
                             SnapshotCase{"Quindel QA", "ADAT 9", "ADAT 10", "Playback 23", "Playback 24", "Playback 1",
                                          "Playback 2", SnapshotWay::EarlierFormAt48k},
                             SnapshotCase{kQuindelQB.name, "Line 3", "Line 4", "ADAT 5", "ADAT 6", "Analogue 1",
                                          "Analogue 2", SnapshotWay::SavedAt96kLoadedAt48k},
                             SnapshotCase{kQuindelQB.name, "Line 3", "Line 4", "ADAT 5", "ADAT 6", "Analogue 1",
                                          "Analogue 2", SnapshotWay::SavedAt48kLoadedAt96k},
                             SnapshotCase{kQuindelQB.name, "Line 3", "Line 4", "ADAT 5", "ADAT 6", "Analogue 1",
                                          "Analogue 2", SnapshotWay::EarlierFormAt48k}),
                         [](const testing::TestParamInfo<SnapshotCase>& info) {
                             return modelTestName(info.param.model) + wayName(info.param.way);
                         });

// ---- Mixer inputs follow the rate ----

// What happens to the server or the unit at 96 kHz.
enum class At96k
{
    Nothing,
    ServerRestarted,
    UnitReplugged,
};

struct MixerCase
{
    const char* model;
    At96k way;
};

std::string mixerCaseName(const MixerCase& c)
{
    const char* way = c.way == At96k::ServerRestarted ? "RestartedAt96k"
                      : c.way == At96k::UnitReplugged ? "RepluggedAt96k"
                                                      : "";
    return modelTestName(c.model) + way;
}

void PrintTo(const MixerCase& c, std::ostream* stream)
{
    *stream << mixerCaseName(c);
}

class MixerInputRateFlow : public HeldSourceFlow, public testing::WithParamInterface<MixerCase>
{
protected:
    struct MixerItems
    {
        std::string addInput, addStereoInput, freeInputs;
        std::vector<std::string> sources;
    };
    MixerItems ReadMixer() const
    {
        const std::string mixer = section(m_arrival, "mixer");
        return {matchFirst(mixer, "<add-input id=\"(\\d+)\""), matchFirst(mixer, "<add-stereo-input id=\"(\\d+)\""),
                matchFirst(mixer, "<free-inputs id=\"(\\d+)\""), allMatches(mixer, "<input><source id=\"(\\d+)\"/>")};
    }
    // The sequence number of the emulator's last logged command, and of its
    // last flash store (the application command 6); 0 for none.
    unsigned long LastLogged() { return LastLoggedWith(""); }
    unsigned long LastFlashStore() { return LastLoggedWith(" 2048/2 [06000000]"); }
    unsigned long LastLoggedWith(const std::string& text)
    {
        std::istringstream lines(emuctl({"log"}));
        unsigned long last = 0;
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) &&
                line.find(text) != std::string::npos)
                last = std::stoul(line);
        return last;
    }
    // The mixer input that reports `input`, or -1.
    int MixerInputOf(const MixerItems& mixer, const std::string& input) const
    {
        for (size_t k = 0; k < mixer.sources.size(); ++k)
            if (m_client->Value(mixer.sources[k]) == InputId(input))
                return int(k);
        return -1;
    }
    // Every mixer input reports an input the band has a pin for, or none,
    // and the device feeds it from that pin; answers how many report one.
    size_t ExpectMixerCarried(const MixerItems& mixer, int band, const std::string& when)
    {
        const uint32_t pin0 =
            uint32_t(std::stoul(matchFirst(section(m_file, "mixer"), "pin0=\"([^\"]+)\""), nullptr, 0));
        struct Reported
        {
            size_t k;
            std::string input;
            uint32_t pin;
        };
        std::vector<Reported> reported;
        for (size_t k = 0; k < mixer.sources.size(); ++k)
        {
            const std::string input = InputName(m_client->Value(mixer.sources[k]));
            if (input.empty())
                continue;
            const uint32_t pin = PinOf("inputs", input, band);
            EXPECT_NE(pin, 0u) << "mixer input " << k << " reports " << input << " " << when;
            reported.push_back({k, input, pin});
        }
        // One listing of the band's router serves every mixer input; it is
        // read again only while one disagrees (a write still on its way).
        std::vector<uint32_t> words;
        const auto fedFrom = [&](const Reported& r) { return sourceIn(words, pin0 + uint32_t(r.k)).value_or(0); };
        const bool fed = waitUntil([&] {
            words = routerWords(emuctl({"routes", m_model, std::to_string(band)}));
            return std::all_of(reported.begin(), reported.end(),
                               [&](const Reported& r) { return fedFrom(r) == r.pin; });
        });
        EXPECT_TRUE(fed) << [&] {
            std::ostringstream text;
            for (const Reported& r : reported)
                if (fedFrom(r) != r.pin)
                    text << "mixer input " << r.k << " reports " << r.input << " but the device feeds it from 0x"
                         << std::hex << fedFrom(r) << std::dec << " " << when << "\n";
            return text.str();
        }();
        return reported.size();
    }
};

TEST_P(MixerInputRateFlow, AMixerInputsSourceFollowsTheRate)
{
    const MixerCase& c = GetParam();
    Open(c.model);
    MixerItems mixer = ReadMixer();
    ASSERT_FALSE(mixer.addInput.empty() || mixer.addStereoInput.empty() || mixer.freeInputs.empty() ||
                 mixer.sources.empty())
        << section(m_arrival, "mixer");
    ASSERT_EQ(PinOf("inputs", "ADAT 5", 1), 0u);

    // ADAT 5 mono and ADAT 7-8 as a pair, then Analogue 3, which every band
    // carries.
    m_client->Set(mixer.addInput, InputId("ADAT 5"));
    m_client->Set(mixer.addStereoInput, InputId("ADAT 7"));
    m_client->Set(mixer.addInput, InputId("Analogue 3"));
    ASSERT_TRUE(PassDone());
    const int adat5 = MixerInputOf(mixer, "ADAT 5");
    const int adat7 = MixerInputOf(mixer, "ADAT 7");
    const int analogue3 = MixerInputOf(mixer, "Analogue 3");
    ASSERT_TRUE(adat5 >= 0 && adat7 >= 0 && analogue3 >= 0);
    const std::string free = m_client->Value(mixer.freeInputs);
    const size_t at48k = ExpectMixerCarried(mixer, 0, "at 48 kHz");

    const unsigned long lastBefore = LastLogged();
    ASSERT_NO_FATAL_FAILURE(SetRate("96000"));
    if (c.way == At96k::ServerRestarted)
    {
        ASSERT_NO_FATAL_FAILURE(Restart());
        mixer = ReadMixer();
    }
    else if (c.way == At96k::UnitReplugged)
    {
        // The unit comes back with what its flash holds: the store that
        // follows the last change (flash command 6) comes first.
        ASSERT_TRUE(waitUntil([&] { return LastFlashStore() > lastBefore; }, std::chrono::seconds(20)));
        emuctl({"reset", m_model});
        ASSERT_TRUE(m_client->Rearrives()) << m_server->errors();
        m_arrival = m_client->arrival();
        mixer = ReadMixer();
        ASSERT_EQ(m_client->Value(m_client->IdAfter("<clocking", "sample-rate")), "96000");
    }
    for (const int k : {adat5, adat7, adat7 + 1})
        EXPECT_EQ(InputName(m_client->Value(mixer.sources[size_t(k)])), "") << "mixer input " << k << " at 96 kHz";
    EXPECT_EQ(InputName(m_client->Value(mixer.sources[size_t(analogue3)])), "Analogue 3");
    // The held ones keep their mixer inputs: nothing else takes them.
    EXPECT_EQ(m_client->Value(mixer.freeInputs), free);
    EXPECT_EQ(ExpectMixerCarried(mixer, 1, "at 96 kHz"), at48k - 2);

    ASSERT_NO_FATAL_FAILURE(SetRate("48000"));
    EXPECT_EQ(MixerInputOf(mixer, "ADAT 5"), adat5);
    EXPECT_EQ(MixerInputOf(mixer, "ADAT 7"), adat7);
    EXPECT_EQ(MixerInputOf(mixer, "Analogue 3"), analogue3);
    EXPECT_EQ(m_client->Value(mixer.freeInputs), free);
    EXPECT_EQ(ExpectMixerCarried(mixer, 0, "back at 48 kHz"), at48k);
    EXPECT_TRUE(waitUntil([&] { return SourceOf(0, 0x600 + uint32_t(adat5)) == PinOf("inputs", "ADAT 5", 0); }));
}

INSTANTIATE_TEST_SUITE_P(Models, MixerInputRateFlow,
                         testing::Values(MixerCase{kQuindelQB.name, At96k::Nothing},
                                         MixerCase{kQuindelQB.name, At96k::ServerRestarted},
                                         MixerCase{kQuindelQB.name, At96k::UnitReplugged},
                                         MixerCase{"Quindel QA", At96k::Nothing},
                                         MixerCase{"Quindel QA", At96k::ServerRestarted}),
                         [](const testing::TestParamInfo<MixerCase>& info) { return mixerCaseName(info.param); });

// "Analogue + Digital" at 96 kHz leaves out ADAT 5-8, which the band lacks,
// as an output preset leaves out a playback channel past the list.
class MixerPresetRateFlow : public MixerInputRateFlow
{};

TEST_P(MixerPresetRateFlow, AnalogueAndDigitalAt96kHzLoadsWhatTheBandCarries)
{
    Open(GetParam().model);
    const MixerItems mixer = ReadMixer();
    const std::string preset = matchFirst(m_arrival, "<preset id=\"(\\d+)\"><enum value=\"Direct Routing\"/>");
    ASSERT_FALSE(preset.empty() || mixer.sources.empty()) << m_arrival;
    ASSERT_NO_FATAL_FAILURE(SetRate("96000"));
    m_client->Set(preset, "Analogue + Digital");
    ASSERT_TRUE(PassDone());
    EXPECT_EQ(MixerInputOf(mixer, "ADAT 1"), int(MixerInputOf(mixer, "S/PDIF R") + 1));
    for (const char* lacking : {"ADAT 5", "ADAT 6", "ADAT 7", "ADAT 8"})
        EXPECT_EQ(MixerInputOf(mixer, lacking), -1) << lacking;
    const size_t reporting = ExpectMixerCarried(mixer, 1, "after the preset at 96 kHz");
    // The playback pair counts twice, its right half reporting none.
    EXPECT_EQ(m_client->Value(mixer.freeInputs), std::to_string(mixer.sources.size() - reporting - 1));
}

INSTANTIATE_TEST_SUITE_P(Models, MixerPresetRateFlow,
                         testing::Values(MixerCase{kQuindelQB.name, At96k::Nothing},
                                         MixerCase{"Quindel QA", At96k::Nothing}),
                         [](const testing::TestParamInfo<MixerCase>& info) { return modelTestName(info.param.model); });

// ---- A refused source set is answered ----

struct RefusalCase
{
    const char* name;
    const char* hertz;
    const char* output;
    const char* refused; // the input the client asks for
    const char* heldBy;  // an input the output's pair was given at 48 kHz, or none
    const char* back;    // what the output plays back at 48 kHz then
    const char* error;   // the error line of the refusal, or none
};

void PrintTo(const RefusalCase& c, std::ostream* stream)
{
    *stream << c.name;
}

class RefusedSourceFlow : public HeldSourceFlow, public testing::WithParamInterface<RefusalCase>
{};

TEST_P(RefusedSourceFlow, TheClientIsToldWhatTheOutputPlays)
{
    const RefusalCase& c = GetParam();
    Open(kQuindelQB.name);
    if (c.heldBy != nullptr)
        SetSource("Line 3", c.heldBy);
    if (std::string(c.hertz) != "48000")
    {
        ASSERT_NO_FATAL_FAILURE(SetRate(c.hertz));
    }
    const std::string id = OutputItem(c.output, "source");
    const std::string kept = Reported(c.output);
    ASSERT_NE(kept, c.refused);
    ASSERT_NO_FATAL_FAILURE(ExpectRefusalAnswered(id, InputId(c.refused), c.error)) << c.refused;
    EXPECT_EQ(Reported(c.output), kept);
    // A held source stays held: the band that carries it plays it.
    if (c.heldBy != nullptr)
    {
        ASSERT_NO_FATAL_FAILURE(SetRate("48000"));
        EXPECT_EQ(Reported(c.output), c.back);
        EXPECT_TRUE(Plays(0, c.output, c.back));
    }
}

INSTANTIATE_TEST_SUITE_P(
    QuindelQB, RefusedSourceFlow,
    testing::Values(RefusalCase{"LackingAt96k", "96000", "Line 3", "ADAT 5", nullptr, nullptr, nullptr},
                    RefusalCase{"LackingAt96kWhileHolding", "96000", "Line 3", "ADAT 7", "ADAT 5", "ADAT 5", nullptr},
                    RefusalCase{"OddInputOnAStereoPair", "48000", "Line 3", "Analogue 2", nullptr, nullptr, nullptr},
                    RefusalCase{"RightChannelOfAPair", "48000", "Line 4", "Analogue 1", nullptr, nullptr,
                                "Attempt to change source on the Right stereo channel (Line 4)"},
                    RefusalCase{"RightChannelWhileHolding", "96000", "Line 4", "Analogue 1", "ADAT 5", "ADAT 6",
                                "Attempt to change source on the Right stereo channel (Line 4)"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ---- A client's none drops a held source ----

// An output holds at 96 kHz the ADAT input it was given at 48 kHz, which the
// band lacks, and reports none. A client's none then drops it, as a preset's
// or a snapshot's does: back at 48 kHz, and after a restart there, the
// output plays and reports none.
struct ClientNoneCase
{
    const char* model;
    const char* output;
    const char* input; // an input 96 kHz lacks
};

void PrintTo(const ClientNoneCase& c, std::ostream* stream)
{
    *stream << c.model;
}

class ClientNoneFlow : public HeldSourceFlow, public testing::WithParamInterface<ClientNoneCase>
{};

TEST_P(ClientNoneFlow, TheHeldSourceIsDropped)
{
    const ClientNoneCase& c = GetParam();
    Open(c.model);
    ASSERT_EQ(PinOf("inputs", c.input, 1), 0u);
    SetSource(c.output, c.input);
    ASSERT_NO_FATAL_FAILURE(SetRate("96000"));
    ASSERT_EQ(Reported(c.output), "");
    const std::unique_ptr<SubscribedClient> observer = Observer();
    ASSERT_TRUE(observer);

    const std::string id = OutputItem(c.output, "source");
    m_client->Set(id, "0");
    ASSERT_TRUE(PassDone());
    EXPECT_EQ(Reported(c.output), "");
    ASSERT_NO_FATAL_FAILURE(SetRate("48000"));
    EXPECT_EQ(Reported(c.output), "") << "back at 48 kHz";
    EXPECT_TRUE(Plays(0, c.output, "")) << "back at 48 kHz";
    ASSERT_TRUE(observer->Sees(OutputItem("Monitor L", "nickname"), "pass " + std::to_string(m_passes)));
    EXPECT_EQ(InputName(observer->Value(id)), "") << "another client";

    Restart();
    EXPECT_EQ(Reported(c.output), "") << "after a restart";
    EXPECT_TRUE(Plays(0, c.output, "")) << "after a restart";
}

INSTANTIATE_TEST_SUITE_P(Units, ClientNoneFlow,
                         testing::Values(ClientNoneCase{kQuindelQB.name, "Line 3", "ADAT 5"},
                                         ClientNoneCase{"Moravel MH (3rd Gen)", "Line 3", "ADAT 5"}),
                         [](const testing::TestParamInfo<ClientNoneCase>& info) {
                             return modelTestName(info.param.model);
                         });

// ---- Every refused set on a pair's right channel is answered ----

struct RefusedSetCase
{
    const char* name;
    const char* output;
    const char* item;
    const char* asked; // what the client asks for
    const char* start; // the value a client starts the item at (a bundle leaves it out)
    const char* error; // the error line of the refusal, or none
};

void PrintTo(const RefusedSetCase& c, std::ostream* stream)
{
    *stream << c.name;
}

class RefusedSetFlow : public HeldSourceFlow, public testing::WithParamInterface<RefusedSetCase>
{};

TEST_P(RefusedSetFlow, TheClientIsToldTheValueKept)
{
    const RefusedSetCase& c = GetParam();
    Open(kQuindelQB.name);
    const std::string id = OutputItem(c.output, c.item);
    ASSERT_FALSE(id.empty()) << c.output << " " << c.item;
    const std::string kept = m_client->Has(id) ? m_client->Value(id) : c.start;
    ASSERT_NE(kept, c.asked);
    ASSERT_NO_FATAL_FAILURE(ExpectRefusalAnswered(id, c.asked, c.error)) << c.item << " of " << c.output;
    EXPECT_EQ(m_client->Value(id), kept);
}

INSTANTIATE_TEST_SUITE_P(
    QuindelQB, RefusedSetFlow,
    testing::Values(RefusedSetCase{"HeadphonesRightMute", "Headphones 1 R", "mute", "true", "false",
                                   "Attempt to change mute on the Right stereo channel (Headphones 1 R)"},
                    RefusedSetCase{"HeadphonesRightNickname", "Headphones 1 R", "nickname", "Right", "",
                                   "Attempt to change nickname on the Right stereo channel (Headphones 1 R)"},
                    RefusedSetCase{"HeadphonesRightGain", "Headphones 1 R", "gain", "-50", "-128",
                                   "Attempt to change gain on the Right stereo channel (Headphones 1 R)"},
                    RefusedSetCase{"MonitorRightMute", "Monitor R", "mute", "true", "false",
                                   "Attempt to change mute on the Right stereo channel (Monitor R)"},
                    RefusedSetCase{"MonitorRightGain", "Monitor R", "gain", "-50", "-128",
                                   "Attempt to change gain on the Right stereo channel (Monitor R)"},
                    RefusedSetCase{"MonitorRightDim", "Monitor R", "dim", "true", "false",
                                   "Attempt to change the dim on the right stereo channel (Monitor R)"},
                    RefusedSetCase{"LineRightStereo", "Line 4", "stereo", "false", "false", nullptr}),
    [](const testing::TestParamInfo<RefusedSetCase>& info) { return std::string(info.param.name); });

// ---- A refusal is answered with what the item holds once the pass ends ----

// One set message carries a refused set on a pair's right channel and then
// the left channel's set, which the right channel follows. Every client's
// last word on the right channel is the value it follows: the sender's, a
// client's that only listens, one's that connects afterwards, and the
// device's field. Two clients sending one half each, without waiting for
// each other, end the same way in either order.
struct FollowCase
{
    const char* name;
    const char* model;
    const char* left;
    const char* right;
    const char* item;
    const char* rightAsked; // refused: the right channel follows its left
    const char* leftSet;
    const char* rightAfter; // what the right channel holds then
    const char* start;      // the item's value where a bundle leaves it out
    bool pairFirst;         // the outputs start unpaired: pair them first
};

void PrintTo(const FollowCase& c, std::ostream* stream)
{
    *stream << c.name;
}

class RefusalFollowFlow : public HeldSourceFlow, public testing::WithParamInterface<FollowCase>
{
protected:
    void SetUpPair()
    {
        const FollowCase& c = GetParam();
        Open(c.model);
        m_leftId = OutputItem(c.left, c.item);
        m_rightId = OutputItem(c.right, c.item);
        ASSERT_FALSE(m_leftId.empty() || m_rightId.empty()) << c.left << " " << c.right << " " << c.item;
        // Off the front panel's knob, which owns the levels of the outputs
        // under it: the monitor preset of the monitor pair alone.
        const std::string control = OutputItem(c.left, "hardware-control");
        const std::string preset =
            matchFirst(m_arrival, "<preset id=\"(\\d+)\"><enum value=\"Monitor\"/>", m_arrival.find("<monitoring>"));
        if (!control.empty() && m_client->Value(control) == "true" && !preset.empty())
        {
            m_client->Set(preset, "Monitor");
            ASSERT_TRUE(m_client->Sees(preset, "Monitor"));
        }
        if (c.pairFirst)
            m_client->Set(OutputItem(c.left, "stereo"), "true");
        ASSERT_TRUE(PassDone());
        ASSERT_EQ(m_client->Value(OutputItem(c.right, "stereo")), "true");
        ASSERT_NE(Told(*m_client, m_rightId), c.rightAfter);
    }
    // What a client was told last of item `id`.
    std::string Told(const SubscribedClient& client, const std::string& id) const
    {
        return client.Has(id) ? client.Value(id) : GetParam().start;
    }
    // The value of an output's field for the item on the device; empty when
    // the item has no field of its own.
    std::string Field(const std::string& output)
    {
        const size_t at = m_file.find(" name=\"" + output + "\"", m_file.find("<outputs"));
        const size_t end = m_file.find("</analogue>", at);
        const std::string element = m_file.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const std::string pattern = std::string("<") + GetParam().item + " offset-bytes=\"([^\"]+)\" offset-bits=\"";
        const std::string offset = matchFirst(element, pattern);
        if (offset.empty())
            return {};
        const int bit = std::stoi(matchFirst(element, pattern + "(\\d+)\""));
        const int bits = std::stoi(matchFirst(element, pattern + "\\d+\" bits=\"(\\d+)\""));
        const std::string answer = emuctl({"appspace", m_model, std::to_string(std::stoul(offset, nullptr, 0)), "1"});
        const unsigned byte = unsigned(std::stoul(answer.substr(0, answer.find('\n')), nullptr, 16));
        return std::to_string((byte >> bit) & ((1u << bits) - 1));
    }
    // Every view of the right channel says what it follows.
    void ExpectRightFollows(const std::vector<const SubscribedClient*>& clients)
    {
        const FollowCase& c = GetParam();
        for (const SubscribedClient* client : clients)
        {
            EXPECT_EQ(Told(*client, m_leftId), c.leftSet);
            EXPECT_EQ(Told(*client, m_rightId), c.rightAfter) << "the last word on " << c.right << "'s " << c.item;
        }
        const std::unique_ptr<SubscribedClient> late = Observer();
        ASSERT_TRUE(late);
        EXPECT_EQ(Told(*late, m_rightId), c.rightAfter) << "a client connecting now";
        EXPECT_EQ(Field(c.right), Field(c.left)) << "the device";
    }

    std::string m_leftId;
    std::string m_rightId;
};

TEST_P(RefusalFollowFlow, OneSetRightChannelFirst)
{
    const FollowCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(SetUpPair());
    const std::unique_ptr<SubscribedClient> observer = Observer();
    ASSERT_TRUE(observer);

    m_client->Set({{m_rightId, c.rightAsked}, {m_leftId, c.leftSet}});
    ASSERT_TRUE(PassDone());
    ASSERT_TRUE(observer->Sees(OutputItem("Monitor L", "nickname"), "pass " + std::to_string(m_passes)));
    ExpectRightFollows({m_client.get(), observer.get()});
}

TEST_P(RefusalFollowFlow, TwoClientsOneHalfEach)
{
    const FollowCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(SetUpPair());
    const std::unique_ptr<SubscribedClient> other = Observer();
    ASSERT_TRUE(other);

    // Each sends its half, then a set of a nickname of its own: once both
    // clients have heard both nicknames, both halves have been answered.
    const std::string mine = OutputItem("Monitor L", "nickname");
    std::string theirs;
    for (const char* name : {"Line 3", "Line 5", "Headphones L"})
        if (theirs.empty() && name != std::string(c.left) && name != std::string(c.right))
            theirs = OutputItem(name, "nickname");
    ASSERT_FALSE(theirs.empty());
    other->Set({{m_leftId, c.leftSet}, {theirs, "other"}});
    m_client->Set({{m_rightId, c.rightAsked}, {mine, "mine"}});
    for (SubscribedClient* client : {m_client.get(), other.get()})
        ASSERT_TRUE(client->Sees(mine, "mine") && client->Sees(theirs, "other"));
    ExpectRightFollows({m_client.get(), other.get()});
}

INSTANTIATE_TEST_SUITE_P(Units, RefusalFollowFlow,
                         testing::Values(FollowCase{"MoravelMD3Mute", "Moravel MD (3rd Gen)", "Monitor L", "Monitor R",
                                                    "mute", "true", "true", "true", "false", false},
                                         FollowCase{"MoravelMD3Stereo", "Moravel MD (3rd Gen)", "Monitor L",
                                                    "Monitor R", "stereo", "false", "false", "false", "false", false},
                                         FollowCase{"MoravelMD3Gain", "Moravel MD (3rd Gen)", "Line 3", "Line 4",
                                                    "gain", "-10", "-25", "-25", "-128", true},
                                         FollowCase{"QuindelQBMute", "Quindel QB", "Headphones 1 L", "Headphones 1 R",
                                                    "mute", "true", "true", "true", "false", false},
                                         FollowCase{"QuindelQBStereo", "Quindel QB", "Line 3", "Line 4", "stereo",
                                                    "false", "false", "false", "false", true},
                                         FollowCase{"QuindelQBGain", "Quindel QB", "Line 3", "Line 4", "gain", "-10",
                                                    "-25", "-25", "-128", true}),
                         [](const testing::TestParamInfo<FollowCase>& info) { return std::string(info.param.name); });

// ---- A refused set writes nothing ----

// The monitor pair under the front panel's knob, turned to -30 dB, plays
// the knob's level: a level or a pairing set on its right channel is
// refused, answered with what the channel keeps, and writes nothing: the
// pair's level fields keep the knob's level. The monitor preset keeps the
// pair under the knob: a client's hardware control is refused too.
class RefusedKnobGainFlow : public HeldSourceFlow, public testing::WithParamInterface<const char*>
{
protected:
    // The application-space byte of an output's level field, as hex.
    std::string LevelField(const std::string& output)
    {
        const size_t at = m_file.find(" name=\"" + output + "\"", m_file.find("<outputs"));
        const std::string offset = matchFirst(m_file, "<gain offset-bytes=\"([^\"]+)\"", at);
        EXPECT_FALSE(offset.empty()) << output;
        const std::string answer =
            emuctl({"appspace", m_model, offset.empty() ? "0" : std::to_string(std::stoul(offset, nullptr, 0)), "1"});
        return answer.substr(0, answer.find('\n'));
    }
};

TEST_P(RefusedKnobGainFlow, TheRightChannelsLevelFieldKeepsItsLevel)
{
    Open(GetParam());
    const std::string knob = matchFirst(m_arrival, "<gain id=\"(\\d+)\"", m_arrival.find("<monitoring>"));
    const std::string leftGain = OutputItem("Monitor L", "gain");
    const std::string rightGain = OutputItem("Monitor R", "gain");
    const std::string leftControl = OutputItem("Monitor L", "hardware-control");
    const std::string rightControl = OutputItem("Monitor R", "hardware-control");
    ASSERT_FALSE(knob.empty() || leftGain.empty() || rightGain.empty() || leftControl.empty() || rightControl.empty());
    ASSERT_EQ(m_client->Value(OutputItem("Monitor R", "stereo")), "true");
    ASSERT_TRUE(m_client->Sees(leftControl, "true") && m_client->Sees(rightControl, "true"));
    const std::unique_ptr<SubscribedClient> observer = Observer();
    ASSERT_TRUE(observer);

    emuctl({"knob", m_model, "0", "-30"});
    ASSERT_TRUE(m_client->Sees(knob, "-30"));
    ASSERT_TRUE(m_client->Sees(rightGain, "-30"));
    ASSERT_TRUE(PassDone());
    const std::string left = LevelField("Monitor L");
    const std::string right = LevelField("Monitor R");
    EXPECT_EQ(left, "1e");
    ASSERT_EQ(left, right);
    struct Refusal
    {
        const char* item;
        const char* asked;
        const char* kept;
        const char* error; // the refusal's error line, or none
    };
    for (const Refusal& r :
         {Refusal{"gain", "-10", "-30", "Attempt to change gain on the Right stereo channel (Monitor R)"},
          Refusal{"stereo", "false", "true", nullptr}})
    {
        SCOPED_TRACE(r.item);
        const std::string id = OutputItem("Monitor R", r.item);
        ASSERT_NO_FATAL_FAILURE(ExpectRefusalAnswered(id, r.asked, r.error));
        EXPECT_EQ(m_client->Value(id), r.kept);
        EXPECT_EQ(m_client->Value(rightGain), "-30");
        EXPECT_EQ(m_client->Value(knob), "-30");
        EXPECT_EQ(LevelField("Monitor R"), right) << "the refused set wrote the level field";
        EXPECT_EQ(LevelField("Monitor L"), left);
        ASSERT_TRUE(observer->Sees(OutputItem("Monitor L", "nickname"), "pass " + std::to_string(m_passes)));
        EXPECT_EQ(observer->Value(id), r.kept);
        EXPECT_EQ(observer->Value(rightGain), "-30");
    }

    // The monitor preset keeps the pair under the knob, at its level.
    m_client->Set(leftControl, "false");
    m_client->Set(rightControl, "false");
    ASSERT_TRUE(PassDone());
    EXPECT_EQ(m_client->Value(leftControl), "true");
    EXPECT_EQ(m_client->Value(rightControl), "true");
    EXPECT_EQ(m_client->Value(leftGain), "-30");
    EXPECT_EQ(m_client->Value(rightGain), "-30");
    EXPECT_EQ(LevelField("Monitor L"), left);
    EXPECT_EQ(LevelField("Monitor R"), right);
}

INSTANTIATE_TEST_SUITE_P(Moravel, RefusedKnobGainFlow,
                         testing::Values("Moravel MH (3rd Gen)", "Moravel MD (3rd Gen)", "Moravel MG (2nd Gen)",
                                         "Moravel MB (2nd Gen)"),
                         [](const testing::TestParamInfo<const char*>& info) { return modelTestName(info.param); });

// ---- A refused add of a mixer input is answered ----

// ADAT 5-6 added at 48 kHz on the Moravel MH (3rd Gen), which 96 kHz lacks:
// at 96 kHz adding it again is refused, and the client is told what the
// mixer keeps (its free inputs, and the pair's mixer inputs reporting none),
// also when it asks for the pair's right channel; for an input the mixer
// does not hold, the free inputs alone.
class RefusedAddFlow : public MixerInputRateFlow
{};

TEST_F(RefusedAddFlow, TheClientIsToldWhatTheMixerKeeps)
{
    Open("Moravel MH (3rd Gen)");
    const MixerItems mixer = ReadMixer();
    ASSERT_FALSE(mixer.addInput.empty() || mixer.addStereoInput.empty() || mixer.freeInputs.empty() ||
                 mixer.sources.empty());
    ASSERT_EQ(PinOf("inputs", "ADAT 5", 1), 0u);
    m_client->Set(mixer.addStereoInput, InputId("ADAT 5"));
    ASSERT_TRUE(PassDone());
    const int adat5 = MixerInputOf(mixer, "ADAT 5");
    ASSERT_GE(adat5, 0);
    const std::string stereo =
        matchFirst(section(m_arrival, "mixer"),
                   "<input><source id=\"" + mixer.sources[size_t(adat5)] + "\"/><stereo id=\"(\\d+)\"");
    ASSERT_FALSE(stereo.empty());
    const std::string free = m_client->Value(mixer.freeInputs);
    ASSERT_NO_FATAL_FAILURE(SetRate("96000"));
    ASSERT_EQ(MixerInputOf(mixer, "ADAT 5"), -1);

    struct Case
    {
        const char* command;
        const char* refused;
        bool namesThePair; // the answer carries ADAT 5-6's mixer input
    };
    const Case cases[] = {
        {"add-stereo-input", "ADAT 5", true},
        {"add-stereo-input", "ADAT 7", false},
        // The right channel: the answer names the mixer input of its left.
        {"add-input", "ADAT 6", true},
        {"add-stereo-input", "ADAT 6", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.command) + " " + c.refused);
        const size_t echoedBefore = m_client->Echoed().size();
        m_client->Set(std::string(c.command) == "add-input" ? mixer.addInput : mixer.addStereoInput,
                      InputId(c.refused));
        ASSERT_TRUE(PassDone());
        const std::vector<std::string> echoed(m_client->Echoed().begin() + long(echoedBefore),
                                              m_client->Echoed().end());
        const auto answered = [&](const std::string& id) {
            return std::find(echoed.begin(), echoed.end(), id) != echoed.end();
        };
        EXPECT_TRUE(answered(mixer.freeInputs)) << "the refused add was not answered";
        EXPECT_EQ(m_client->Value(mixer.freeInputs), free);
        // The pair's mixer input is told as it is: stereo, reporting none.
        EXPECT_EQ(answered(mixer.sources[size_t(adat5)]), c.namesThePair);
        EXPECT_EQ(answered(stereo), c.namesThePair);
        EXPECT_EQ(InputName(m_client->Value(mixer.sources[size_t(adat5)])), "");
        EXPECT_EQ(m_client->Value(stereo), "true");
        EXPECT_TRUE(waitUntil([&] {
            return m_server->errors().find("Failed to add stereo mixer input for source ID = " + InputId(c.refused)) !=
                   std::string::npos;
        })) << m_server->errors();
    }
    // Back at 48 kHz the pair plays where it was.
    ASSERT_NO_FATAL_FAILURE(SetRate("48000"));
    EXPECT_EQ(MixerInputOf(mixer, "ADAT 5"), adat5);
}

// At 96 kHz in "RCA" the Moravel MH (3rd Gen)'s ADAT 9-12 have a channel in
// the band but no signal: clients are told they are not available, and an
// add of one, alone or as a pair, is refused and answered as an add of an
// input the band lacks is. At 48 kHz the same add is carried out.
TEST_F(RefusedAddFlow, AnInputWithoutSignalIsRefused)
{
    Open("Moravel MH (3rd Gen)");
    const MixerItems mixer = ReadMixer();
    ASSERT_FALSE(mixer.addInput.empty() || mixer.addStereoInput.empty() || mixer.freeInputs.empty());
    const std::string mode = m_client->IdAfter("<spdif-mode", "mode");
    const std::string available = matchFirst(m_arrival, "<available id=\"(\\d+)\"",
                                             m_arrival.find(" name=\"ADAT 9\"", m_arrival.find("<inputs>")));
    ASSERT_FALSE(mode.empty() || available.empty());
    m_client->Set(mode, "RCA");
    ASSERT_TRUE(m_client->Sees(mode, "RCA"));
    ASSERT_NO_FATAL_FAILURE(SetRate("96000"));
    ASSERT_NE(PinOf("inputs", "ADAT 9", 1), 0u);
    ASSERT_NE(m_client->Value(available), "true");
    const std::string free = m_client->Value(mixer.freeInputs);
    const std::string refusal = "Failed to add stereo mixer input for source ID = " + InputId("ADAT 9");

    for (const std::string& command : {mixer.addInput, mixer.addStereoInput})
    {
        SCOPED_TRACE(command == mixer.addInput ? "add-input" : "add-stereo-input");
        const size_t refusedBefore = occurrences(m_server->errors(), refusal);
        const size_t echoedBefore = m_client->Echoed().size();
        m_client->Set(command, InputId("ADAT 9"));
        ASSERT_TRUE(PassDone());
        EXPECT_NE(
            std::find(m_client->Echoed().begin() + long(echoedBefore), m_client->Echoed().end(), mixer.freeInputs),
            m_client->Echoed().end())
            << "the refused add was not answered";
        EXPECT_EQ(m_client->Value(mixer.freeInputs), free);
        EXPECT_EQ(MixerInputOf(mixer, "ADAT 9"), -1);
        EXPECT_TRUE(waitUntil([&] { return occurrences(m_server->errors(), refusal) > refusedBefore; }))
            << m_server->errors();
    }

    ASSERT_NO_FATAL_FAILURE(SetRate("48000"));
    ASSERT_TRUE(m_client->Sees(available, "true"));
    m_client->Set(mixer.addInput, InputId("ADAT 9"));
    ASSERT_TRUE(PassDone());
    EXPECT_GE(MixerInputOf(mixer, "ADAT 9"), 0);
}

// The right half of a stereo mixer input follows its left half in every
// mix: a gain, pan, mute or solo set on it is refused and answered with the
// value it keeps, for the client that asked and another, on the Moravel MH
// (3rd Gen) with Analogue 1-2 added as a pair.
class RefusedMixSetFlow : public MixerInputRateFlow
{};

TEST_F(RefusedMixSetFlow, ARightHalfsSetIsAnsweredWithTheValueKept)
{
    Open("Moravel MH (3rd Gen)");
    const MixerItems mixer = ReadMixer();
    ASSERT_FALSE(mixer.addStereoInput.empty() || mixer.sources.empty());
    const std::unique_ptr<SubscribedClient> observer = Observer();
    ASSERT_TRUE(observer);
    m_client->Set(mixer.addStereoInput, InputId("Analogue 1"));
    ASSERT_TRUE(PassDone());
    const int left = MixerInputOf(mixer, "Analogue 1");
    ASSERT_GE(left, 0);
    // Its right half: the next mixer input that reports none and stereo.
    const std::vector<std::string> stereo = allMatches(section(m_arrival, "mixer"), "<stereo id=\"(\\d+)\"");
    ASSERT_EQ(stereo.size(), mixer.sources.size());
    int right = -1;
    for (size_t k = size_t(left) + 1; k < stereo.size() && right < 0; ++k)
        if (m_client->Value(stereo[k]) == "true" && InputName(m_client->Value(mixer.sources[k])).empty())
            right = int(k);
    ASSERT_GT(right, left);

    // Every mix's levels of every mixer input: gain, pan, mute, solo.
    struct Levels
    {
        std::string gain, pan, mute, solo;
    };
    std::vector<Levels> levels;
    const std::string mixes = section(m_arrival, "mixes");
    static const std::regex kInput(
        "<input><gain id=\"(\\d+)\"/><pan id=\"(\\d+)\"/><mute id=\"(\\d+)\"/><solo id=\"(\\d+)\"/>");
    for (auto it = std::sregex_iterator(mixes.begin(), mixes.end(), kInput); it != std::sregex_iterator(); ++it)
        levels.push_back({(*it)[1].str(), (*it)[2].str(), (*it)[3].str(), (*it)[4].str()});
    ASSERT_GE(levels.size(), mixer.sources.size());
    const Levels& half = levels[size_t(right)]; // in the first mix

    struct Refusal
    {
        std::string id;
        const char* asked;
        const char* start; // the value where a bundle leaves it out
        const char* warning;
    };
    for (const Refusal& r : {Refusal{half.gain, "-10", "-128", "Attempt to set gain on stereo Right mixer input"},
                             Refusal{half.pan, "30", "0", "Attempt to set pan on Right mix input"},
                             Refusal{half.mute, "true", "false", "Attempt to set mute on Right mix input"},
                             Refusal{half.solo, "true", "false", "Attempt to set solo on Right mix input"}})
    {
        SCOPED_TRACE(r.warning);
        const std::string kept = m_client->Has(r.id) ? m_client->Value(r.id) : r.start;
        ASSERT_NE(kept, r.asked);
        ASSERT_NO_FATAL_FAILURE(ExpectRefusalAnswered(r.id, r.asked, r.warning));
        EXPECT_EQ(m_client->Value(r.id), kept);
        ASSERT_TRUE(observer->Sees(OutputItem("Monitor L", "nickname"), "pass " + std::to_string(m_passes)));
        EXPECT_EQ(observer->Has(r.id) ? observer->Value(r.id) : r.start, kept) << "another client";
    }
}

// A stereo add refused for want of room leaves the mixer as it was: on the
// Moravel MH (3rd Gen), Analogue 1 alone in a full mixer (Analogue 2 out of
// it) is asked for as the pair Analogue 1-2, at 48 kHz and again at 96 kHz.
// Analogue 1 keeps its mixer input and its levels in every mix, for this
// client and another, on the device, and in a snapshot saved afterwards.
class RefusedStereoAddFlow : public MixerInputRateFlow
{
protected:
    // What a client is told of the mixer: each mixer input's source and
    // stereo flag, the free inputs, and every level of every mix (an item
    // never sent, or left out of a bundle, at its start value).
    std::string MixerState(const SubscribedClient& client) const
    {
        const std::string mixer = section(m_arrival, "mixer");
        std::string state;
        for (const auto& [pattern, start] :
             {std::pair{"<input><source id=\"(\\d+)\"", "0"}, std::pair{"<stereo id=\"(\\d+)\"", "false"},
              std::pair{"<free-inputs id=\"(\\d+)\"", "0"}, std::pair{"<input><gain id=\"(\\d+)\"", "-128"}})
            for (const std::string& id : allMatches(mixer, pattern))
                state += id + "=" + (client.Has(id) ? client.Value(id) : start) + " ";
        return state;
    }
    // Every input of the unit goes into the mixer but Analogue 1, kept
    // alone, and Analogue 2, kept out; the adds past its room are refused.
    void Fill(const MixerItems& mixer)
    {
        m_client->Set(mixer.addInput, InputId("Analogue 1"));
        m_client->Set(m_client->IdAfter("<mixer", "remove-input"), InputId("Analogue 2"));
        for (const std::string& name : allMatches(section(m_file, "inputs"), " name=\"([^\"]+)\""))
            if (name != "Analogue 1" && name != "Analogue 2" && !InputId(name).empty())
                m_client->Set(mixer.addInput, InputId(name));
        ASSERT_TRUE(PassDone());
        ASSERT_EQ(m_client->Value(mixer.freeInputs), "0");
    }
};

TEST_F(RefusedStereoAddFlow, TheMixerStaysAsItWas)
{
    Open("Moravel MH (3rd Gen)");
    const MixerItems mixer = ReadMixer();
    ASSERT_FALSE(mixer.addInput.empty() || mixer.addStereoInput.empty() || mixer.sources.empty());
    const std::unique_ptr<SubscribedClient> observer = Observer();
    ASSERT_TRUE(observer);
    const std::vector<std::string> gains = allMatches(section(m_arrival, "mixes"), "<input><gain id=\"(\\d+)\"");
    ASSERT_EQ(gains.size() % mixer.sources.size(), 0u);
    const std::string refusal = "Failed to add stereo mixer input for source ID = " + InputId("Analogue 1");

    for (const char* hertz : {"48000", "96000"})
    {
        SCOPED_TRACE(hertz);
        if (std::string(hertz) != "48000")
        {
            ASSERT_NO_FATAL_FAILURE(SetRate(hertz));
        }
        const int band = std::string(hertz) == "48000" ? 0 : 1;
        ASSERT_NO_FATAL_FAILURE(Fill(mixer));
        const int analogue1 = MixerInputOf(mixer, "Analogue 1");
        ASSERT_GE(analogue1, 0);
        ASSERT_EQ(MixerInputOf(mixer, "Analogue 2"), -1);
        // Levels of its own in every mix, which a reset would take back.
        for (size_t at = size_t(analogue1); at < gains.size(); at += mixer.sources.size())
            m_client->Set(gains[at], "-6");
        ASSERT_TRUE(PassDone());
        const std::string before = MixerState(*m_client);
        const size_t carried = ExpectMixerCarried(mixer, band, "before the refused add");
        const size_t refusedBefore = occurrences(m_server->errors(), refusal);

        m_client->Set(mixer.addStereoInput, InputId("Analogue 1"));
        ASSERT_TRUE(PassDone());
        EXPECT_TRUE(waitUntil([&] { return occurrences(m_server->errors(), refusal) > refusedBefore; }))
            << m_server->errors();
        EXPECT_EQ(MixerState(*m_client), before);
        EXPECT_EQ(MixerInputOf(mixer, "Analogue 1"), analogue1);
        EXPECT_EQ(ExpectMixerCarried(mixer, band, "after the refused add"), carried);
        ASSERT_TRUE(observer->Sees(OutputItem("Monitor L", "nickname"), "pass " + std::to_string(m_passes)));
        EXPECT_EQ(MixerState(*observer), before) << "another client";
    }

    // A snapshot saved now gives the same mixer back. (The observer, which
    // would be sent the snapshot's text, is done.)
    const std::string before = MixerState(*m_client);
    const std::string snapshot = m_client->SaveSnapshot();
    ASSERT_FALSE(snapshot.empty());
    m_client->Set(m_client->IdAfter("<mixer", "remove-input"), InputId("Analogue 1"));
    ASSERT_TRUE(PassDone());
    ASSERT_EQ(MixerInputOf(mixer, "Analogue 1"), -1);
    ASSERT_NO_FATAL_FAILURE(LoadSnapshot(snapshot));
    EXPECT_EQ(MixerState(*m_client), before) << "after the snapshot's load";
}

} // namespace
} // namespace servertest
