// Halo settings, quick start, the Dante card and pairable devices with their
// heartbeat, on a device object built from a description text.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/model/features/PairableDevices.h"
#include "server/model/features/QuickStart.h"
#include "tests/model/ModelFixture.h"
#include "tests/model/ModelTestSupport.h"
#include "tests/model/TextDevice.h"

using namespace modeltest;
using namespace std::chrono_literals;

namespace {

// The in-memory device with a Dante card's memory and notifications that a
// second thread (the heartbeat) may send.
class PeripheralHardware : public FakeHardwareDevice
{
public:
    // Both the test thread and the heartbeat thread may call this, so the append is done under the
    // lock. The lock is released before the waiters are woken, so that a thread in WaitForSent
    // does not wake just to block on the mutex again.
    void SendNotification(uint32_t value) override
    {
        {
            std::lock_guard lock(m_mutex);
            notifications.push_back(value);
        }
        m_sent.notify_all();
    }
    void GetDanteAppSpaceData(uint32_t offset, uint8_t* buffer, uint32_t size) override
    {
        // Counted before the failure check, so a read that throws also counts. A test that expects
        // 0 therefore proves that the card was not even asked.
        ++danteReads;
        if (failDanteRead)
            throw std::runtime_error("Dante card did not answer");
        // A failed ASSERT returns from this void function, so a read past the end of the card's
        // bytes fails the test and copies nothing into the buffer.
        ASSERT_LE(offset + size, dante.size());
        std::copy(dante.begin() + offset, dante.begin() + offset + size, buffer);
    }
    std::string SerialNumber() override { return serial; }

    // How often `value` was sent.
    size_t Sent(uint32_t value)
    {
        // The heartbeat may append while this counts, and a growing vector moves its elements, so
        // the count needs the same lock as the append.
        std::lock_guard lock(m_mutex);
        return static_cast<size_t>(std::count(notifications.begin(), notifications.end(), value));
    }
    // Waits until `value` was sent `count` times; false after the bound.
    bool WaitForSent(uint32_t value, size_t count, std::chrono::milliseconds bound = 20s)
    {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before the first wait, so beats sent before the call count too.
        // The count runs over the device's whole life: a test that wants a new beat passes the
        // number from Sent() plus one.
        return m_sent.wait_for(lock, bound, [&] {
            return static_cast<size_t>(std::count(notifications.begin(), notifications.end(), value)) >= count;
        });
    }

    // As large as the appspace-size="64" that the Dante descriptions below declare for the card.
    // The card has this memory of its own, apart from the main image in `memory`.
    std::vector<uint8_t> dante = std::vector<uint8_t>(64, 0);
    int danteReads = 0;
    bool failDanteRead = false;
    std::string serial = "AB1234";

private:
    // Guards `notifications`, which the heartbeat thread may extend while a test counts or waits.
    std::mutex m_mutex;
    std::condition_variable m_sent;
};

using Device = TextDevice<PeripheralHardware>;

// The main image has 256 bytes, so 255 is the last valid byte offset. The cases of fields outside
// their image are built around this limit.
const std::string kAppSpace = R"(<appspace appspace-size="256" flash-command="9"/>)";

std::string description(const std::string& sections)
{
    return "<device>" + kAppSpace + sections + "</device>";
}

// Options may be decimal or hexadecimal: "0x10" stands for the byte 16. "Odd" has no option on
// purpose, to exercise a colour that is listed but has no number to write. The fields take bytes
// 100 to 105, one each, so a test can tell from the address which item was written.
const std::string kHalo = R"(<halo-settings>
  <available-colours><enum value="Red" option="5"/><enum value="Blue" option="0x10"/><enum value="Odd"/>
    <enum value="Green" option="7"/></available-colours>
  <good-meter-colour offset-bytes="100" bits="8" command="3"/>
  <pre-clip-meter-colour offset-bytes="101" bits="8" command="3"/>
  <clipping-meter-colour offset-bytes="102" bits="8" command="3"/>
  <enable-preview-mode offset-bytes="103" bits="8" command="3"/>
  <halos><halo offset-bytes="104" bits="8"/><led offset-bytes="105" bits="8"/></halos>
</halo-settings>)";

} // namespace

