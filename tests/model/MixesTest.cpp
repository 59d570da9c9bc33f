// Mixes: coefficients under the pan law, the stereo rules of the setters,
// the App Storage regions of the mix settings, description, values,
// snapshots and presets.

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "server/model/AppStorageBlock.h"
#include "server/model/features/Mixes.h"
#include "server/model/features/PanTables.h"
#include "tests/model/MixerModelFixture.h"

using namespace modeltest;

namespace {

// After a fresh block: mixer inputs 0 and 1 are Analogue 1 and 2 (mono),
// 2 and 3 a stereo pair on Playback 1-2, 4 and 5 free; every level 0 dB.
struct MixesTest : ::testing::Test
{
    // Runs before each test body. Load answers an empty string on success, so a description that
    // fails to load stops the test here, before Mount works on a half-built model.
    void SetUp() override
    {
        // The pan tables are filled at run time, and tests below read StereoPanTable directly, so
        // this comes before any coefficient is computed.
        initialisePanTables();
        ASSERT_EQ(m.Load(), "");
        m.Mount();
    }
    // The four helpers turn a mix and input index into the id of one item. These ids are what Set
    // takes and what the echo strings are searched for.
    uint32_t gainId(uint32_t mix, uint32_t input) { return m.input(mix, input).Gain().Id(); }
    uint32_t panId(uint32_t mix, uint32_t input) { return m.input(mix, input).Pan().Id(); }
    uint32_t muteId(uint32_t mix, uint32_t input) { return m.input(mix, input).Mute().Id(); }
    uint32_t soloId(uint32_t mix, uint32_t input) { return m.input(mix, input).Solo().Id(); }
    // Makes mixes 0 and 1 a stereo pair, as an output pair playing them does.
    void MakeStereoPair()
    {
        // Pairing itself makes the model send again. Pass carries that out and Forget drops what
        // the device recorded, so a test that calls this sees only the traffic of its own sets.
        m.mix(0).SetStereo(true);
        m.Pass();
        m.Forget();
    }

    // The test framework builds a new fixture for each test, so no setting, recorded vector or
    // stereo pairing carries over from one test to the next.
    MixerModel m;
};

} // namespace

TEST_F(MixesTest, GainGivesTheLinearCoefficientOfAMonoMix)
{
    struct Case
    {
        const char* gain;
        float coefficient;
    };
    // The coefficient is 10^(dB/20): 6 gives 1.99526, -6 gives 0.50119 and -20 gives 0.1. The
    // bottom of the range, -128, counts as silence, and so does text that parses to NaN. Each gain
    // differs from the one before it, so each set is a real change; starting with 0 would repeat
    // the level a fresh block already has.
    const Case cases[] = {{"-128", 0.0f}, {"0", 1.0f}, {"6", 1.99526f}, {"-6", 0.50119f}, {"-20", 0.1f}, {"nan", 0.0f}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.gain);
        m.Forget();
        m.Set({{gainId(0, 0), c.gain}});
        // The count is asserted first because indexing a missing key would create an empty vector,
        // and reading its element 0 would be undefined.
        ASSERT_EQ(m.device.vectors.count(0), 1u);
        EXPECT_NEAR(m.device.vectors[0][0], c.coefficient, 1e-5);
        // One float per mixer input, the others untouched.
        ASSERT_EQ(m.device.vectors[0].size(), 6u);
        EXPECT_FLOAT_EQ(m.device.vectors[0][1], 1.0f);
        // Only the mix whose input changed is sent.
        EXPECT_EQ(m.device.vectors.count(1), 0u);
    }
}

