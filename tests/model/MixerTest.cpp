// Mixer inputs: default routing of a fresh App Storage block, the add and
// remove commands with their stereo rules, free inputs, presets, snapshots,
// availability per band and the routes in the router.

#include <cctype>
#include <sstream>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "server/model/features/Mixer.h"
#include "server/model/features/PanTables.h"
#include "tests/model/MixerModelFixture.h"

using namespace modeltest;

namespace {

// Inputs: 0 Analogue 1, 1 Analogue 2, 2 S/PDIF L, 3 S/PDIF R, 4-7 Playback
// 1-4; 6 mixer inputs and 4 mixes.
struct MixerTest : ::testing::Test
{
    // A failed ASSERT in SetUp makes the framework skip the test body, so each test can rely on a
    // loaded and mounted model with the default routing in place.
    void SetUp() override
    {
        initialisePanTables();
        ASSERT_EQ(m.Load(), "");
        m.Mount();
    }
    // Counts back from the free-inputs item, the fifth of the group, so the command ids stay right
    // when the number of items registered ahead of the mixer changes. A new item inside the group
    // would shift them and needs a change here.
    uint32_t firstCommandId()
    {
        // "add-input", "add-input-without-reset", "add-stereo-input",
        // "remove-input", "free-inputs" take consecutive ids.
        return m.mixerInputs().FreeInputs().Id() - 4;
    }
    uint32_t addInput() { return firstCommandId(); }
    uint32_t addInputWithoutReset() { return firstCommandId() + 1; }
    uint32_t addStereoInput() { return firstCommandId() + 2; }
    uint32_t removeInput() { return firstCommandId() + 3; }
    uint32_t freeInputs() { return m.mixerInputs().FreeInputs().Value(); }
    // The device input index routed into each mixer input (-1: none).
    std::vector<int> Sources()
    {
        std::vector<int> sources;
        // Both halves of a stereo mixer input show up, each with its own channel: a pair on
        // Playback 1-2 gives 4, 5. This differs from the values reported to the client, where a
        // right half has no source of its own.
        for (const auto& mixerInput : m.mixerInputs().List())
            sources.push_back(mixerInput->Source() != nullptr ? mixerInput->Source()->Index() : -1);
        return sources;
    }
    // Six bytes, one for each mixer input of the default description. Offset 140 holds the sources
    // as device input index plus one, with 0 for none. Offset 170 holds the stereo links: 0x80
    // marks a half of a pair, and the low bits of the left half give the index of its right
    // partner.
    std::vector<uint8_t> Bytes(uint32_t offset) { return {m.storage() + offset, m.storage() + offset + 6}; }
    // The word last sent for the mixer input's route in the low band.
    uint32_t SentWord(MixerInput& mixerInput)
    {
        // Searched from the newest write back, because earlier commands leave their own writes in
        // the record and other bands' tables are mixed in with table 0.
        for (auto write = m.device.routerWrites.rbegin(); write != m.device.routerWrites.rend(); ++write)
            if (write->table == 0)
                return write->words.at(mixerInput.RouteIndex(0));
        ADD_FAILURE() << "no router write";
        return 0;
    }
    RoutingPin* RoutedSource(MixerInput& mixerInput, uint32_t band = 0)
    {
        // Null means either that the band has no route for this mixer input or that the route has
        // no source. A test that must tell the two apart asks FindRoute directly.
        const Router::Route* route = m.model->RouterFeature().Table(band).FindRoute(&mixerInput);
        return route != nullptr ? route->source : nullptr;
    }

    MixerModel m;
};

} // namespace