// ---- Halo settings ----

struct HaloTest : ::testing::Test
{
    // Tests of this fixture compare the text returned by Set with exact strings, so an empty Set
    // runs first and its result is dropped. The device starts with the colour bytes at 0; tests
    // that need other bytes at mount build their own device.
    void SetUp() override
    {
        ASSERT_TRUE(dev.loaded);
        ErrorCapture quiet;
        dev.Initialise();
        dev.Set({});
    }
    HaloSettings& halo() { return dev.model().HaloSettingsFeature(); }
    // Reads the fake's memory directly, so a check sees what was written to the device and not
    // what the item believes.
    uint8_t at(size_t offset) { return dev.hardware.memory[offset]; }

    Device dev{description(kHalo), "Quindel"};
};

TEST_F(HaloTest, DescriptionListsTheColoursWithoutAnIdThenTheFiveItems)
{
    // The other ids are derived from this one: the five items have consecutive ids in the order of
    // the description. The expected text also shows that the options stay on the server, since the
    // colour entries carry names alone.
    const uint32_t good = halo().GoodColour().Id();
    const std::string expected =
        "<halo-settings><available-colours><enum value=\"Red\"/><enum value=\"Blue\"/><enum value=\"Odd\"/>"
        "<enum value=\"Green\"/></available-colours><good-meter-colour id=\"" +
        std::to_string(good) + "\"/><pre-clip-meter-colour id=\"" + std::to_string(good + 1) +
        "\"/><clipping-meter-colour id=\"" + std::to_string(good + 2) + "\"/><enable-preview-mode id=\"" +
        std::to_string(good + 3) + "\"/><halos id=\"" + std::to_string(good + 4) + "\"/></halo-settings>";
    EXPECT_NE(dev.Description().find(expected), std::string::npos) << dev.Description();
}

TEST_F(HaloTest, ColourSetsWriteTheEntryNumberAndAreEchoed)
{
    // The numbers are the options in kHalo; Blue's "0x10" must arrive as 16, which shows that the
    // prefix is honoured.
    struct Case
    {
        const char* colour;
        uint8_t written;
    } cases[] = {{"Red", 5}, {"Blue", 16}, {"Green", 7}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.colour);
        const uint32_t id = halo().PreClipColour().Id();
        EXPECT_EQ(dev.Set({{id, c.colour}}), item(id, c.colour));
        EXPECT_EQ(at(101), c.written);
        // The command="3" of the field goes out as the notification of its write.
        EXPECT_EQ(dev.hardware.writes.back().notification, 3u);
    }
}

TEST_F(HaloTest, UnknownOrUnreadableColoursAreReportedAndWriteNothing)
{
    // Clipping starts as Green, byte 7, so that the 5 expected at the end can only come from the
    // Red in the mixed batch.
    dev.Set({{halo().ClippingColour().Id(), "Green"}});
    const uint32_t good = halo().GoodColour().Id();
    const uint32_t clipping = halo().ClippingColour().Id();
    // An unknown colour is still echoed with the client's own text, but byte 100 keeps its 0. The
    // echo alone is thus no proof of a write.
    EXPECT_EQ(dev.Set({{good, "Purple"}}), item(good, "Purple"));
    EXPECT_EQ(at(100), 0);

    // An entry without a number is refused; the other colour of the batch is
    // still written.
    ErrorCapture capture;
    // Both items are echoed in the order of their ids, the refused one included, while the bytes
    // checked below show that Red alone reached the device.
    EXPECT_EQ(dev.Set({{good, "Odd"}, {clipping, "Red"}}), item(good, "Odd") + item(clipping, "Red"));
    EXPECT_NE(capture.Take().find("Enum does not evaluate to uint"), std::string::npos);
    EXPECT_EQ(at(100), 0);
    EXPECT_EQ(at(102), 5);
}