TEST_F(MixesTest, MuteAndSoloSilenceInputsOfTheirOwnMix)
{
    // Input 1 is muted at 0 dB, so its 0 can only come from the mute; input 0 keeps its full level
    // beside it.
    m.Set({{muteId(0, 1), "true"}});
    EXPECT_EQ(m.device.vectors[0][1], 0.0f);
    EXPECT_EQ(m.device.vectors[0][0], 1.0f);

    m.Forget();
    // The mute is lifted in the same set as the solo starts. Were it left on, the 0 at input 1
    // would not show whether the solo or the mute caused it.
    m.Set({{muteId(0, 1), "false"}, {soloId(0, 0), "true"}});
    // Every other assigned input of mix 0 falls silent, both halves of the
    // stereo mixer input too; mix 1 is not touched.
    EXPECT_EQ(m.device.vectors[0], (std::vector<float>{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m.device.vectors.count(1), 0u);

    // A solo in another mix changes nothing in mix 0.
    m.Forget();
    m.Set({{soloId(0, 0), "false"}, {soloId(1, 1), "true"}});
    // With its solo gone, mix 0 is back to full level on the four inputs that have a source.
    // Inputs 4 and 5 are free and stay at 0 although their gain is 0 dB.
    EXPECT_EQ(m.device.vectors[0], (std::vector<float>{1, 1, 1, 1, 0, 0}));
    EXPECT_EQ(m.device.vectors[1], (std::vector<float>{0, 1, 0, 0, 0, 0}));
}

TEST_F(MixesTest, StereoPairPansAMonoMixerInputWithTheLinearLaw)
{
    MakeStereoPair();
    struct Case
    {
        int pan;
        float left;
        float right;
    };
    // The side being panned away from is reduced by |pan|/100 while the other stays at full level:
    // 50 gives left 1 - 0.5 = 0.5 and right 1, and the centre leaves both at 1. EXPECT_FLOAT_EQ
    // allows four units in the last place, about 4e-9 near 0.01, so the expected value for 99 has
    // to carry its rounding and cannot be written as 0.01.
    const Case cases[] = {
        {-100, 1.0f, 0.0f}, {0, 1.0f, 1.0f}, {50, 0.5f, 1.0f}, {99, 0.01000005f, 1.0f}, {-50, 1.0f, 0.5f}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pan);
        m.Forget();
        m.Set({{panId(0, 0), std::to_string(c.pan)}});
        // The left mix computes both vectors; the right one is sent in the
        // same pass.
        ASSERT_EQ(m.device.vectors.count(0), 1u);
        ASSERT_EQ(m.device.vectors.count(1), 1u);
        EXPECT_FLOAT_EQ(m.device.vectors[0][0], c.left);
        EXPECT_FLOAT_EQ(m.device.vectors[1][0], c.right);
    }
}

TEST_F(MixesTest, WorkedExampleOfAPannedMonoInputInAStereoPair)
{
    MakeStereoPair();
    // Gain and pan multiply. -6 dB is 0.50119; pan 50 halves it on the left to 0.25059 and leaves
    // the right at 0.50119.
    m.Set({{gainId(0, 0), "-6.0"}, {panId(0, 0), "50"}});
    EXPECT_NEAR(m.device.vectors[0][0], 0.25059f, 1e-5);
    EXPECT_NEAR(m.device.vectors[1][0], 0.50119f, 1e-5);
}

TEST_F(MixesTest, StereoMixerInputKeepsItsHalvesApartInAPairAndTogetherInAMonoMix)
{
    // Mono mix 2: the same coefficient on both halves, whatever the pan.
    m.Set({{panId(2, 2), "80"}, {gainId(2, 2), "-20"}});
    // Only input 2, the left half, was set, yet input 3 has the same 0.1. Pan 80 plays no part
    // because a mono mix has no second side to move the signal to.
    EXPECT_NEAR(m.device.vectors[2][2], 0.1f, 1e-6);
    EXPECT_NEAR(m.device.vectors[2][3], 0.1f, 1e-6);

    // Stereo pair 0-1: left half to the left mix, right half to the right.
    MakeStereoPair();
    // The gain of this input in mix 0 is still 0 dB, so the coefficients below are the bare table
    // values.
    m.Set({{panId(0, 2), "50"}});
    // The table is indexed by signed pan. The left half reads it at the pan and the right half at
    // the negated pan, so one setting of 50 uses entry 50 for the left and entry -50 for the
    // right. The two cross terms are 0, which keeps the halves apart.
    EXPECT_FLOAT_EQ(m.device.vectors[0][2], StereoPanTable[50]);
    EXPECT_FLOAT_EQ(m.device.vectors[0][3], 0.0f);
    EXPECT_FLOAT_EQ(m.device.vectors[1][2], 0.0f);
    EXPECT_FLOAT_EQ(m.device.vectors[1][3], StereoPanTable[-50]);
}

TEST_F(MixesTest, SettingsOnAStereoPairFollowTheLeftChannels)
{
    MakeStereoPair();
    // The left mix's gain on the left half reaches both halves of both mixes.
    const std::string echo = m.Set({{gainId(0, 2), "-3"}});
    // One set on mix 0, input 2 has to show up at four places: both halves in the left mix and
    // both in the right. Each must also be echoed, or a client would go on showing the old level
    // for the three items it did not set itself.
    for (const uint32_t mix : {0u, 1u})
        for (const uint32_t input : {2u, 3u})
        {
            EXPECT_FLOAT_EQ(m.input(mix, input).Gain().Value(), -3.0f);
            EXPECT_NE(echo.find(item(gainId(mix, input), "-3")), std::string::npos) << echo;
        }
    // Pan reaches the right half unchanged, not negated.
    m.Set({{panId(0, 2), "-40"}});
    // The item holds the same sign on both halves; the negation for the right half belongs to the
    // table lookup and not to the stored value.
    EXPECT_EQ(m.input(0, 3).Pan().Value(), -40);
    EXPECT_EQ(m.input(1, 2).Pan().Value(), -40);
}

TEST_F(MixesTest, RefusedSetsLogAWarningAndChangeNothing)
{
    MakeStereoPair();
    struct Case
    {
        uint32_t id;
        const char* value;
        const char* warning;
        const char* held; // what the client is answered
    };
    // Two rules are covered. The right half of a stereo mixer input refuses sets even in a mono
    // mix, as the solo on mix 2, input 3 shows. The right mix of a stereo pair refuses them even
    // for a mono mixer input, as the sets on mix 1 show. Each value differs from the one held, so
    // a set that slipped through would be seen.
    const Case cases[] = {
        {gainId(0, 3), "-10", "Attempt to set gain on stereo Right mixer input", "0"},
        {gainId(1, 0), "-10", "Attempt to set stereo gain on odd mix", "0"},
        {panId(0, 3), "30", "Attempt to set pan on Right mix input", "0"},
        {muteId(0, 3), "true", "Attempt to set mute on Right mix input", "false"},
        {muteId(1, 0), "true", "Attempt to set mute on Right mix", "false"},
        {soloId(2, 3), "true", "Attempt to set solo on Right mix input", "false"},
        {soloId(1, 1), "true", "Attempt to set solo on Right mix", "false"},
    };
    // A copy is taken, not a view, so that the comparison at the end is against the bytes as they
    // were before the first refused set.
    const std::vector<uint8_t> before(m.Block().begin(), m.Block().end());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.warning);
        ErrorCapture capture;
        const std::string echo = m.Set({{c.id, c.value}});
        const std::string log = capture.Take();
        EXPECT_NE(log.find(std::string(" -WARNING- ") + c.warning), std::string::npos) << log;
        // The whole echo is compared, not searched, so a refused set must report this one item and
        // nothing else. The answer puts the client's display back to the real value.
        EXPECT_EQ(echo, item(c.id, c.held)) << "a refused set is answered with the value held";
        EXPECT_EQ(m.device.mixerCalls, 0);
    }
    // The items still hold what they mirror, the block what it held.
    EXPECT_FLOAT_EQ(m.input(0, 3).Gain().Value(), 0.0f);
    EXPECT_FLOAT_EQ(m.input(1, 0).Gain().Value(), 0.0f);
    EXPECT_EQ(m.input(0, 3).Pan().Value(), 0);
    EXPECT_FALSE(m.input(1, 0).Mute().Value());
    // A dirty item would be picked up by a later pass, so a refusal must not leave the flag set.
    EXPECT_FALSE(m.input(1, 0).Mute().IsDirty());
    EXPECT_EQ(std::vector<uint8_t>(m.Block().begin(), m.Block().end()), before);
}

