// The router: words per band, writes sized to the device's tables, sources
// set along linked routes, meters handed to both ends of a route, and its
// place in the device model's mount, update pass and poll.

#include <array>
#include <sstream>

#include <gtest/gtest.h>

#include "server/model/features/Router.h"
#include "tests/model/InputsModelFixture.h"

using namespace modeltest;

namespace {

// A routing endpoint with fixed pins per band.
class Pin : public RoutingPin
{
public:
    // A pin of 0 means the endpoint does not exist in that band, so {2, 2, 0} gives a destination
    // for the low and medium tables only. The kind matters where a test uses the pin as a source,
    // so those pass PinKindInput.
    explicit Pin(std::array<uint32_t, 3> pins, uint32_t kind = PinKindOutput) : RoutingPin(nullptr, 0), m_kind(kind)
    {
        for (uint32_t band = 0; band < 3; ++band)
            SetPin(band, pins[band]);
    }
    const char* ElementName() const override { return "pin"; }
    uint32_t Kind() const override { return m_kind; }

private:
    uint32_t m_kind;
};

struct RouterTest : ::testing::Test
{
    void SetUp() override
    {
        // This router has read no routing section, and without one its tables have no room and
        // adding a destination throws. Sixteen entries is more than the tests on this fixture add.
        for (uint32_t band = 0; band < 3; ++band)
            router.Table(band).SetCapacity(16);
    }
    std::vector<uint32_t> words(uint32_t band) { return router.Table(band).Words(); }

    Router router{nullptr};
    // Plays the hardware. It records the table writes in routerWrites, and the tests set its table
    // sizes, meter levels and failures through its fields.
    RoutingDevice device;
};

} // namespace

TEST_F(RouterTest, WordsCarryTheSourceAndDestinationPinsOfTheTablesBand)
{
    Pin input({5, 5, 0}, PinKindInput);
    Pin wide({0x1234, 0x1234, 0x1234}, PinKindInput);
    Pin output({2, 2, 0});
    Pin other({3, 4, 7});
    router.AddDestination(&output);
    router.AddDestination(nullptr); // a placeholder in every table
    router.AddDestination(&other);

    EXPECT_EQ(output.RouteIndex(0), 0u);
    EXPECT_EQ(output.RouteIndex(1), 0u);
    EXPECT_EQ(output.RouteIndex(2), kNoRoute) << "no route where the destination has no pin";
    // The index counts entries of that band's table, not destinations added. The high table
    // skipped the first pin but took the placeholder at 0, so this one lands at 1, while in the
    // low table it sits at 2.
    EXPECT_EQ(other.RouteIndex(2), 1u);

    router.SetSource(&output, &input);
    router.SetSource(&other, &wide);
    // A word holds the source pin from bit 12 up and the destination pin in the low 12 bits: 5 and
    // 2 give 0x5002. The source is cut to 12 bits, so 0x1234 becomes 0x234 and the word stays
    // within 24 bits. The placeholder encodes as a whole zero word.
    EXPECT_EQ(words(0), (std::vector<uint32_t>{0x5002, 0, 0x234003}));
    EXPECT_EQ(words(1), (std::vector<uint32_t>{0x5002, 0, 0x234004}));
    EXPECT_EQ(words(2), (std::vector<uint32_t>{0, 0x234007})) << "the high table has no route for the output";
    for (const uint32_t word : words(0))
        EXPECT_EQ(word >> 24, 0u);
}