TEST_F(HaloTest, HalosAndPreviewAreWrittenButNeverEchoed)
{
    // One item drives two fields: the halo at byte 104 and the led at byte 105 both get Blue's 16.
    EXPECT_EQ(dev.Set({{halo().Halos().Id(), "Blue"}}), "");
    EXPECT_EQ(at(104), 16);
    EXPECT_EQ(at(105), 16);

    const uint32_t preview = halo().PreviewMode().Id();
    EXPECT_EQ(dev.Set({{preview, "true"}}), "");
    EXPECT_EQ(at(103), HaloSettings::kPreviewOn);
    EXPECT_EQ(dev.Set({{preview, "false"}}), "");
    EXPECT_EQ(at(103), 0);
    // The closing quote is part of the search, so that id 12 would not be found inside id 120.
    EXPECT_EQ(dev.Values().find("id=\"" + std::to_string(preview) + "\""), std::string::npos);
}

TEST(HaloMount, ColoursReadAtMountAreInTheBundleAndPreviewIsSwitchedOffWithItsItem)
{
    // Built here and not through HaloTest, because the bytes must be in memory before Initialise
    // reads them.
    Device dev{description(kHalo), "Quindel"};
    ASSERT_TRUE(dev.loaded);
    dev.hardware.memory[100] = 7;  // Green
    dev.hardware.memory[101] = 16; // Blue
    dev.hardware.memory[102] = 99; // no entry: the item keeps its text
    dev.hardware.memory[103] = 2;  // left in preview
    ErrorCapture quiet;
    dev.Initialise();
    dev.Set({});
    HaloSettings& halo = dev.model().HaloSettingsFeature();
    // The three colours are searched as one string, so they must stand next to each other in id
    // order. Clipping, whose 99 matches no option, appears with an empty value instead of being
    // left out.
    const std::string bundle = dev.Values();
    EXPECT_NE(bundle.find(item(halo.GoodColour().Id(), "Green") + item(halo.PreClipColour().Id(), "Blue") +
                          item(halo.ClippingColour().Id(), "")),
              std::string::npos)
        << bundle;
    // The mount itself wrote this 0 over the 2 left in the byte; no client has set the preview
    // item yet.
    EXPECT_EQ(dev.hardware.memory[103], 0);

    // The item followed the device: the next "true" is a change again.
    EXPECT_FALSE(halo.PreviewMode().Value());
    dev.Set({{halo.PreviewMode().Id(), "true"}});
    EXPECT_EQ(dev.hardware.memory[103], HaloSettings::kPreviewOn);
}

// ---- Quick start ----

TEST(QuickStartLink, IsTheBaseAndSerialPrefixWithTheFiveParameters)
{
    // The first two characters of the serial extend the path and the whole serial goes into "upn":
    // "AB1234" gives "AB" and "AB1234". A serial of one character, as in the second case, is used
    // whole in both places.
    EXPECT_EQ(QuickStart::BuildLink("https://start.example.com/setup/", "AB1234"),
              "https://start.example.com/setup/AB?source=sv&upn=AB1234&utm_source=sonavir&utm_medium=referral"
              "&utm_campaign=sv_msd_prompt");
    EXPECT_EQ(QuickStart::BuildLink("https://s.example.com/", "A"),
              "https://s.example.com/A?source=sv&upn=A&utm_source=sonavir&utm_medium=referral"
              "&utm_campaign=sv_msd_prompt");
}

TEST(QuickStartLink, DeviceTextCannotBendTheQuery)
{
    // The serial's own separators must arrive percent-encoded: & as %26, = as %3D and # as %23.
    // Otherwise the serial could add a parameter or cut off those that follow it.
    const std::string link = QuickStart::BuildLink("https://s.example.com/", "X1&source=evil#frag");
    EXPECT_EQ(link.find("&source=evil"), std::string::npos) << link;
    EXPECT_EQ(link.find('#'), std::string::npos) << link;
    EXPECT_NE(link.find("upn=X1%26source%3Devil%23frag"), std::string::npos) << link;
}

struct QuickStartTest : ::testing::Test
{
    // Each call replaces the device with a new one, so a test may mount twice with different
    // descriptions. The flag goes into byte 120 before Initialise, since the mode is read at
    // mount. Ids must be asked for again after a second call.
    void Mount(const std::string& section, uint8_t flagByte = 0)
    {
        dev = std::make_unique<Device>(description(section), "Quindel USB");
        ASSERT_TRUE(dev->loaded);
        dev->hardware.memory[120] = flagByte;
        ErrorCapture quiet;
        dev->Initialise();
    }
    QuickStart& quickStart() { return dev->model().QuickStartFeature(); }

