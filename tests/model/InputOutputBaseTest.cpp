// Routing pins and channels: pins per band, availability that follows the
// band, and the meter path's one-reading-per-pass rule.

#include <sstream>

#include <gtest/gtest.h>

#include "server/model/features/Clocking.h"
#include "server/model/features/InputOutputBase.h"
#include "tests/model/FakeHardwareDevice.h"
#include "tests/model/ModelTestSupport.h"

using namespace modeltest;

namespace {

// Parent of the channels under test. A change in a channel marks it dirty, as
// AvailabilityFollowsTheBand checks, and Pass() clears that mark.
struct Root : XmlElement
{
    const char* ElementName() const override { return "device"; }
};

class Channel : public InputOutputBase
{
public:
    // Analogue is the default, so tests that name no type get a channel whose availability does
    // not wait for the Dante callback.
    explicit Channel(XmlElement* parent, uint32_t type = InterfaceTypeAnalogue)
        : InputOutputBase(parent, 0)
        , m_type(type)
    {
    }
    const char* ElementName() const override { return "input"; }
    uint32_t Kind() const override { return PinKindInput; }
    uint32_t InterfaceType() const override { return m_type; }

private:
    uint32_t m_type;
};

std::array<uint32_t, 3> pinsOf(const RoutingPin& pin)
{
    return {pin.Pin(0), pin.Pin(1), pin.Pin(2)};
}

struct ChannelTest : ::testing::Test
{
    void Read(const std::string& xml)
    {
        ParsedXml parsed(xml);
        channel.ReadDeviceXml(parsed.root());
        channel.RegisterItems(items);
    }
    // The channel's part of an update pass.
    std::string Pass()
    {
        std::ostringstream stream;
        // An unchanged channel gives an empty string, which is how the tests show that nothing was
        // reported.
        if (channel.TestAndClearDirty())
            channel.Update(stream, hardware);
        root.ClearDirty();
        return stream.str();
    }

    Root root;
    // Must stay below root: members are built in this order, and the channel takes root's address.
    Channel channel{&root};
    // Two null slots come first, so registration starts at id 2: "available" becomes 2 and the
    // meter 3, the ids the tests expect.
    ItemList items{nullptr, nullptr};
    FakeHardwareDevice hardware;
};

} // namespace

TEST(ChannelPins, PerBandAttributesApplyInDocumentOrder)
{
    struct Case
    {
        std::string attributes;
        std::array<uint32_t, 3> pins;
    };
    // "pin" sets all three bands, "pin-m" the medium and high ones, "pin-h" the high one. Later
    // attributes overwrite: in the last row pin-h first gives 5, then pin="0x10" puts 16 in all
    // three bands.
    const std::vector<Case> cases = {
        {R"(pin="3")", {3, 3, 3}},
        {R"(pin="3" pin-m="9")", {3, 9, 9}},
        {R"(pin="3" pin-h="0")", {3, 3, 0}},
        {R"(pin-h="5" pin="0x10")", {16, 16, 16}},
    };
    for (const Case& c : cases)
    {
        Root root;
        Channel channel(&root);
        ParsedXml xml("<input name=\"In\" " + c.attributes + "/>");
        channel.ReadDeviceXml(xml.root());
        EXPECT_EQ(pinsOf(channel), c.pins) << c.attributes;
    }
}

TEST(ChannelPins, MissingOrBadPinFailsTheDescription)
{
    Root root;
    Channel channel(&root);
    ErrorCapture capture;
    // A band's own pin does not replace the general one: with pin-m alone the description still
    // fails.
    ParsedXml missing(R"(<input name="In" pin-m="3"/>)");
    EXPECT_EQ(errorOf([&] { channel.ReadDeviceXml(missing.root()); }), "Missing pin='xx' attribute");
    ParsedXml bad(R"(<input pin="three"/>)");
    EXPECT_EQ(errorOf([&] { channel.ReadDeviceXml(bad.root()); }), "XML unsigned integer parsing error: three");
}

TEST_F(ChannelTest, DescriptionAndValueBundle)
{
    Read(R"(<input name="Mic &lt;1&gt;" stereo-name="Mic 1/2" pin="3"/>)");
    std::ostringstream description;
    channel.Write(description, true);
    EXPECT_EQ(description.str(),
              "<input name=\"Mic &lt;1&gt;\" stereo-name=\"Mic 1/2\"><available id=\"2\"/><meter id=\"3\"/></input>");
    std::ostringstream values;
    channel.WriteValues(values);
    // Unavailable: no "available" line, but always the meter.
    EXPECT_EQ(values.str(), "<item id=\"3\" value=\"-128\"/>");
    // The two leading null slots, then "available" and the meter.
    EXPECT_EQ(items.size(), 4u);
    EXPECT_EQ(items[2], nullptr); // "available" takes no client sets
}

TEST_F(ChannelTest, AvailabilityFollowsTheBand)
{
    // Pin 0 means the channel is absent from the high band, so moving there makes it unavailable.
    Read(R"(<input pin="3" pin-h="0"/>)");
    channel.UpdateAvailability(SampleRateBandLow);
    EXPECT_TRUE(root.IsDirty());
    EXPECT_EQ(Pass(), "<item id=\"2\" value=\"true\"/>");
    channel.UpdateAvailability(SampleRateBandMedium); // still present: nothing
    EXPECT_EQ(Pass(), "");
    channel.UpdateAvailability(SampleRateBandHigh);
    EXPECT_EQ(Pass(), "<item id=\"2\" value=\"false\"/>");
    channel.UpdateAvailability(SampleRateBandLow);
    EXPECT_EQ(Pass(), "<item id=\"2\" value=\"true\"/>");
    // Pin 3 still exists in the low band, but a disabled channel is unavailable all the same.
    channel.SetEnabled(false);
    EXPECT_EQ(Pass(), "<item id=\"2\" value=\"false\"/>");
}

TEST(ChannelAvailability, DanteChannelsNeedTheCard)
{
    Root root;
    Channel dante(&root, InterfaceTypeDante);
    ParsedXml xml(R"(<input pin="7"/>)");
    dante.ReadDeviceXml(xml.root());
    // Pin 7 exists in all three bands, so what keeps the channel unavailable is the lack of a card
    // callback.
    dante.UpdateAvailability(0);
    EXPECT_FALSE(dante.Available().Value());
    bool card = true;
    dante.SetDanteAvailability([&] { return card; });
    dante.SetEnabled(true);
    EXPECT_TRUE(dante.Available().Value());
}

TEST_F(ChannelTest, OneMeterReadingWaitsPerPassAndSilenceIsReportedOnce)
{
    Read(R"(<input pin="3"/>)");
    // Readings below -128 are raised to -128, the value the meter starts with, so -200 is no
    // change.
    channel.SetMeter(-200.0f); // silence on a silent pin: nothing
    EXPECT_EQ(Pass(), "");
    channel.SetMeter(-6.0f);
    channel.SetMeter(-3.0f); // dropped: the previous reading waits
    EXPECT_EQ(Pass(), "<item id=\"3\" value=\"-6\"/>");
    // Raised to -128, which differs from the -6 held, so it is reported once; the -128 after it is
    // no change.
    channel.SetMeter(-500.0f);
    EXPECT_EQ(Pass(), "<item id=\"3\" value=\"-128\"/>");
    channel.SetMeter(-128.0f);
    EXPECT_EQ(Pass(), "");
}