TEST_F(RouterTest, WriteFillsTheDevicesTableOrRefusesWhenTheTableIsLonger)
{
    struct Case
    {
        uint32_t routes;
        uint32_t deviceSize;
        bool sent;
    };
    // Fewer routes than the device has entries, an exact fit, and two too many.
    for (const Case c : {Case{3, 8, true}, Case{8, 8, true}, Case{10, 8, false}})
    {
        SCOPED_TRACE(c.routes);
        Router local(nullptr);
        // Only the medium table needs room: the pins below are 0 in the other bands, so those
        // tables take no entry and their missing capacity is not hit.
        local.Table(1).SetCapacity(16);
        std::vector<std::unique_ptr<Pin>> pins;
        Pin source({9, 9, 9}, PinKindInput);
        for (uint32_t i = 0; i < c.routes; ++i)
        {
            // The router is given raw pointers, so each pin gets its own allocation. Pins held by
            // value would move when the vector grows.
            pins.push_back(std::make_unique<Pin>(std::array<uint32_t, 3>{0, 0x100 + i, 0}));
            local.AddDestination(pins.back().get());
            local.SetSource(pins.back().get(), &source);
        }
        device.routerWrites.clear();
        device.routerSizes = {0, c.deviceSize, 0};
        ErrorCapture errors;
        local.Table(1).Write(device);
        const std::string log = errors.Take();
        if (c.sent)
        {
            ASSERT_EQ(device.routerWrites.size(), 1u);
            const auto& write = device.routerWrites[0];
            EXPECT_EQ(write.table, 1u);
            EXPECT_EQ(write.first, 0u);
            ASSERT_EQ(write.words.size(), c.deviceSize);
            // The write covers the device's whole table, with zeros after the last route. With 3
            // routes and 8 entries, entry 2 is 0x9102 and entries 3 to 7 are 0.
            for (uint32_t i = 0; i < c.deviceSize; ++i)
                EXPECT_EQ(write.words[i], i < c.routes ? 0x9000 + 0x100 + i : 0u) << i;
            EXPECT_EQ(log, "");
        }
        else
        {
            EXPECT_TRUE(device.routerWrites.empty());
            // A table that does not fit is refused whole, not cut short, and the refusal goes to
            // the log instead of being thrown. The numbers in the text belong to the third case,
            // the only one that gets here.
            EXPECT_NE(log.find(" -ERROR- Too many routes prepared for device. Device supports: 8, prepared: 10. "
                               "Range = 1"),
                      std::string::npos)
                << log;
        }
    }
}

TEST_F(RouterTest, SetSourceMarksOnlyWhatChangedAndUpdateWritesTheMarkedTables)
{
    Pin input({5, 6, 7}, PinKindInput);
    Pin lowOnly({1, 0, 0});
    router.AddDestination(&lowOnly);

    // The return value tells whether a source changed. The router's own flag goes up together with
    // that of each table that holds a route for the destination.
    EXPECT_TRUE(router.SetSource(&lowOnly, &input));
    EXPECT_TRUE(router.IsDirty());
    EXPECT_TRUE(router.Table(0).IsDirty());
    EXPECT_FALSE(router.Table(1).IsDirty()) << "no route for the destination in that band";

    std::ostringstream lines;
    router.Update(lines, device);
    // One write, not three: the medium and high tables were unmarked, so the update skipped them.
    ASSERT_EQ(device.routerWrites.size(), 1u);
    EXPECT_EQ(device.routerWrites[0].table, 0u);
    EXPECT_EQ(device.routerWrites[0].words[0], 0x5001u);
    EXPECT_FALSE(router.IsDirty());
    EXPECT_FALSE(router.Table(0).IsDirty());
    EXPECT_EQ(lines.str(), "");

    // The same source again changes and marks nothing.
    EXPECT_FALSE(router.SetSource(&lowOnly, &input));
    EXPECT_FALSE(router.IsDirty());
    EXPECT_FALSE(router.Table(0).IsDirty());

    // Removing the source writes source pin 0.
    EXPECT_TRUE(router.SetSource(&lowOnly, nullptr));
    router.Update(lines, device);
    ASSERT_EQ(device.routerWrites.size(), 2u);
    // Only the source half is cleared. The destination pin stays in the word, unlike a
    // placeholder, whose word is entirely zero.
    EXPECT_EQ(device.routerWrites[1].words[0], 0x0001u);
}