    std::unique_ptr<Device> dev;
};

TEST_F(QuickStartTest, DescriptionCarriesTheLinkEscapedAndTheItem)
{
    // The link sits in an XML attribute, so its & signs appear as &amp;. The path ends in "AB",
    // taken from the fake's serial "AB1234".
    Mount(R"(<quick-start url="https://s.example.com/setup/"><msd-mode offset-bytes="120" bits="1"/></quick-start>)");
    EXPECT_NE(dev->Description().find("<quick-start url=\"https://s.example.com/setup/AB?source=sv&amp;upn=AB1234&amp;"
                                      "utm_source=sonavir&amp;utm_medium=referral&amp;utm_campaign=sv_msd_prompt\">"
                                      "<msd-mode id=\"" +
                                      std::to_string(quickStart().MsdMode().Id()) + "\"/></quick-start>"),
              std::string::npos)
        << dev->Description();

    // Without a url the link is empty, not a bare list of parameters, and the msd-mode item is
    // described even though the section has no field for it.
    Mount("<quick-start/>");
    EXPECT_NE(dev->Description().find("<quick-start url=\"\"><msd-mode id=\"" +
                                      std::to_string(quickStart().MsdMode().Id()) + "\"/></quick-start>"),
              std::string::npos);
}

TEST_F(QuickStartTest, EndingTheModeIsEchoedWrittenAndStartsTheFirmwareWorker)
{
    // offset-bits="2" with one bit is the mask 0x04, so the flag byte passed here mounts the
    // device with the mode on.
    Mount(R"(<quick-start url="u"><msd-mode offset-bytes="120" offset-bits="2" bits="1" command="11"/></quick-start>)",
          0x04);
    EXPECT_TRUE(dev->model().MassStorageMode());
    const uint32_t id = quickStart().MsdMode().Id();
    EXPECT_NE(dev->Values().find(item(id, "true")), std::string::npos);

    EXPECT_EQ(dev->Set({{id, "true"}}), ""); // its current value: nothing
    // Checked before the mode is ended, so that the worker found further down must have been
    // started by the "false".
    EXPECT_FALSE(dev->model().FirmwareFeature().HasWorker());

    const std::string echo = dev->Set({{id, "false"}});
    EXPECT_NE(echo.find(item(id, "false")), std::string::npos) << echo;
    // Clearing bit 2 of 0x04 leaves 0.
    EXPECT_EQ(dev->hardware.memory[120], 0);
    EXPECT_TRUE(dev->model().FirmwareFeature().HasWorker());
    EXPECT_FALSE(dev->model().MassStorageMode());
}

// ---- Fields outside their image ----

TEST(PeripheralFields, OutsideTheirImageAreRefusedWhenTheDescriptionLoads)
{
    // Main-image fields must end within 256 bytes: a 16-bit halo at 255 would need bytes 255 and
    // 256, so it is refused although it starts inside. Card fields are measured against the card's
    // own size: six MAC bytes from offset 4 end at 10, past the 8 declared. "available" lies in
    // the main image even though it stands in the dante section, hence the third case with offset
    // 256.
    const std::pair<const char*, std::string> cases[] = {
        {"Dante field without a card image", R"(<dante><available offset-bytes="1" bits="1"/>
            <network-master offset-bytes="0" bits="1"/></dante>)"},
        {"MAC address past the card image", R"(<dante appspace-size="8"><available offset-bytes="1" bits="1"/>
            <mac-address offset-bytes="4" bytes="6"/></dante>)"},
        {"Dante presence past the main image",
         R"(<dante appspace-size="8"><available offset-bytes="256" bits="1"/></dante>)"},
        {"halo past the main image",
         R"(<halo-settings><halos><halo offset-bytes="255" bits="16"/></halos></halo-settings>)"},
        {"paired state past the main image", R"(<pairable-devices><pairable-device>
            <paired-state offset-bytes="300" bits="2"/></pairable-device></pairable-devices>)"},
        {"heartbeat interval past the main image", R"(<pairable-devices><pairable-device>
            <heartbeat notification="1"><interval-seconds offset-bytes="256" bits="8"/></heartbeat>
            </pairable-device></pairable-devices>)"},
        {"quick-start flag past the main image",
         R"(<quick-start><msd-mode offset-bytes="256" bits="1"/></quick-start>)"},
    };
    for (const auto& [name, section] : cases)
    {
        SCOPED_TRACE(name);
        // A new capture for each case, so that the message found below was logged by this
        // description and not by an earlier one.
        ErrorCapture capture;
        Device dev{description(section), "Velk"};
        EXPECT_FALSE(dev.loaded);
        EXPECT_NE(capture.Take().find("AppSpace field outside its image"), std::string::npos);
    }
}

// ---- Dante card ----

namespace {

// "available" is read from the main image, the other fields from the card's own. The two
// network-master entries name different bits, 5 and 3, so that a test can tell which one is used.
const std::string kDante = R"(<dante appspace-size="64">
  <available offset-bytes="10" offset-bits="1" bits="1"/>
  <primary-network offset-bytes="0" bits="1"/>
  <network-master offset-bytes="0" offset-bits="5" bits="1"/>
  <network-master offset-bytes="0" offset-bits="3" bits="1"/>
  <mac-address offset-bytes="8" bytes="6"/>
</dante>
<notifications><group name="dante-volatile" value="0x10"/></notifications>)";

struct DanteTest : ::testing::Test
{
    // Fills both images before Initialise reads them. 0x02 is bit 1 of byte 10, the "available"
    // field.
    void Mount(bool available)
    {
        dev.hardware.memory[10] = available ? 0x02 : 0x00;
        // Bit 5 is clear here, so network master reads true only if the later of its two entries
        // counts.
        dev.hardware.dante[0] = 0x09; // primary network and network master (bit 3)
        const uint8_t mac[] = {0x00, 0x1D, 0xC1, 0x0A, 0x0B, 0x9E};
        std::copy(std::begin(mac), std::end(mac), dev.hardware.dante.begin() + 8);
        ASSERT_TRUE(dev.loaded);
        ErrorCapture quiet;
        dev.Initialise();
        // What the mount read is reported once by the first refresh.
        Notify();
    }
    // Raises 0x10, the value of the "dante-volatile" group in kDante, and returns the text the
    // device produced for it. An empty result means that nothing was reported as changed.
    std::string Notify()
    {
        dev.hardware.userWords = {0x10};
        std::ostringstream stream;
        dev.device.HandleDeviceEvent(stream, 8);
        return stream.str();
    }
    DanteCard& card() { return dev.model().DanteCardFeature(); }

    Device dev{description(kDante), "Velk"};
};

} // namespace