TEST_F(MixesTest, SettingsAreKeptInTheirAppStorageRegions)
{
    // No pair is made in this test, so mix 1 accepts sets of its own.
    const std::string echo = m.Set({{gainId(1, 4), "-6.5"},
                                    {panId(1, 4), "-20"},
                                    {muteId(3, 5), "true"},
                                    {soloId(3, 5), "true"},
                                    {panId(2, 1), "300"}});
    EXPECT_NE(echo.find(item(gainId(1, 4), "-6.5")), std::string::npos) << echo;
    // Each mix has 30 slots whatever the number of inputs in use. The regions adjoin: 16 mixes of
    // 30 floats from 3844 end at 5764, 480 pan bytes end at 6244, and 16 mute words end at 6308,
    // where the solo words begin. Mix 1, input 4 is slot 34, so its gain is at 3844 + 136 = 3980.
    EXPECT_FLOAT_EQ(m.StoredFloat(3844 + 4 * (30 * 1 + 4)), -6.5f);
    // Pan is one signed byte. Without the cast, -20 would be read as 236.
    EXPECT_EQ(static_cast<int8_t>(m.storage()[5764 + 30 * 1 + 4]), -20);
    // Mute and solo use one 32-bit word per mix with one bit per input: mix 3 is at 6244 + 12 =
    // 6256, and input 5 is bit 5, value 32.
    EXPECT_EQ(m.StoredWord(6244 + 4 * 3), 1u << 5);
    EXPECT_EQ(m.StoredWord(6308 + 4 * 3), 1u << 5);
    // Pan is clamped to the right end.
    EXPECT_EQ(m.input(2, 1).Pan().Value(), 100);
    // The clamped value is what gets stored. 300 would not fit in a signed byte.
    EXPECT_EQ(static_cast<int8_t>(m.storage()[5764 + 30 * 2 + 1]), 100);
    // The block on the device stays valid.
    EXPECT_TRUE(validateAppStorage(m.Block(), identityMonitorConverter()));
}