TEST_F(RouterTest, LinkedRoutesFollowTheSourceOfTheirHead)
{
    Pin left({1, 1, 1});
    Pin right({2, 2, 2});
    Pin third({3, 3, 3});
    Pin inputL({0x10, 0x10, 0x10}, PinKindInput);
    Pin inputR({0x11, 0x11, 0x11}, PinKindInput);
    for (Pin* pin : {&left, &right, &third})
        router.AddDestination(pin);

    router.SetSource(&left, &inputL);
    router.SetSource(&right, &inputR);
    std::ostringstream lines;
    // Clears the marks left by the two SetSource calls, so the checks after linking see only what
    // linking itself does.
    router.Update(lines, device);
    // The first argument leads and the second follows. The follower's own source, inputR here, is
    // replaced at once in each band rather than at the next SetSource.
    router.LinkRoutes(&left, &right);
    EXPECT_EQ(router.Table(2).FindRoute(&right)->source, &inputL) << "the linked route takes the head's source";
    EXPECT_FALSE(router.Table(0).IsDirty()) << "linking marks nothing";
    EXPECT_FALSE(router.IsDirty());

    router.LinkRoutes(&right, &third);
    // The change runs down the chain from left through right to third, so one call gives all three
    // routes source 0x11, as in 0x11 and pin 3 making 0x11003.
    EXPECT_TRUE(router.SetSource(&left, &inputR));
    for (uint32_t band = 0; band < 3; ++band)
        EXPECT_EQ(words(band), (std::vector<uint32_t>{0x11001, 0x11002, 0x11003})) << band;

    // Links that come back to the head end there.
    router.LinkRoutes(&third, &left);
    // In the closed ring each route is linked from another, yet a source set on right is taken. It
    // passes to third and left and stops when right comes round again; without that stop the walk
    // would not end.
    EXPECT_TRUE(router.SetSource(&right, &inputL));
    EXPECT_EQ(words(0), (std::vector<uint32_t>{0x10001, 0x10002, 0x10003}));

    // Cutting the links out of left and third leaves only right leading third. Clearing left then
    // touches left alone, and the other two keep source 0x10, since unlinking does not reset what
    // a route last played.
    router.LinkRoutes(&left, nullptr);
    router.LinkRoutes(&third, nullptr);
    router.SetSource(&left, nullptr);
    EXPECT_EQ(words(0), (std::vector<uint32_t>{0x00001, 0x10002, 0x10003}));
}

// A linked route plays its head's source while the link holds: a source set
// for its own destination (its output's routing) leaves it alone, and is
// taken again once the link is gone.
TEST_F(RouterTest, ALinkedRouteKeepsItsHeadsSourceUntilUnlinked)
{
    Pin head({1, 1, 1});
    Pin linked({2, 2, 2});
    Pin own({0x10, 0x10, 0x10}, PinKindInput);
    Pin main({0x20, 0x20, 0x20}, PinKindInput);
    for (Pin* pin : {&head, &linked})
        router.AddDestination(pin);
    router.SetSource(&head, &main);
    router.SetSource(&linked, &own);
    router.LinkRoutes(&head, &linked);
    std::ostringstream lines;
    // Starts the checks below from clean flags, so a refused source that still marked the router
    // would show.
    router.Update(lines, device);

    EXPECT_FALSE(router.SetSource(&linked, &own));
    EXPECT_FALSE(router.SetSource(&linked, nullptr));
    EXPECT_FALSE(router.IsDirty());
    for (uint32_t band = 0; band < 3; ++band)
        EXPECT_EQ(words(band), (std::vector<uint32_t>{0x20001, 0x20002})) << band;

    router.LinkRoutes(&head, nullptr);
    // Unlinking does not bring the old source back by itself: this call still reports a change,
    // from main to own. Whoever removes a link has to set the destination's source again.
    EXPECT_TRUE(router.SetSource(&linked, &own));
    EXPECT_EQ(words(0), (std::vector<uint32_t>{0x20001, 0x10002}));
}