TEST_F(DanteTest, AvailableCardShowsStateAndMacAddress)
{
    Mount(true);
    // The ids of the card's items follow this one without gaps, so the tests derive them: +1
    // primary network, +2 network master, +3 MAC address.
    const uint32_t available = card().Available()->Id();
    // Items in their fixed order; the second "network-master" is the one.
    EXPECT_NE(dev.Description().find("<dante><available id=\"" + std::to_string(available) +
                                     "\"/><primary-network id=\"" + std::to_string(available + 1) +
                                     "\"/><network-master id=\"" + std::to_string(available + 2) +
                                     "\"/><mac-address id=\"" + std::to_string(available + 3) + "\"/></dante>"),
              std::string::npos)
        << dev.Description();
    // The MAC address is shown in lower case with two digits a byte: 0x0A becomes "0a".
    EXPECT_NE(dev.Values().find(item(available, "true") + item(available + 1, "true") + item(available + 2, "true") +
                                item(available + 3, "00:1d:c1:0a:0b:9e")),
              std::string::npos)
        << dev.Values();
    // Read-only: a client set changes nothing.
    EXPECT_EQ(dev.Set({{available + 1, "false"}}), "");
    // Status(0) is the primary network, the item the client has just tried to set to false.
    EXPECT_TRUE(card().Status(0)->Value());
}