TEST(MixesMount, StoredSettingsAreReadBackAndSent)
{
    // This test does without the fixture because the block has to be filled before Load and the
    // mount, which the fixture's SetUp would already have done. It therefore prepares the pan
    // tables itself.
    initialisePanTables();
    MixerModel m;
    m.SeedValidAppStorage();
    float gain = -12.5f;
    // Copied byte by byte, since the storage is a byte array and a float pointer into it would
    // break the aliasing rules. Slot 61 puts the gain at 3844 + 244 = 4088.
    std::memcpy(m.storage() + 3844 + 4 * (30 * 2 + 1), &gain, sizeof gain);
    // 120 still fits in a signed byte, so it is read as a positive pan and clamped to 100, not
    // taken for a negative one.
    m.storage()[5764 + 30 * 2 + 1] = 120; // beyond the right end
    // Only the low byte of the little-endian mute word is written, which is enough for bit 1,
    // mixer input 1.
    m.storage()[6244 + 4 * 2] = 1u << 1;
    // An input without a source gets coefficient 0 whatever its gain. The source is needed for the
    // last check, where input 1 of mix 0 must come out at 1.
    m.storage()[140 + 1] = 2; // Analogue 2 into mixer input 1
    // This must follow the last edit, as the checksum covers the bytes changed above.
    m.FixChecksum();
    ASSERT_EQ(m.Load(), "");
    {
        ErrorCapture quiet;
        std::ostringstream stream;
        m.model->Initialise(stream);
    }
    EXPECT_FLOAT_EQ(m.input(2, 1).Gain().Value(), -12.5f);
    EXPECT_EQ(m.input(2, 1).Pan().Value(), 100);
    EXPECT_TRUE(m.input(2, 1).Mute().Value());
    // The mount sends every mix's vector once; the muted input is silent.
    EXPECT_EQ(m.device.vectors.size(), 4u);
    EXPECT_EQ(m.device.vectors[2][1], 0.0f);
    // Gain 0.0 of a zeroed block stands for 0 dB.
    EXPECT_EQ(m.device.vectors[0][1], 1.0f);
}