TEST_F(RouterTest, DeviceErrorsAreLoggedAndTheTableWaitsForItsNextChange)
{
    Pin input({5, 5, 5}, PinKindInput);
    Pin output({1, 1, 1});
    router.AddDestination(&output);
    router.SetSource(&output, &input);
    device.failRouter = true;
    device.routerSizes = {8, 8, 8};

    ErrorCapture errors;
    std::ostringstream lines;
    router.Update(lines, device);
    const std::string log = errors.Take();
    // The entry count in the message is the size of the device's table, 8, not the single route
    // the model holds.
    EXPECT_NE(log.find(" -ERROR- Error setting the router. Num entries = 8. Range = 0: router refused"),
              std::string::npos)
        << log;
    // The failure in the low band does not stop the update: the medium and high tables are still
    // tried, and each logs its own error.
    EXPECT_NE(log.find("Range = 2: router refused"), std::string::npos) << log;
    // The marks are cleared even though the write failed, so the next update does not try again. A
    // device that keeps refusing is therefore not written and logged on every pass.
    EXPECT_FALSE(router.Table(0).IsDirty());
    EXPECT_FALSE(router.IsDirty());
    EXPECT_EQ(router.Table(0).FindRoute(&output)->source, &input) << "the model keeps its routes";
}

TEST_F(RouterTest, MountWritesEveryBandOnlyWhenTheDeviceRoutes)
{
    Pin output({1, 1, 0});
    router.AddDestination(&output);
    for (const bool supported : {false, true})
    {
        SCOPED_TRACE(supported);
        device.routing = supported;
        device.routerWrites.clear();
        router.Table(1).SetDirty();
        router.SetDirty();
        router.WriteToHardware(device);
        if (!supported)
        {
            EXPECT_TRUE(device.routerWrites.empty());
            continue;
        }
        // Mounting does not go by the marks or by whether a table has routes. The high table is
        // written too, full of its device size, although the output has no pin there.
        ASSERT_EQ(device.routerWrites.size(), 3u);
        for (uint32_t band = 0; band < 3; ++band)
        {
            EXPECT_EQ(device.routerWrites[band].table, band);
            EXPECT_EQ(device.routerWrites[band].words.size(), device.routerSizes[band]);
            EXPECT_FALSE(router.Table(band).IsDirty());
        }
        EXPECT_FALSE(router.IsDirty());
    }
}

TEST_F(RouterTest, MetersReachTheEndsOfEachRouteThatExistInTheBand)
{
    Pin input({5, 0, 0}, PinKindInput);
    Pin output({1, 1, 0});
    Pin silent({2, 2, 2});
    router.AddDestination(&output);
    router.AddDestination(&silent);
    router.SetSource(&output, &input);

    // Levels are matched to routes by table index: the first belongs to output, the second to
    // silent.
    device.meterLevels = {-6.0f, -200.0f};
    router.Table(0).ReadMeters(device);
    // The table keeps the raw levels as read. Only the pins' meters apply the floor, so -200 stays
    // here while the meter below shows -128.
    EXPECT_EQ(router.Table(0).Levels(), (std::vector<float>{-6.0f, -200.0f}));
    // The source has no entry of its own in the table; it hears the level through the route it
    // feeds.
    EXPECT_FLOAT_EQ(input.Meter().Value(), -6.0f);
    EXPECT_FLOAT_EQ(output.Meter().Value(), -6.0f);
    EXPECT_FLOAT_EQ(silent.Meter().Value(), -128.0f) << "clamped at the floor";
    EXPECT_FALSE(silent.Meter().IsDirty());

    // In the medium band the input has no pin: only the output hears it.
    input.Meter().ClearDirty();
    output.Meter().ClearDirty();
    device.meterLevels = {-3.0f, -128.0f};
    router.Table(1).ReadMeters(device);
    // The input keeps its value from the low band instead of falling to the floor.
    EXPECT_FLOAT_EQ(input.Meter().Value(), -6.0f);
    EXPECT_FLOAT_EQ(output.Meter().Value(), -3.0f);

    // A failed read changes nothing.
    output.Meter().ClearDirty();
    device.metersAnswer = false;
    device.meterLevels = {-1.0f};
    router.Table(1).ReadMeters(device);
    EXPECT_FLOAT_EQ(output.Meter().Value(), -3.0f);
}