TEST_F(DanteTest, VolatileNotificationReportsWhatChangedOnTheCard)
{
    Mount(true);
    dev.Set({});
    // From 0x09 to 0x08 only bit 0 falls. Bit 3 stays set, so network master must be missing from
    // the report below.
    dev.hardware.dante[0] = 0x08; // primary network down
    // Byte 13 is the last of the six MAC bytes that start at offset 8.
    dev.hardware.dante[13] = 0xFF;
    const uint32_t available = card().Available()->Id();
    EXPECT_EQ(Notify(), item(available + 1, "false") + item(available + 3, "00:1d:c1:0a:0b:ff"));
}

TEST_F(DanteTest, AbsentCardSendsOnlyAvailableAndIsNeverRead)
{
    Mount(false);
    // The second notification for this device, as Mount already sent one. Neither of them, nor the
    // mount, may lead to a read of the card.
    EXPECT_EQ(Notify(), "");
    EXPECT_EQ(dev.hardware.danteReads, 0);
    const uint32_t available = card().Available()->Id();
    const std::string values = dev.Values();
    EXPECT_NE(values.find(item(available, "false")), std::string::npos);
    EXPECT_EQ(values.find("id=\"" + std::to_string(available + 1) + "\""), std::string::npos);
}

TEST_F(DanteTest, FailingCardReadIsLoggedAndKeepsTheItems)
{
    Mount(true);
    // Switched on after a good mount, so the items hold real values. The card's byte is cleared as
    // well: had the new data been used despite the error, the primary network would turn false.
    dev.hardware.failDanteRead = true;
    dev.hardware.dante[0] = 0;
    ErrorCapture capture;
    EXPECT_EQ(Notify(), "");
    // The text after the colon is that of the exception thrown by the fake. It is caught and
    // logged on the way, so Notify returns normally.
    EXPECT_NE(capture.Take().find("Error reading AppSpace data: Dante card did not answer"), std::string::npos);
    EXPECT_TRUE(card().Status(0)->Value());
}

// A card whose image cannot be read at mount shows nothing it never read:
// no MAC address of zeros, no port states; they come with the first read
// that works.
TEST_F(DanteTest, ACardUnreadAtMountReportsNoValuesUntilItIsRead)
{
    // Set before Mount, so that both the read at mount and the one caused by the notification
    // inside Mount fail.
    dev.hardware.failDanteRead = true;
    Mount(true);
    const uint32_t available = card().Available()->Id();
    const std::string values = dev.Values();
    EXPECT_NE(values.find(item(available, "true")), std::string::npos) << values;
    EXPECT_EQ(values.find("00:00:00:00:00:00"), std::string::npos) << values;
    EXPECT_EQ(card().MacAddress()->Value(), "");

    dev.hardware.failDanteRead = false;
    // All the card's items are reported here, since none of them had a value before. "available"
    // is not repeated: it comes from the main image and was known from the mount.
    EXPECT_EQ(Notify(),
              item(available + 1, "true") + item(available + 2, "true") + item(available + 3, "00:1d:c1:0a:0b:9e"));
}

TEST(DanteWithoutAvailable, IsAnEmptyElementWithNoItems)
{
    // The section does describe a primary network, but without an "available" field no item is
    // made of it and the card is not read.
    Device dev{description(R"(<dante appspace-size="64"><primary-network offset-bytes="0" bits="1"/></dante>)"),
               "Velk"};
    ASSERT_TRUE(dev.loaded);
    ErrorCapture quiet;
    dev.Initialise();
    EXPECT_NE(dev.Description().find("<dante/>"), std::string::npos);
    EXPECT_FALSE(dev.model().DanteCardFeature().HasAvailable());
    EXPECT_EQ(dev.hardware.danteReads, 0);
}

// ---- Pairable devices and heartbeat ----