TEST_F(MixesTest, FailedSendIsLoggedAndTheNextChangeSendsAgain)
{
    m.device.failMixer = true;
    {
        ErrorCapture capture;
        m.Set({{gainId(0, 0), "-6"}});
        EXPECT_NE(capture.Take().find(" -ERROR- Error setting hardware gain co-efficients."), std::string::npos);
    }
    // The setting is stored even though the device refused the coefficients, so a failed send does
    // not lose the user's level.
    EXPECT_FLOAT_EQ(m.StoredFloat(3844), -6.0f);
    m.device.failMixer = false;
    m.Set({{gainId(0, 1), "-6"}});
    // The second set names only input 1, but a send carries the mix's whole vector, so the -6 dB
    // of input 0 reaches the device with it.
    EXPECT_NEAR(m.device.vectors[0][0], 0.50119f, 1e-5);
}

// Ids are handed out in registration order: the mix itself, talkback, four items for each input,
// then the meter. With six inputs that is 1 + 1 + 24 + 1 = 27 ids per mix. The meter is written
// first in the XML although it has the last id, id + 26.
TEST_F(MixesTest, DescriptionListsTheItemsInRegistrationOrder)
{
    std::ostringstream stream;
    m.mix(1).Write(stream, true);
    const uint32_t id = m.mix(1).Id();
    std::string expected = "<mix id=\"" + std::to_string(id) + "\" name=\"Mix A\" stereo-name=\"\"><meter id=\"" +
                           std::to_string(id + 2 + 4 * 6) + "\"/><talkback id=\"" + std::to_string(id + 1) + "\"/>";
    for (uint32_t i = 0; i < 6; ++i)
    {
        // Input 0 starts at id + 2 and input 5 at id + 22, whose solo at id + 25 comes just before
        // the meter.
        const uint32_t first = id + 2 + 4 * i;
        expected += "<input><gain id=\"" + std::to_string(first) + "\"/><pan id=\"" + std::to_string(first + 1) +
                    "\"/><mute id=\"" + std::to_string(first + 2) + "\"/><solo id=\"" + std::to_string(first + 3) +
                    "\"/></input>";
    }
    EXPECT_EQ(stream.str(), expected + "</mix>");
    // The id is the mix's routing source id; mixes 2 and 3 are "Mix B".
    EXPECT_EQ(m.mix(1).SourceId(), id);
    EXPECT_EQ(m.mix(2).Name(), "Mix B");
    EXPECT_EQ(m.mix(2).StereoName(), "Mix B");
    EXPECT_EQ(m.mix(3).Id(), m.mix(2).Id() + 27);
}