TEST_F(RouterTest, CapacityComesFromTheRoutingSection)
{
    ErrorCapture quiet;
    Router fresh(nullptr);
    Pin output({1, 1, 1});
    EXPECT_EQ(errorOf([&] { fresh.Table(0).Add(&output); }), "Too many entries in the routing table")
        << "without a routing section every table is empty";

    ParsedXml xml("<routing num-h=\"9\" num=\"3\" num-m=\"2\"/>");
    fresh.ReadDeviceXml(xml.root());
    // Capacity comes from num for the low table and from num-m for both others. The num-h value of
    // 9 has no effect on any of the three.
    EXPECT_EQ(fresh.Table(0).Capacity(), 3u);
    EXPECT_EQ(fresh.Table(1).Capacity(), 2u);
    EXPECT_EQ(fresh.Table(2).Capacity(), 2u);
    // A destination added twice is not merged: each call takes another entry, which fills the
    // medium and high tables here.
    fresh.AddDestination(&output);
    fresh.AddDestination(&output);
    // The low table takes its third entry before the medium table throws, and that entry is not
    // taken back. After a failed add the tables can differ in length, here 3 against 2.
    EXPECT_EQ(errorOf([&] { fresh.AddDestination(&output); }), "Too many entries in the routing table");
    EXPECT_EQ(fresh.Table(0).Routes().size(), 3u) << "the low table had room";
    EXPECT_EQ(fresh.Table(1).Routes().size(), 2u);
    // There is one level per route, also after the failed add, so a route index can be used in
    // both lists.
    EXPECT_EQ(fresh.Table(0).Levels().size(), fresh.Table(0).Routes().size());

    ParsedXml noNum("<routing num-m=\"4\"/>");
    EXPECT_EQ(errorOf([&] { fresh.ReadDeviceXml(noNum.root()); }), "Missing num='xx' attribute in <routing>");
}

TEST_F(RouterTest, SampleRateNotificationsChooseTheCurrentTable)
{
    RoutingDevice clockDevice;
    PalAppSpace image(nullptr);
    Clocking clocking(nullptr, image);
    ParsedXml xml("<clocking><sample-rate><enum value=\"48000\"/><enum value=\"192000\"/></sample-rate></clocking>");
    forEachChild(xml.root(), [&](XmlNode* child) { clocking.ReadDeviceChild(child); });
    // The router learns the band only through this notification, so it has to be attached before
    // the refresh that reports the new rate.
    clocking.AttachObserver(&router);

    clockDevice.rate = 192000;
    std::ostringstream lines;
    clocking.RefreshFromHardware(lines, clockDevice, ClockingChangeSampleRate);
    EXPECT_EQ(router.CurrentBand(), 2u);
    EXPECT_EQ(&router.CurrentTable(), &router.Table(2));

    // Lock and clock source changes arrive through the same call but leave the band as it was.
    router.Notify(ClockingChangeLock, &clocking);
    router.Notify(ClockingChangeClockSource, &clocking);
    EXPECT_EQ(router.CurrentBand(), 2u);
}

// ---- In the device model ----

namespace {

// "In 1" is switched off at high rates by pin-h 0, while the entries without a pin-h use their
// plain pin there too. "In 2" and "PB 2" share 0x101 so that a lookup by pin has two candidates.
// The inputs' indices follow this order, from 0 to 3.
const char* const kTwoInputs =
    "<inputs><analogue name=\"In 1\" pin=\"0x100\" pin-h=\"0\"/>"
    "<analogue name=\"In 2\" pin=\"0x101\"/>"
    "<playback name=\"PB 1\" pin=\"0x400\"/><playback name=\"PB 2\" pin=\"0x101\"/></inputs>";

} // namespace