namespace {

// The state takes two bits of byte 50 and the heartbeat interval is byte 51, in seconds. The
// "global" group, 0x8, is what a test raises to have the state read again after changing the byte
// behind the server's back.
const std::string kPairable = R"(<pairable-devices><pairable-device>
  <paired-state offset-bytes="50" bits="2" command="12">
    <enum value="Unpaired" option="0"/><enum value="Pairing" option="1"/><enum value="Paired" option="2"/>
  </paired-state>
  <heartbeat notification="0x30"><interval-seconds offset-bytes="51" bits="8"/></heartbeat>
</pairable-device></pairable-devices>
<notifications><group name="global" value="0x8"/></notifications>)";
// Must stay equal to the heartbeat's notification in kPairable, as the tests count beats by this
// value.
constexpr uint32_t kBeat = 0x30;

struct PairableTest : ::testing::Test
{
    // Meant for the states 0 and 2: the check below expects "Unpaired" for anything but 2, so
    // mounting with 1, "Pairing", would fail it. With state 2 the heartbeat is already running
    // when this returns.
    void Mount(uint8_t state, uint8_t interval)
    {
        dev = std::make_unique<Device>(description(kPairable), "Velk");
        ASSERT_TRUE(dev->loaded);
        dev->hardware.memory[50] = state;
        dev->hardware.memory[51] = interval;
        ErrorCapture quiet;
        // The state read at mount goes with the mount's lines, not with the
        // first echo.
        EXPECT_NE(dev->Initialise().find(item(id(), state == 2 ? "Paired" : "Unpaired")), std::string::npos);
        // Confirms that nothing is left over from the mount, so that the tests can compare later
        // echoes exactly.
        EXPECT_EQ(dev->Set({}), "");
    }
    PairableDevice& pairable() { return dev->model().PairableDevicesFeature().At(0); }
    uint32_t id() { return pairable().PairedState().Id(); }
    // Waits until the heartbeat thread has ended.
    bool Ended()
    {
        // The thread ends on its own time after a stop, so this polls. The deadline turns a thread
        // that never ends into a failed check instead of a hanging test.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (pairable().HeartbeatThread().isThreadRunning())
        {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    // Held by pointer so that each test mounts its own state, and so that a test can destroy the
    // device while the heartbeat runs.
    std::unique_ptr<Device> dev;
};

} // namespace

TEST_F(PairableTest, DescriptionCarriesTheStateListWithTheValueId)
{
    Mount(0, 1);
    EXPECT_NE(dev->Description().find("<pairable-devices><pairable-device><paired-state id=\"" + std::to_string(id()) +
                                      "\"><enum value=\"Unpaired\"/><enum value=\"Pairing\"/>"
                                      "<enum value=\"Paired\"/></paired-state>"
                                      "</pairable-device></pairable-devices>"),
              std::string::npos)
        << dev->Description();
    // The client values follow the items in the bundle.
    EXPECT_NE(dev->Values().find(item(id(), "Unpaired") + "\n</set>"), std::string::npos) << dev->Values();
}

TEST_F(PairableTest, PairedSendsHeartbeatsAndAnotherStateStopsThem)
{
    Mount(0, 1);
    EXPECT_EQ(dev->Set({{id(), "Paired"}}), item(id(), "Paired") + "\n");
    EXPECT_EQ(dev->hardware.memory[50], 2);
    EXPECT_EQ(dev->hardware.writes.back().notification, 12u);
    // Two beats, since a single one could come from a thread that sends once and ends.
    EXPECT_TRUE(dev->hardware.WaitForSent(kBeat, 2));

    // Paired twice: still one heartbeat.
    dev->Set({{id(), "Paired"}});
    EXPECT_TRUE(pairable().HeartbeatThread().IsBeating());

    EXPECT_EQ(dev->Set({{id(), "Unpaired"}}), item(id(), "Unpaired") + "\n");
    EXPECT_EQ(dev->hardware.memory[50], 0);
    // The old thread must be gone before the beats are counted. Otherwise a late beat of its own
    // could pass for the first beat of the new one.
    ASSERT_TRUE(Ended());
    const size_t sent = dev->hardware.Sent(kBeat);
    // Paired again right away: a running heartbeat results.
    dev->Set({{id(), "Paired"}});
    EXPECT_TRUE(dev->hardware.WaitForSent(kBeat, sent + 1));
}

TEST_F(PairableTest, UnknownStateIsReportedWritesNothingAndStops)
{
    Mount(2, 1);
    EXPECT_TRUE(pairable().HeartbeatThread().IsBeating()); // paired at mount
    const size_t writes = dev->hardware.writes.size();
    // The unknown text is echoed, yet the number of writes stays the same. The heartbeat stops all
    // the same, because the state is no longer "Paired", although the device's byte still holds 2.
    EXPECT_EQ(dev->Set({{id(), "Bogus"}}), item(id(), "Bogus") + "\n");
    EXPECT_EQ(dev->hardware.writes.size(), writes);
    EXPECT_TRUE(Ended());
}

TEST_F(PairableTest, DevicePairedAtMountOrByNotificationBeatsWithoutAClient)
{
    Mount(2, 0); // an interval of 0 beats once a second, it never spins
    EXPECT_EQ(pairable().PairedState().Text(), "Paired");
    EXPECT_TRUE(dev->hardware.WaitForSent(kBeat, 1));

    dev->hardware.memory[50] = 0; // the device unpaired itself
    // The value of the "global" group: it makes the server read the state again, find 0 and end
    // the heartbeat without any client's set.
    dev->hardware.userWords = {0x8};
    std::ostringstream stream;
    dev->device.HandleDeviceEvent(stream, 8);
    EXPECT_NE(stream.str().find(item(id(), "Unpaired")), std::string::npos) << stream.str();
    EXPECT_TRUE(Ended());
}

TEST_F(PairableTest, StopCutsALongWaitShortAndTheModelJoinsTheThread)
{
    // 255 is the longest interval that the 8-bit field can hold.
    Mount(2, 255);
    ASSERT_TRUE(pairable().HeartbeatThread().IsBeating());
    // Destroying the device joins the heartbeat without waiting its 255 s.
    auto gone = std::async(std::launch::async, [this] { dev.reset(); });
    EXPECT_EQ(gone.wait_for(20s), std::future_status::ready);
}

TEST(HeartbeatInterval, HasAFloorOfOneSecondAndNoOverflow)
{
    EXPECT_EQ(Heartbeat::IntervalMilliseconds(0), 1000);
    EXPECT_EQ(Heartbeat::IntervalMilliseconds(1), 1000);
    // 4294967 is the largest number of seconds whose milliseconds still fit 32 bits (the limit is
    // 4294967295). The next check goes far beyond that, so the product must be formed in 64 bits.
    EXPECT_EQ(Heartbeat::IntervalMilliseconds(4294967u), 4294967000);
    EXPECT_EQ(Heartbeat::IntervalMilliseconds(UINT32_MAX), int64_t{UINT32_MAX} * 1000);
}

TEST(DanteChannels, AreAvailableOnlyWhileTheCardIs)
{
    // Both cases use the same description; the bit in the main image alone decides whether the
    // Dante inputs and outputs are available.
    for (const bool fitted : {true, false})
    {
        SCOPED_TRACE(fitted ? "card fitted" : "no card");
        ErrorCapture capture;
        Device dev{description(R"(<routing num="64"/>
            <clocking><sample-rate><enum value="48000"/></sample-rate></clocking><inputs><dante name="Dante 1" pin="0x500"/><dante name="Dante 2" pin="0x502"/></inputs>
            <outputs><dante name="Dante L" pin="0x501"/><dante name="Dante R" pin="0x503"/></outputs>
            <dante appspace-size="64"><available offset-bytes="10" bits="1"/></dante>)"),
                   "Velk"};
        ASSERT_TRUE(dev.loaded) << capture.Take();
        // Written before Initialise, which reads the presence bit. Without offset-bits the field
        // is bit 0, hence the plain 1.
        dev.hardware.memory[10] = fitted ? 1 : 0;
        dev.Initialise();
        EXPECT_EQ(dev.model().DanteCardFeature().IsAvailable(), fitted);
        EXPECT_EQ(dev.model().InputsFeature().At(0)->Available().Value(), fitted);
        EXPECT_EQ(dev.model().OutputsFeature().At(0).Available().Value(), fitted);
    }
}