TEST_F(MixesTest, ValueBundleHasNoLinesForOddMixesOrDefaults)
{
    // Mix 1 is not paired here, so its -9 is accepted and differs from a default; its line can
    // only be absent because the mix is odd. For gain the value left out is -128, not 0 dB, while
    // pan is left out at 0 and mute at false.
    m.Set({{gainId(0, 4), "-128"}, {gainId(1, 0), "-9"}, {panId(0, 1), "25"}});
    const std::string values = m.Values();
    // The closing quote is part of the search text, so that a short id does not match the start of
    // a longer one.
    EXPECT_EQ(values.find("id=\"" + std::to_string(gainId(1, 0)) + "\""), std::string::npos) << values;
    EXPECT_EQ(values.find("id=\"" + std::to_string(m.mix(1).Meter().Id()) + "\""), std::string::npos);
    // Meter and talkback of an even mix are written even at -128 and false, unlike the settings of
    // the inputs.
    EXPECT_NE(values.find(item(m.mix(0).Meter().Id(), "-128")), std::string::npos);
    EXPECT_NE(values.find(item(m.mix(0).Talkback()->Id(), "false")), std::string::npos);
    EXPECT_NE(values.find(item(gainId(0, 0), "0")), std::string::npos);
    EXPECT_EQ(values.find("id=\"" + std::to_string(gainId(0, 4)) + "\""), std::string::npos);
    EXPECT_NE(values.find(item(panId(0, 1), "25")), std::string::npos);
    EXPECT_EQ(values.find("id=\"" + std::to_string(panId(0, 0)) + "\""), std::string::npos);
    EXPECT_EQ(values.find("id=\"" + std::to_string(muteId(0, 0)) + "\""), std::string::npos);
}

TEST(MixesDescriptionFile, CountsArePairedAndChecked)
{
    struct Case
    {
        const char* mixes;
        const char* error;
    };
    // An empty error means the description loads. A zero in "num-h" is refused just as a count of
    // 17 is, and "num" is required even when "num-m" is given.
    const Case cases[] = {
        {"<mixes num=\"4\" num-h=\"0\"/>", "Invalid number of mixer inputs"},
        {"<mixes num=\"17\"/>", "Invalid number of mixer inputs"},
        {"<mixes num-m=\"4\"/>", "The attribute num='xx' missing in mixer/inputs"},
        {"<mixes num=\"four\"/>", "XML unsigned integer parsing error: four"},
        {"<mixes num=\"4\" pin0=\"x\"/>", "XML unsigned integer parsing error: x"},
        {"<mixes num=\"3\" num-h=\"2\" num-m=\"5\"/>", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mixes);
        MixerModel m;
        EXPECT_EQ(m.Load(mixerDescription(mixerInputsSection(),
                                          std::string("<mixer><inputs num=\"4\"/>") + c.mixes + "</mixer>")),
                  c.error);
    }
    // "num-h" before "num-m" is overwritten; an odd count leaves the last
    // mix without a right partner.
    MixerModel m;
    ASSERT_EQ(m.Load(mixerDescription(mixerInputsSection(),
                                      "<mixer><inputs num=\"4\"/><mixes num=\"3\" num-h=\"2\" num-m=\"5\"/></mixer>")),
              "");
    // "num-m" fills both the second and third count, so the 2 read from "num-h" is replaced by 5.
    // Only the first count decides how many mixes are built.
    EXPECT_EQ(m.mixes().Counts(), (std::array<uint32_t, 3>{3, 5, 5}));
    EXPECT_EQ(m.mixes().Size(), 3u);
    EXPECT_EQ(m.mix(0).RightPartner(), &m.mix(1));
    EXPECT_EQ(m.mix(2).RightPartner(), nullptr);
    EXPECT_EQ(m.mix(2).InputCount(), 4u);
}

TEST(MixesDescriptionFile, MixesReadBeforeTheMixerInputsHaveNoInputs)
{
    MixerModel m;
    // A mix takes its inputs from the mixer inputs known when its element is read, so the order of
    // the two elements matters. The load still succeeds, and the four mixer inputs exist without
    // belonging to a mix.
    ASSERT_EQ(m.Load(mixerDescription(mixerInputsSection(), "<mixer><mixes num=\"2\"/><inputs num=\"4\"/></mixer>")),
              "");
    EXPECT_EQ(m.mix(0).InputCount(), 0u);
    EXPECT_EQ(m.mixerInputs().Size(), 4u);
}