TEST(RouterInModel, MountWritesTheTablesAndPollsReadTheCurrentBandsMeters)
{
    TestModel m;
    ASSERT_EQ(m.Load(deviceDescription(kTwoInputs)), "");
    Pin output({1, 1, 1});
    m.router().AddDestination(&output);
    m.router().SetSource(&output, m.inputs().At(0));

    std::ostringstream mount;
    m.model->Initialise(mount);
    ASSERT_EQ(m.device.routerWrites.size(), 3u);
    // One route is set, but the mount fills the device's whole table.
    EXPECT_EQ(m.device.routerWrites[0].words.size(), 64u);
    // Source 0x100 shifted up 12 bits, with destination pin 1 below it.
    EXPECT_EQ(m.device.routerWrites[0].words[0], 0x100001u);
    EXPECT_EQ(m.device.routerWrites[2].words[0], 0x000001u) << "the input has no pin at high rates";
    m.Pass();

    m.device.meterLevels = {-12.5f};
    const Input& input = *m.inputs().At(0);
    const std::string lines = m.Poll();
    // A poll reads one table's meters, not all three.
    EXPECT_EQ(m.device.meterReads, 1);
    EXPECT_NE(lines.find(item(input.Meter().Id(), "-12.5")), std::string::npos) << lines;

    // A router change is written by the update pass that follows.
    m.router().SetSource(&output, m.inputs().At(1));
    // The source was set on the router directly, so the model is told by hand that there is
    // something for the next pass to write.
    m.model->MarkChanged();
    m.device.routerWrites.clear();
    m.Pass();
    // The output has a pin in each band, so the one change marked all three tables.
    ASSERT_EQ(m.device.routerWrites.size(), 3u);
    EXPECT_EQ(m.device.routerWrites[2].words[0], 0x101001u);
}

TEST(RouterInModel, DeviceWithoutRoutingGetsNoRouterWrites)
{
    TestModel m;
    // The description still has its routing section, so the destination finds room in the tables.
    // It is the device's own flag that holds back the writes.
    m.device.routing = false;
    ASSERT_EQ(m.Load(deviceDescription(kTwoInputs)), "");
    Pin output({1, 1, 1});
    m.router().AddDestination(&output);
    std::ostringstream mount;
    m.model->Initialise(mount);
    EXPECT_TRUE(m.device.routerWrites.empty());
}

TEST(RouterInModel, WordsReadFromTheDeviceNameInputsByTheirPinInTheBand)
{
    TestModel m;
    ASSERT_EQ(m.Load(deviceDescription(kTwoInputs)), "");
    Pin output({1, 1, 1});
    m.router().AddDestination(&output);
    Router::RoutingTable& low = m.router().Table(0);
    Router::RoutingTable& high = m.router().Table(2);

    // The first input with the pin wins: "In 2" before "PB 2".
    low.SetSourceFromWord(&output, {0, 0x101001}, 1);
    EXPECT_EQ(low.FindRoute(&output)->source, m.inputs().At(1));
    // A source taken from the device marks nothing, since the device already holds it; a mark
    // would only write it back.
    EXPECT_FALSE(low.IsDirty());
    EXPECT_FALSE(m.router().IsDirty());

    // Unknown pins, pin 0 and an index past the words leave the route alone.
    low.SetSourceFromWord(&output, {0x777001}, 0);
    low.SetSourceFromWord(&output, {0x000001}, 0);
    low.SetSourceFromWord(&output, {0x400001}, 3);
    EXPECT_EQ(low.FindRoute(&output)->source, m.inputs().At(1));

    // "In 1" has no pin at high rates, so its low pin names nothing there.
    high.SetSourceFromWord(&output, {0x100001}, 0);
    EXPECT_EQ(high.FindRoute(&output)->source, nullptr);
    high.SetSourceFromWord(&output, {0x400001}, 0);
    EXPECT_EQ(high.FindRoute(&output)->source, m.inputs().At(2));
}

TEST(RouterInModel, DescriptionWithoutRoutingLeavesNoRoomForRoutes)
{
    TestModel m;
    // The second argument leaves the routing section out of the description, so the tables stay at
    // capacity 0 and the first add throws.
    ASSERT_EQ(m.Load(deviceDescription(kTwoInputs, false)), "");
    Pin output({1, 1, 1});
    ErrorCapture quiet;
    EXPECT_EQ(errorOf([&] { m.router().AddDestination(&output); }), "Too many entries in the routing table");
}