// Analogue 1 and 2 land in mixer inputs 0 and 1 as two mono inputs, while Playback 1-2 becomes one
// stereo pair in 2 and 3. That leaves two of the six free.
TEST_F(MixerTest, FreshBlockRoutesTheAnalogueInputsAndTheFirstPlaybackPair)
{
    EXPECT_EQ(Sources(), (std::vector<int>{0, 1, 4, 5, -1, -1}));
    EXPECT_TRUE(m.mixerInput(2).IsLeftHalf());
    EXPECT_EQ(m.mixerInput(2).RightPartner(), &m.mixerInput(3));
    EXPECT_TRUE(m.mixerInput(3).IsRightHalf());
    EXPECT_FALSE(m.mixerInput(0).IsStereo());
    EXPECT_EQ(freeInputs(), 2u);
    EXPECT_EQ(Bytes(140), (std::vector<uint8_t>{1, 2, 5, 6, 0, 0}));
    // Link byte 0x83 says that mixer input 2 is stereo and its right half is mixer input 3. The
    // right half stores a bare 0x80, with no index pointing back.
    EXPECT_EQ(Bytes(170), (std::vector<uint8_t>{0, 0, 0x83, 0x80, 0, 0}));
    // The routes follow, in the bands with a mixer only.
    EXPECT_EQ(RoutedSource(m.mixerInput(0)), &m.deviceInput(0));
    EXPECT_EQ(RoutedSource(m.mixerInput(3), 1), &m.deviceInput(5));
    // In the high band the route itself is absent, which is more than a route without a source.
    EXPECT_EQ(m.model->RouterFeature().Table(2).FindRoute(&m.mixerInput(0)), nullptr);

    // Right halves report no source.
    const std::string values = m.Values();
    EXPECT_NE(values.find(item(m.mixerInputs().FreeInputs().Id(), "2")), std::string::npos);
    EXPECT_NE(values.find(item(m.mixerInput(2).SourceValue().Id(), std::to_string(m.sourceId(4)))), std::string::npos);
    // The search includes both quotes, so that id 12 cannot match inside id 123. Mixer input 4 is
    // empty and leaves out its stereo value too.
    EXPECT_EQ(values.find("id=\"" + std::to_string(m.mixerInput(3).SourceValue().Id()) + "\""), std::string::npos);
    EXPECT_NE(values.find(item(m.mixerInput(3).StereoValue().Id(), "true")), std::string::npos);
    EXPECT_EQ(values.find("id=\"" + std::to_string(m.mixerInput(4).StereoValue().Id()) + "\""), std::string::npos);
}

// The talkback input takes the index and pin just past the last ordinary mixer input: index 6 and
// pin 0x600 + 6. In band 2, which has no mixer, the pin is 0.
TEST_F(MixerTest, TalkbackMixerInputIsAnExtraDestinationWithoutItems)
{
    MixerInput* talkback = m.mixerInputs().TalkbackMixerInput();
    ASSERT_NE(talkback, nullptr);
    EXPECT_EQ(talkback->MixerIndex(), 6u);
    EXPECT_EQ(talkback->Pin(0), 0x606u);
    EXPECT_EQ(talkback->Pin(2), 0u);
    // Its index is told to the device; its route follows the mixer inputs'.
    EXPECT_EQ(m.device.memory[0x100], 6);
    const auto& routes = m.model->RouterFeature().Table(0).Routes();
    ASSERT_FALSE(routes.empty());
    EXPECT_EQ(routes.back().destination, talkback);
    // Checked against mixer input 5 because routes are addressed by position: a destination
    // slipped in between would shift the talkback word in the table sent to the device.
    EXPECT_EQ(talkback->RouteIndex(0), m.mixerInput(5).RouteIndex(0) + 1);
}

// Clients address items by id, so the order of registration is part of what they see. From the
// first command id f, the five items take f to f+4, the six mixer inputs take two each from f+5 to
// f+16, and the first mix follows at f+17.
TEST_F(MixerTest, DescriptionAndRegistrationOrder)
{
    std::ostringstream stream;
    m.mixer().Write(stream, true);
    const std::string text = stream.str();
    const uint32_t first = firstCommandId();
    std::string expected = "<mixer><available id=\"" + std::to_string(m.mixer().Available().Id()) +
                           "\"/><inputs><add-input id=\"" + std::to_string(first) +
                           "\"/><add-input-without-reset id=\"" + std::to_string(first + 1) +
                           "\"/><add-stereo-input id=\"" + std::to_string(first + 2) + "\"/><remove-input id=\"" +
                           std::to_string(first + 3) + "\"/><free-inputs id=\"" + std::to_string(first + 4) + "\"/>";
    for (uint32_t i = 0; i < 6; ++i)
        expected += "<input><source id=\"" + std::to_string(first + 5 + 2 * i) + "\"/><stereo id=\"" +
                    std::to_string(first + 6 + 2 * i) + "\"/></input>";
    expected += "</inputs><mixes><mix id=\"" + std::to_string(first + 17) + "\"";
    // Only the head and the tail of the text are compared, which keeps the test independent of
    // what each mix writes about itself.
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    EXPECT_EQ(text.substr(text.size() - 16), "</mixes></mixer>");
    // "available" comes after the last mix's meter.
    EXPECT_EQ(m.mixer().Available().Id(), m.mix(3).Meter().Id() + 1);
}