TEST_F(MixesTest, TalkbackFlagsAreConsecutiveBitsFromTheMap)
{
    // The flag is set from the server side here, so it takes a Pass to write it out and produce
    // the echo for the clients.
    m.mix(3).SetTalkback(true);
    const std::string echo = m.Pass();
    EXPECT_NE(echo.find(item(m.mix(3).Talkback()->Id(), "true")), std::string::npos) << echo;
    EXPECT_EQ(m.model->AppSpaceImage().ReadFieldAsUint32(0x104, 0, 8), 1u << 3);
    // A client's set reaches the device as well.
    m.Set({{m.mix(1).Talkback()->Id(), "true"}});
    // Mix 1 adds bit 1 to the bit 3 set before: 8 | 2 = 10. Writing one flag must keep the
    // neighbours that share its byte.
    EXPECT_EQ(m.device.memory[0x104], (1u << 3) | (1u << 1));
}

TEST(MixesNickname, VelkEvenMixesKeepANameOfElevenBytes)
{
    initialisePanTables();
    MixerModel m("Velk");
    ASSERT_EQ(m.Load(), "");
    m.Mount();
    // Asserted because the next lines dereference the pointer from Nickname(), which only makes
    // sense for a mix that has one.
    ASSERT_TRUE(m.mix(2).HasNickname());
    EXPECT_FALSE(m.mix(1).HasNickname());
    const uint32_t id = m.mix(2).Nickname()->Id();

    std::string echo = m.Set({{id, "Headphones1"}});
    EXPECT_NE(echo.find(item(id, "Headphones1")), std::string::npos) << echo;
    // Eleven characters and the terminating zero fill 12 bytes. The name is read back as a C
    // string, so the check depends on that zero being stored.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.storage() + 6430 + 12)), "Headphones1");

    // Twelve characters are cut to eleven, which gives the name already held. The echo is still
    // sent, so the client learns that its longer text was shortened.
    echo = m.Set({{id, "Headphones12"}});
    EXPECT_NE(echo.find(item(id, "Headphones1")), std::string::npos) << echo;
    EXPECT_EQ(m.mix(2).Nickname()->Value(), "Headphones1");
}

TEST_F(MixesTest, SnapshotHoldsInputsOfEvenMixesAndLoadsThroughTheStereoRules)
{
    MakeStereoPair();
    m.Set({{gainId(0, 0), "-4.5"}, {panId(0, 0), "-30"}, {muteId(0, 1), "true"}});
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("device");
    // The document owns the elements made from it, so nothing here is freed by hand.
    document.InsertEndChild(root);
    m.mixes().SaveSnapshot(root, document);
    const tinyxml2::XMLElement* mixes = root->FirstChildElement("mixes");
    ASSERT_NE(mixes, nullptr);
    const tinyxml2::XMLElement* mix0 = mixes->FirstChildElement("mix");
    const tinyxml2::XMLElement* mix1 = mix0->NextSiblingElement();
    // The odd mix keeps an empty element. Mixes carry no id in the snapshot and are matched by
    // position, so leaving it out would shift the mixes after it.
    EXPECT_EQ(mix1->FirstChildElement(), nullptr);
    EXPECT_STREQ(mix0->Attribute("talkback"), "false");
    const tinyxml2::XMLElement* first = mix0->FirstChildElement("input");
    EXPECT_FLOAT_EQ(first->FloatAttribute("gain"), -4.5f);
    EXPECT_EQ(first->IntAttribute("pan"), -30);
    // The right half of the stereo mixer input (3) has no attributes.
    const tinyxml2::XMLElement* fourth = first->NextSiblingElement()->NextSiblingElement()->NextSiblingElement();
    EXPECT_EQ(fourth->FirstAttribute(), nullptr);

    // Back to defaults, then load: the right mix follows its left mix.
    m.mixes().ApplyPreset("", "", "");
    m.Pass();
    EXPECT_FLOAT_EQ(m.input(0, 0).Gain().Value(), 0.0f);
    tinyxml2::XMLDocument edited;
    // The values use other spellings than a save would: 0x10 is read as 16, TRUE in capitals
    // counts as true, and 0 as false. The second mix asks for -50 to show that the right mix
    // cannot be given a level of its own.
    edited.Parse("<mixes><mix><input gain=\"-2\" pan=\"0x10\" mute=\"TRUE\" solo=\"0\"/></mix>"
                 "<mix><input gain=\"-50\"/></mix></mixes>");
    {
        ErrorCapture capture;
        m.mixes().LoadSnapshot(edited.FirstChildElement());
        // The odd mix's own gain is refused by the stereo rule.
        EXPECT_NE(capture.Take().find("Attempt to set stereo gain on odd mix"), std::string::npos);
    }
    m.Pass();
    EXPECT_FLOAT_EQ(m.input(0, 0).Gain().Value(), -2.0f);
    // The right mix has -2, taken from its left mix, and not the -50 from its own element. The
    // preset did not undo the pairing made at the start.
    EXPECT_FLOAT_EQ(m.input(1, 0).Gain().Value(), -2.0f);
    EXPECT_EQ(m.input(0, 0).Pan().Value(), 16);
    EXPECT_TRUE(m.input(1, 0).Mute().Value());
    // The mirrored gain is stored in the right mix's own slot as well: mix 1, input 0 is slot 30,
    // at 3844 + 120 = 3964.
    EXPECT_FLOAT_EQ(m.StoredFloat(3844 + 4 * 30), -2.0f);
}