TEST_F(MixerTest, AddStereoInputRefusesTheRightChannelOfAPair)
{
    struct Case
    {
        uint32_t id;
        std::string logged;
    };
    // A known right channel is logged with its own id, whereas an id that matches no device input
    // is logged as 0.
    const Case cases[] = {{m.sourceId(5), std::to_string(m.sourceId(5))}, {9999, "0"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        ErrorCapture capture;
        m.Set({{addStereoInput(), std::to_string(c.id)}});
        EXPECT_NE(capture.Take().find(" -ERROR- Failed to add stereo mixer input for source ID = " + c.logged),
                  std::string::npos);
        EXPECT_EQ(Sources(), (std::vector<int>{0, 1, 4, 5, -1, -1}));
    }
}

// A refused add is answered with what the mixer keeps: the free inputs, and
// the mixer inputs that hold the source or its partner.
TEST_F(MixerTest, ARefusedAddIsAnsweredWithWhatTheMixerKeeps)
{
    const std::string free = item(m.mixerInputs().FreeInputs().Id(), "2");
    // Builds the two items expected for a mixer input named in the answer, source first and then
    // stereo. The comparison below is on the whole answer, so the order counts.
    const auto held = [&](uint32_t k, const std::string& source, const char* stereo) {
        return item(m.mixerInput(k).SourceValue().Id(), source) + item(m.mixerInput(k).StereoValue().Id(), stereo);
    };
    struct Case
    {
        const char* name;
        uint32_t command;
        uint32_t id;
        std::string echo;
    };
    // A right channel's partner is its left channel, whose mixer input is
    // named too.
    const Case cases[] = {
        // Playback 2, the right half of a stereo mixer input, which reports none.
        {"RightChannelHeldAsAPair", addStereoInput(), m.sourceId(5),
         free + held(2, std::to_string(m.sourceId(4)), "true") + held(3, "0", "true")},
        // Analogue 2, a mono mixer input of its own, beside Analogue 1's.
        {"RightChannelHeldMono", addStereoInput(), m.sourceId(1),
         free + held(0, std::to_string(m.sourceId(0)), "false") + held(1, std::to_string(m.sourceId(1)), "false")},
        {"RightChannelNotInTheMixer", addStereoInput(), m.sourceId(3), free},
        {"NoSuchInput", addInput(), 9999, free},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ErrorCapture capture;
        // An exact match also proves that nothing else is reported, so a refusal must not touch
        // unrelated items.
        EXPECT_EQ(m.Set({{c.command, std::to_string(c.id)}}), c.echo);
        EXPECT_NE(capture.Take().find("Failed to add stereo mixer input"), std::string::npos);
        EXPECT_EQ(Sources(), (std::vector<int>{0, 1, 4, 5, -1, -1}));
    }
}

// The mono add first takes Playback 2 out of the mixer, and its pair goes with it, which frees
// mixer inputs 2 and 3. Playback 2 then takes the first free one, 2, and Playback 1 is gone. Three
// are free: two before, plus two, minus one.
TEST_F(MixerTest, AddingTheRightChannelOfAStereoPairDissolvesThePair)
{
    const std::string echo = m.Set({{addInput(), std::to_string(m.sourceId(5))}});
    EXPECT_EQ(Sources(), (std::vector<int>{0, 1, 5, -1, -1, -1}));
    EXPECT_FALSE(m.mixerInput(2).IsStereo());
    EXPECT_FALSE(m.mixerInput(3).IsStereo());
    EXPECT_EQ(freeInputs(), 3u);
    EXPECT_EQ(Bytes(140), (std::vector<uint8_t>{1, 2, 6, 0, 0, 0}));
    // Both link bytes must be cleared. A leftover 0x80 would bring back half a pair when the block
    // is next read.
    EXPECT_EQ(Bytes(170), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_NE(echo.find(item(m.mixerInputs().FreeInputs().Id(), "3")), std::string::npos) << echo;
    EXPECT_NE(echo.find(item(m.mixerInput(3).StereoValue().Id(), "false")), std::string::npos) << echo;
    EXPECT_EQ(RoutedSource(m.mixerInput(3)), nullptr);
}

TEST_F(MixerTest, AddingAnInputAlreadyInTheMixerMovesItAndResetsLevelsOnRequest)
{
    struct Case
    {
        bool reset;
        float gain;
    };
    // Each round sets the gain and the solo afresh, because the round before it may have reset
    // them.
    for (const Case c : {Case{true, 0.0f}, Case{false, -10.0f}})
    {
        SCOPED_TRACE(c.reset);
        m.Set({{m.input(1, 0).Gain().Id(), "-10"}, {m.input(1, 0).Solo().Id(), "true"}});
        // Dropping the records here makes the vector found below the one caused by the add, not by
        // the gain or solo change.
        m.Forget();
        m.Set({{c.reset ? addInput() : addInputWithoutReset(), std::to_string(m.sourceId(0))}});
        // Removed first, so the first free mixer input is its own again.
        EXPECT_EQ(Sources(), (std::vector<int>{0, 1, 4, 5, -1, -1}));
        EXPECT_FLOAT_EQ(m.input(1, 0).Gain().Value(), c.gain);
        // The removal takes the solo; the coefficients are sent again.
        EXPECT_FALSE(m.input(1, 0).Solo().Value());
        ASSERT_EQ(m.device.vectors.count(1), 1u);
        // The coefficient is linear: 0 dB gives 1.0, and the kept -10 dB gives 10^(-10/20) =
        // 0.31623.
        EXPECT_NEAR(m.device.vectors[1][0], c.reset ? 1.0f : 0.31623f, 1e-5);
        EXPECT_EQ(freeInputs(), 2u);
    }
}

// The two halves of a pair need not be neighbours, which is why the link byte has to store the
// partner's index.
TEST_F(MixerTest, StereoInputTakesTheFirstTwoFreeMixerInputsWhereverTheyAre)
{
    // Sets up a gap: with the mixer emptied, Analogue 1 takes 0 and Analogue 2 takes 1, and
    // removing Analogue 1 frees 0 again. The stereo add must then use 0 and 2, around the occupied
    // 1.
    m.Set({{removeInput(), "0"}});
    m.Set({{addInput(), std::to_string(m.sourceId(0))}});
    m.Set({{addInput(), std::to_string(m.sourceId(1))}});
    m.Set({{removeInput(), std::to_string(m.sourceId(0))}});
    ASSERT_EQ(Sources(), (std::vector<int>{-1, 1, -1, -1, -1, -1}));

    m.Set({{addStereoInput(), std::to_string(m.sourceId(2))}});
    EXPECT_EQ(Sources(), (std::vector<int>{2, 1, 3, -1, -1, -1}));
    EXPECT_EQ(m.mixerInput(0).RightPartner(), &m.mixerInput(2));
    EXPECT_TRUE(m.mixerInput(2).IsRightHalf());
    // 0x82 in the first byte is the stereo flag with partner 2. The mono input between the halves
    // keeps a zero link byte.
    EXPECT_EQ(Bytes(170), (std::vector<uint8_t>{0x82, 0, 0x80, 0, 0, 0}));
    EXPECT_EQ(Bytes(140), (std::vector<uint8_t>{3, 2, 4, 0, 0, 0}));
    EXPECT_EQ(RoutedSource(m.mixerInput(2)), &m.deviceInput(3));
    EXPECT_EQ(freeInputs(), 3u);
}

TEST_F(MixerTest, RemoveInputCommands)
{
    // An id that names no device input changes nothing.
    m.Set({{removeInput(), "9999"}});
    EXPECT_EQ(Sources(), (std::vector<int>{0, 1, 4, 5, -1, -1}));

    // The right channel of a stereo mixer input takes its pair with it.
    m.Set({{removeInput(), std::to_string(m.sourceId(5))}});
    EXPECT_EQ(Sources(), (std::vector<int>{0, 1, -1, -1, -1, -1}));
    EXPECT_FALSE(m.mixerInput(2).IsStereo());
    EXPECT_EQ(freeInputs(), 4u);

    // 0 removes everything.
    const std::string echo = m.Set({{removeInput(), "0"}});
    EXPECT_EQ(Sources(), (std::vector<int>(6, -1)));
    EXPECT_EQ(freeInputs(), 6u);
    EXPECT_NE(echo.find(item(m.mixerInputs().FreeInputs().Id(), "6")), std::string::npos) << echo;
    EXPECT_NE(echo.find(item(m.mixerInput(0).SourceValue().Id(), "0")), std::string::npos) << echo;
    EXPECT_EQ(Bytes(140), (std::vector<uint8_t>(6, 0)));
    EXPECT_EQ(RoutedSource(m.mixerInput(0)), nullptr);
    // The cleared routes reach the device.
    EXPECT_EQ(SentWord(m.mixerInput(0)), 0x600u);
}

// The S/PDIF pair fills the last two mixer inputs, 4 and 5. The word for mixer input 5 is then
// S/PDIF R's pin, 0x201, above its own pin, 0x605.
TEST_F(MixerTest, AddInputWithoutAFreeMixerInputFails)
{
    m.Set({{addStereoInput(), std::to_string(m.sourceId(2))}});
    ASSERT_EQ(freeInputs(), 0u);
    EXPECT_EQ(SentWord(m.mixerInput(5)), (0x201u << 12) | 0x605u);
    // Playback 3 is a left channel that is not in the mixer, so lack of room is the one reason
    // left for refusing the stereo add.
    for (const uint32_t command : {addInput(), addStereoInput()})
    {
        SCOPED_TRACE(command);
        ErrorCapture capture;
        // The client is told the mixer is full.
        EXPECT_EQ(m.Set({{command, std::to_string(m.sourceId(6))}}), item(m.mixerInputs().FreeInputs().Id(), "0"));
        EXPECT_NE(
            capture.Take().find("Failed to add stereo mixer input for source ID = " + std::to_string(m.sourceId(6))),
            std::string::npos);
        EXPECT_EQ(Sources(), (std::vector<int>{0, 1, 4, 5, 2, 3}));
    }
}

// A stereo add refused for want of room leaves the mixer as it was: the
// left channel, alone in a full mixer, keeps its mixer input, its bytes and
// its route, and the client is told so.
TEST_F(MixerTest, ARefusedStereoAddLeavesTheMixerAsItWas)
{
    // Fills the mixer with Analogue 1 alone: S/PDIF takes 4 and 5, removing Analogue 2 frees 1,
    // and Playback 3 takes it.
    m.Set({{addStereoInput(), std::to_string(m.sourceId(2))},
           {removeInput(), std::to_string(m.sourceId(1))},
           {addInput(), std::to_string(m.sourceId(6))}});
    ASSERT_EQ(Sources(), (std::vector<int>{0, 6, 4, 5, 2, 3}));
    ASSERT_EQ(freeInputs(), 0u);
    const auto sourceBytes = Bytes(140);
    const auto linkBytes = Bytes(170);
    const size_t routerWrites = m.device.routerWrites.size();
    ErrorCapture capture;
    // Making Analogue 1 stereo would free its own mixer input, but a pair needs two. Room
    // therefore has to be judged before anything is removed, or the channel would be lost on
    // failure.
    EXPECT_EQ(m.Set({{addStereoInput(), std::to_string(m.sourceId(0))}}),
              item(m.mixerInputs().FreeInputs().Id(), "0") +
                  item(m.mixerInput(0).SourceValue().Id(), std::to_string(m.sourceId(0))) +
                  item(m.mixerInput(0).StereoValue().Id(), "false"));
    EXPECT_NE(capture.Take().find("Failed to add stereo mixer input for source ID = " + std::to_string(m.sourceId(0))),
              std::string::npos);
    EXPECT_EQ(Sources(), (std::vector<int>{0, 6, 4, 5, 2, 3}));
    EXPECT_EQ(freeInputs(), 0u);
    EXPECT_EQ(Bytes(140), sourceBytes);
    EXPECT_EQ(Bytes(170), linkBytes);
    // The count is compared because even rewriting the same routes would mean that the refused
    // command had reached the router.
    EXPECT_EQ(m.device.routerWrites.size(), routerWrites);
}

// A lone playback input makes no pair, so that step of the default routing fails with an error.
// The analogue inputs routed before it stay, and four of six mixer inputs are free.
TEST(MixerDefaults, WithoutAPlaybackPairOnlyTheAnalogueInputsAreRouted)
{
    initialisePanTables();
    MixerModel m;
    ASSERT_EQ(m.Load(mixerDescription("<inputs><analogue name=\"A1\" pin=\"1\"/><analogue name=\"A2\" pin=\"2\"/>"
                                      "<spdif-rca name=\"L\" pin=\"3\"/><playback name=\"P1\" pin=\"4\"/></inputs>")),
              "");
    ErrorCapture capture;
    std::ostringstream stream;
    // Initialise is called directly instead of through Mount, whose own capture would take the
    // error that this test looks for.
    m.model->Initialise(stream);
    EXPECT_NE(capture.Take().find(" -ERROR- Failed to route default mixer inputs"), std::string::npos);
    EXPECT_EQ(m.storage()[140], 1);
    EXPECT_EQ(m.storage()[141], 2);
    EXPECT_EQ(m.storage()[142], 0);
    EXPECT_EQ(m.mixerInputs().FreeInputs().Value(), 4u);
}

// Source bytes start at 140 and link bytes at 170, so a 31st mixer input would write its source
// over the first link byte.
TEST(MixerDescriptionFile, MoreMixerInputsThanTheStoreHoldsAreRefused)
{
    MixerModel m;
    EXPECT_EQ(m.Load(mixerDescription(mixerInputsSection(), "<mixer><inputs num=\"31\"/><mixes num=\"2\"/></mixer>")),
              "Too many mixer inputs (at most 30): 31");
    MixerModel bad;
    EXPECT_EQ(bad.Load(mixerDescription(mixerInputsSection(), "<mixer low=\"maybe\"><inputs num=\"3\"/></mixer>")),
              "XML boolean parsing error: maybe");
}

TEST_F(MixerTest, MixerIsUnavailableInABandWithoutIt)
{
    // At the starting rate the mixer is there. Band 1 has pins as well, and band 2 has none
    // because the description says high="false".
    EXPECT_TRUE(m.mixer().Available().Value());
    EXPECT_EQ(m.mixerInput(0).Pin(1), 0x600u);
    EXPECT_EQ(m.mixerInput(0).Pin(2), 0u);

    // The fake device's rate is set by hand ahead of the command, so that the device and the
    // command agree on the new rate. The same is done on the way back to 96000.
    m.device.rate = 192000;
    const uint32_t rate = m.model->ClockingFeature().SampleRateItemRef().Id();
    std::string echo = m.Set({{rate, "192000"}});
    EXPECT_NE(echo.find(item(m.mixer().Available().Id(), "false")), std::string::npos) << echo;
    EXPECT_FALSE(m.mixer().Available().Value());

    m.device.rate = 96000;
    echo = m.Set({{rate, "96000"}});
    EXPECT_NE(echo.find(item(m.mixer().Available().Id(), "true")), std::string::npos) << echo;
}

namespace {

// One preset name with the state it must leave, given for each of the nine mixer inputs.
struct PresetCase
{
    const char* preset;
    std::vector<int> sources; // device input per mixer input, -1 none
    // 1 for either half of a pair, 0 for a mono or empty mixer input.
    std::vector<int> stereo;
};

// Inputs: 0-7 Analogue 1-8, 8-9 S/PDIF, 10-11 ADAT 1-2, 12-13 Playback
// 1-2; 9 mixer inputs.
std::string presetDescription()
{
    // No input has a stereo-name here, yet the playback inputs are still expected to be paired.
    // The analogue pins are written in decimal, so 0x101 appears as 257.
    std::string inputs = "<inputs>";
    for (int i = 1; i <= 8; ++i)
        inputs += "<analogue name=\"Analogue " + std::to_string(i) + "\" pin=\"" + std::to_string(0x100 + i) + "\"/>";
    inputs += "<spdif-rca name=\"S/PDIF L\" pin=\"0x200\"/><spdif-rca name=\"S/PDIF R\" pin=\"0x201\"/>"
              "<adat name=\"ADAT 1\" pin=\"0x300\"/><adat name=\"ADAT 2\" pin=\"0x301\"/>"
              "<playback name=\"Playback 1\" pin=\"0x400\"/><playback name=\"Playback 2\" pin=\"0x401\"/></inputs>";
    return mixerDescription(inputs, mixerSection(9, 2));
}

class MixerPreset : public ::testing::TestWithParam<PresetCase>
{};

} // namespace

// Presets that run out of mixer inputs stop at the last one: "Analogue + Digital" puts the
// playback pair in 0 and 1, then Analogue 1 to 7 in the other seven, and leaves out the rest.
// "Dante" finds no inputs of its own kind here and keeps just the playback pair.
TEST_P(MixerPreset, FillsTheMixerInputsInOrder)
{
    initialisePanTables();
    MixerModel m;
    ASSERT_EQ(m.Load(presetDescription()), "");
    m.Mount();
    // A level away from its default, so that the reset checked at the end is a real change.
    m.Set({{m.input(0, 0).Gain().Id(), "-7"}});
    m.mixer().ApplyPreset("Moravel", "Test", GetParam().preset);
    m.Pass();

    std::vector<int> sources;
    std::vector<int> stereo;
    for (const auto& mixerInput : m.mixerInputs().List())
    {
        sources.push_back(mixerInput->Source() != nullptr ? mixerInput->Source()->Index() : -1);
        stereo.push_back(mixerInput->IsStereo());
    }
    EXPECT_EQ(sources, GetParam().sources);
    EXPECT_EQ(stereo, GetParam().stereo);
    // The stored bytes say the same.
    for (size_t i = 0; i < sources.size(); ++i)
        EXPECT_EQ(m.storage()[140 + i], sources[i] + 1) << i;
    // The mixes' part of the preset reset every level.
    EXPECT_FLOAT_EQ(m.input(0, 0).Gain().Value(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Presets, MixerPreset,
    ::testing::Values(PresetCase{"8 Channel Analogue", {0, 1, 2, 3, 4, 5, 6, 7, -1}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      PresetCase{"2 Channel Analogue", {0, 1, 12, 13, -1, -1, -1, -1, -1}, {0, 0, 1, 1, 0, 0, 0, 0, 0}},
                      PresetCase{"Any other name", {0, 1, 12, 13, -1, -1, -1, -1, -1}, {0, 0, 1, 1, 0, 0, 0, 0, 0}},
                      PresetCase{"Digital", {12, 13, 8, 9, 10, 11, -1, -1, -1}, {1, 1, 0, 0, 0, 0, 0, 0, 0}},
                      PresetCase{"Analogue + Digital", {12, 13, 0, 1, 2, 3, 4, 5, 6}, {1, 1, 0, 0, 0, 0, 0, 0, 0}},
                      PresetCase{"Dante", {12, 13, -1, -1, -1, -1, -1, -1, -1}, {1, 1, 0, 0, 0, 0, 0, 0, 0}},
                      PresetCase{"Empty", std::vector<int>(9, -1), std::vector<int>(9, 0)},
                      PresetCase{"Clear Custom Mix", std::vector<int>(9, -1), std::vector<int>(9, 0)}),
    [](const ::testing::TestParamInfo<PresetCase>& info) {
        // The framework wants test names made of letters and digits, so "Analogue + Digital"
        // becomes AnalogueDigital. Two presets that differ only in spaces or signs would collide.
        // The cast is needed because isalnum is undefined for negative char values.
        std::string name;
        for (const char c : std::string(info.param.preset))
            if (std::isalnum(static_cast<unsigned char>(c)))
                name += c;
        return name;
    });

TEST_F(MixerTest, SnapshotRestoresTheMixerInputsByName)
{
    // Playback sits in 2 and 3 and S/PDIF behind it in 4 and 5, an order the default routing would
    // not give, so the check after loading cannot pass by accident.
    m.Set({{addStereoInput(), std::to_string(m.sourceId(2))}});
    m.Set({{m.input(0, 4).Gain().Id(), "-8"}});
    ASSERT_EQ(Sources(), (std::vector<int>{0, 1, 4, 5, 2, 3}));

    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("device");
    document.InsertEndChild(root);
    m.mixer().SaveSnapshot(root, document);
    const tinyxml2::XMLElement* mixer = root->FirstChildElement("mixer");
    ASSERT_NE(mixer, nullptr);
    EXPECT_STREQ(mixer->FirstChildElement()->Name(), "mixes");
    const tinyxml2::XMLElement* inputs = mixer->FirstChildElement("inputs");
    ASSERT_NE(inputs, nullptr);
    // The third element is mixer input 2, the left half of the playback pair. Its source is saved
    // by name and its right partner by mixer input index.
    const tinyxml2::XMLElement* third = inputs->FirstChildElement()->NextSiblingElement()->NextSiblingElement();
    EXPECT_STREQ(third->Attribute("source"), "Playback 1");
    EXPECT_STREQ(third->Attribute("right"), "3");
    EXPECT_STREQ(third->Attribute("stereo"), "true");

    // Empties the mixer and moves the gain away from -8, so whatever is found after loading must
    // have come from the snapshot.
    m.Set({{removeInput(), "0"}, {m.input(0, 4).Gain().Id(), "0"}});
    ASSERT_EQ(freeInputs(), 6u);
    m.mixer().LoadSnapshot(mixer);
    m.Pass();
    EXPECT_EQ(Sources(), (std::vector<int>{0, 1, 4, 5, 2, 3}));
    EXPECT_EQ(m.mixerInput(4).RightPartner(), &m.mixerInput(5));
    EXPECT_EQ(freeInputs(), 0u);
    EXPECT_FLOAT_EQ(m.input(0, 4).Gain().Value(), -8.0f);
    EXPECT_EQ(RoutedSource(m.mixerInput(5)), &m.deviceInput(3));
    // Both halves show their sources again, the right one included.
    for (const auto& mixerInput : m.mixerInputs().List())
        EXPECT_EQ(mixerInput->SourceValue().Value(),
                  mixerInput->Source() != nullptr ? mixerInput->Source()->SourceId() : 0u)
            << "mixer input " << mixerInput->MixerIndex();
}

TEST_F(MixerTest, StoredAssignmentsAreReadAtMount)
{
    // A second model, seeded before it is loaded, since the fixture's own has already been given
    // the default routing.
    MixerModel again;
    again.SeedValidAppStorage();
    // Mixer input 1 holds S/PDIF L with mixer input 4 as its right half;
    // mixer input 0 names an input that does not exist.
    again.storage()[140] = 40;
    // Byte 141 holds 3, which is device input 2 plus one. Link byte 171 is 0x84, stereo with
    // partner 4, and 174 marks that partner as a right half. The 40 in byte 140 would be device
    // input 39.
    again.storage()[141] = 3;
    again.storage()[171] = 0x84;
    again.storage()[174] = 0x80;
    // Comes after the last byte is changed, since the checksum has to match the block as it will
    // be read.
    again.FixChecksum();
    ASSERT_EQ(again.Load(), "");
    again.Mount();
    std::vector<int> sources;
    for (const auto& mixerInput : again.mixerInputs().List())
        sources.push_back(mixerInput->Source() != nullptr ? mixerInput->Source()->Index() : -1);
    // Mixer input 4 gets S/PDIF R although no source byte is written for it here. The unknown
    // source in mixer input 0 counts as none, so four are free.
    EXPECT_EQ(sources, (std::vector<int>{-1, 2, -1, -1, 3, -1}));
    EXPECT_EQ(again.mixerInput(1).RightPartner(), &again.mixerInput(4));
    EXPECT_EQ(again.mixerInputs().FreeInputs().Value(), 4u);
}