TEST_F(MixesTest, PresetResetsEveryLevelAndTheStore)
{
    // The three changes are on different mixes and items, so a reset that covered only one mix or
    // one kind of setting would be noticed.
    m.Set({{gainId(3, 5), "-30"}, {muteId(2, 0), "true"}, {panId(1, 1), "-100"}});
    m.mixes().ApplyPreset("Moravel", "Test", "anything");
    m.Pass();
    EXPECT_FLOAT_EQ(m.input(3, 5).Gain().Value(), 0.0f);
    EXPECT_FALSE(m.input(2, 0).Mute().Value());
    EXPECT_EQ(m.input(1, 1).Pan().Value(), 0);
    // Zero is both the stored form of 0 dB and the content of a fresh block. Mix 3, input 5 is
    // slot 95, at 3844 + 380 = 4224.
    EXPECT_FLOAT_EQ(m.StoredFloat(3844 + 4 * (30 * 3 + 5)), 0.0f);
    EXPECT_EQ(m.StoredWord(6244 + 4 * 2), 0u);
    EXPECT_EQ(m.device.vectors[3][5], 0.0f); // mixer input 5 has no source
    EXPECT_EQ(m.device.vectors[2][0], 1.0f);
}

TEST_F(MixesTest, RouterWordsNameMixesByTheirPinsAfterTheInputs)
{
    Router::RoutingTable& table = m.model->RouterFeature().Table(0);
    MixerInput& destination = m.mixerInput(4);
    // Each word holds the source pin above bit 12 and the destination pin in the low 12 bits, so
    // the first is 0x501604. 0x501 names mix 1, 0x100 the first device input, and 0x604 is mixer
    // input 4 in all three.
    const std::vector<uint32_t> words{(0x501u << 12) | 0x604u, (0x100u << 12) | 0x604u, (0x5FFu << 12) | 0x604u};
    // The last argument picks the word to use. The three calls run on the same destination, so
    // each starts from the route the one before it left.
    table.SetSourceFromWord(&destination, words, 0);
    EXPECT_EQ(table.FindRoute(&destination)->source, &m.mix(1));
    table.SetSourceFromWord(&destination, words, 1);
    EXPECT_EQ(table.FindRoute(&destination)->source, &m.deviceInput(0));
    // A pin that is neither leaves the route as it was.
    table.SetSourceFromWord(&destination, words, 2);
    EXPECT_EQ(table.FindRoute(&destination)->source, &m.deviceInput(0));
    EXPECT_EQ(m.mixes().FindBySourceId(m.mix(3).SourceId()), &m.mix(3));
}
