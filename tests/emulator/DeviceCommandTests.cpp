// The device commands of an emulated interface, in the payload layouts and
// chunk sizes the platform access library uses, and the faults injected
// into them.

#include "tests/emulator/EmulatorTest.h"

#include "emulator/ControlRequests.h"
#include "pal-impl/common/Crc32.h"

#include <numeric>

using namespace emutest;
using namespace emulator;

namespace {

// Sends an emulated device one command at a time through its root file and checks the answer and,
// through m_emulator, the state behind it. The fixture starts the emulator, plugs the USB model
// and opens the file; its helpers split long reads and writes so that no request or answer passes
// kMaxTransfer. Commands go through ok() where success is expected and through command() where the
// status itself is checked. A reset gives the device another handle, so those tests take the new
// one from the event before going on. Later tests arm faults in the emulator or send it text
// requests through control().
constexpr uint32_t kMaxTransfer = 1024;

} // namespace

class DeviceCommandTest : public EmulatorTest
{
protected:
    // Draining comes last: it discards the events queued by plugging and opening, so a test that
    // waits for an event doesn't take an old one for its own.
    void SetUp() override
    {
        EmulatorTest::SetUp();
        startEmulator();
        m_device = m_emulator->plug(kUsbModel);
        m_file = openRoot(1);
        drainEvents(m_file);
    }

    // Each request starts where the bytes received so far end: 2500 bytes are read as 1016, 1016
    // and 468. The command number picks the image, so the same loop serves commands 0, 7 and 11.
    std::vector<uint8_t> readAppSpace(uint16_t command, uint32_t offset, uint32_t length)
    {
        std::vector<uint8_t> all;
        while (all.size() < length)
        {
            const uint32_t chunk = std::min<uint32_t>(length - uint32_t(all.size()), 1016);
            auto part = ok(m_file, m_device, kCategoryApplication, command,
                           Payload().u32(offset + uint32_t(all.size())).u32(chunk).bytes, chunk);
            EXPECT_EQ(part.size(), chunk);
            // An empty answer would leave the size unchanged, and the loop would ask for the same
            // chunk again without end.
            if (part.empty())
                break;
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }

    // Offset and length take 8 bytes ahead of the data, so 1016 data bytes fill a 1024-byte
    // transfer exactly. A failed ASSERT leaves only this helper; the calling test goes on.
    void writeAppSpace(uint16_t command, uint32_t offset, const std::vector<uint8_t>& data)
    {
        for (size_t done = 0; done < data.size(); done += 1016)
        {
            const size_t chunk = std::min<size_t>(data.size() - done, 1016);
            Payload request;
            request.u32(offset + uint32_t(done))
                .u32(uint32_t(chunk))
                .data(std::vector<uint8_t>(data.begin() + long(done), data.begin() + long(done + chunk)));
            ASSERT_LE(request.bytes.size(), kMaxTransfer);
            ok(m_file, m_device, kCategoryApplication, command, request.bytes);
        }
    }

    // Erase, program and CRC of one segment as the library runs them.
    void eraseSegment(uint32_t index)
    {
        // Command 2 only starts the erase. Command 3 is then polled until it answers 255, the
        // value that stands for complete.
        ok(m_file, m_device, kCategoryNvm, 2, Payload().u32(index).u32(0).bytes);
        uint8_t progress = 0;
        ASSERT_TRUE(testsupport::waitUntil([&] {
            progress = ok(m_file, m_device, kCategoryNvm, 3, Payload().u32(index).u32(0).bytes, 1).at(0);
            return progress == 255;
        })) << "erase never completed";
    }

    // Three words, 12 bytes, precede the data and leave 1012 for it: 2500 bytes go to offsets 0,
    // 1012 and 2024 as 1012, 1012 and 476. It doesn't erase; callers see to that first.
    void programSegment(uint32_t index, const std::vector<uint8_t>& data)
    {
        for (size_t offset = 0; offset < data.size(); offset += kMaxTransfer - 12)
        {
            const size_t n = std::min<size_t>(data.size() - offset, kMaxTransfer - 12);
            ok(m_file, m_device, kCategoryNvm, 4,
               Payload()
                   .u32(index)
                   .u32(uint32_t(offset))
                   .u32(0)
                   .data(std::vector<uint8_t>(data.begin() + long(offset), data.begin() + long(offset + n)))
                   .bytes);
        }
    }

    // The device decides how many bytes one answer covers: word 0 is the CRC so far, word 1 the
    // bytes it took in. Passing the CRC back with the advanced offset continues the same sum, so
    // the last one covers the whole range and can be compared with Pal::crc32 over the same bytes.
    // A size of 0 sends nothing and returns 0.
    uint32_t segmentCrc(uint32_t index, uint32_t size)
    {
        uint32_t crc = 0, offset = 0, remaining = size;
        while (remaining != 0)
        {
            auto answer = ok(m_file, m_device, kCategoryNvm, 6,
                             Payload().u32(index).u32(offset).u32(crc).u32(remaining).bytes, 8);
            EXPECT_EQ(answer.size(), 8u);
            const uint32_t covered = le32(answer, 4);
            EXPECT_GT(covered, 0u);
            EXPECT_LE(covered, remaining);
            // Zero progress would repeat the same request without end, and a count above what is
            // left would wrap the unsigned remaining. Leaving here returns an incomplete CRC, with
            // the failure already recorded.
            if (covered == 0 || covered > remaining)
                break;
            crc = le32(answer, 0);
            remaining -= covered;
            offset += covered;
        }
        return crc;
    }

    // Goes stale when the device resets, so tests that reset it assign the new handle; m_file
    // stays open throughout.
    uint64_t m_device = 0;
    dio::DeviceHandle m_file = dio::kInvalidDeviceHandle;
};

TEST_F(DeviceCommandTest, SystemPingProbeAndInformation)
{
    ok(m_file, m_device, kCategorySystem, 0);
    struct Probe
    {
        uint16_t category;
        uint8_t supported;
    };
    // Categories 5, 7 and 8 answer 0 and not an error: the probe itself succeeds for a category
    // the device lacks.
    for (const auto& probe :
         {Probe{1, 1}, Probe{2, 1}, Probe{3, 1}, Probe{4, 1}, Probe{5, 0}, Probe{6, 1}, Probe{7, 0}, Probe{8, 0}})
    {
        auto answer = ok(m_file, m_device, kCategorySystem, 1, Payload().u16(probe.category).bytes, 1);
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0], probe.supported) << "category " << probe.category;
    }
    const auto info = ok(m_file, m_device, kCategorySystem, 2, {}, 88);
    ASSERT_EQ(info.size(), 88u);
    // Fields are little-endian: 0x0123 is stored as 0x23 at byte 8 and 0x01 at byte 9.
    EXPECT_EQ(info[8] | info[9] << 8, 0x0123);
    EXPECT_EQ(le32(info, 52), 0x8210u);
    EXPECT_EQ(le32(info, 72), 4242u);
    EXPECT_EQ(command(m_file, m_device, kCategorySystem, 9).status, uint32_t(kStatusUnsupported));
    EXPECT_EQ(command(m_file, m_device, kCategoryDd2Name, 0).status, uint32_t(kStatusUnsupported));
}

TEST_F(DeviceCommandTest, PeakMetersInChunksWithHeldPeaksClearedOnRequest)
{
    const auto caps = ok(m_file, m_device, kCategoryPeak, 0, {}, 4);
    ASSERT_EQ(caps.size(), 4u);
    EXPECT_EQ(caps[0] | caps[1] << 8, 300);
    EXPECT_EQ(caps[2], 24);

    for (int i = 0; i < 300; ++i)
        m_emulator->setMeter(kUsbModel, i, uint32_t(i * 1000));
    m_emulator->setMeter(kUsbModel, 299, 5); // falls: the held peak stays

    // 300 meters with 1024-byte transfers: 256 then 44, clear on the last only.
    auto first = ok(m_file, m_device, kCategoryPeak, 1, Payload().u16(0).u16(256).u32(0).bytes, 1024);
    // Meters 256 to 299 take 44 * 4 = 176 bytes, and entry 43 is meter 299. The flag 1 takes
    // effect after the answer is made: this answer still shows the held 299000, the next read the
    // current 5.
    auto second = ok(m_file, m_device, kCategoryPeak, 1, Payload().u16(256).u16(44).u32(1).bytes, 176);
    ASSERT_EQ(first.size(), 1024u);
    ASSERT_EQ(second.size(), 176u);
    EXPECT_EQ(le32(first, 4 * 17), 17000u);
    EXPECT_EQ(le32(second, 4 * 43), 299000u);
    // Cleared: held peaks drop to the current levels.
    auto after = ok(m_file, m_device, kCategoryPeak, 1, Payload().u16(299).u16(1).u32(0).bytes, 4);
    EXPECT_EQ(le32(after, 0), 5u);

    // 290 + 11 = 301 runs one past the 300 meters, so the whole request is refused and not cut
    // short.
    EXPECT_EQ(command(m_file, m_device, kCategoryPeak, 1, Payload().u16(290).u16(11).u32(0).bytes, 44).status,
              uint32_t(kStatusBadArgument));
}

TEST_F(DeviceCommandTest, MixerGainsStreamAcrossMixBoundaries)
{
    const auto caps = ok(m_file, m_device, kCategoryMixer, 0, {}, 8);
    ASSERT_EQ(caps.size(), 8u);
    EXPECT_EQ(caps[0], 16);
    EXPECT_EQ(caps[1], 30);
    EXPECT_EQ(caps[3], 14);

    // 16 mixes of 30 inputs hold 480 gains: all of them in one command, as
    // the library streams them from mix 0, input 0 (at most 511 a command).
    Payload first;
    // Start mix and input take one byte each, then come 16-bit gains: 2 + 480 * 2 = 962 bytes. The
    // limit of 511 follows from 2 + 511 * 2 = 1024.
    first.u8(0).u8(0);
    for (int i = 0; i < 480; ++i)
        first.u16(uint16_t(int16_t(i - 240)));
    ASSERT_LE(first.bytes.size(), kMaxTransfer);
    ok(m_file, m_device, kCategoryMixer, 2, first.bytes);
    // Mix 8, input 15 is gain 8 * 30 + 15 = 255 of the stream, which was sent as 15.
    EXPECT_EQ(m_emulator->readGain(kUsbModel, 8, 15), int16_t(8 * 30 + 15 - 240));

    // A chunk addressed into the middle of a mix continues into the next mixes.
    Payload second;
    // Input 29 is the last of mix 3, so the three gains land in 3/29, 4/0 and 4/1.
    second.u8(3).u8(29);
    for (int i = 0; i < 3; ++i)
        second.u16(uint16_t(16384 + i));
    ok(m_file, m_device, kCategoryMixer, 2, second.bytes);
    EXPECT_EQ(m_emulator->readGain(kUsbModel, 3, 29), 16384);
    EXPECT_EQ(m_emulator->readGain(kUsbModel, 4, 1), 16386);

    // Starts one gain earlier: the answer holds 3/28, 3/29, 4/0 and 4/1, so bytes 2 and 3 are the
    // 16384 and bytes 6 and 7 the 16386.
    auto read = ok(m_file, m_device, kCategoryMixer, 1, Payload().u8(3).u8(28).u16(4).bytes, 8);
    ASSERT_EQ(read.size(), 8u);
    EXPECT_EQ(int16_t(read[2] | read[3] << 8), 16384);
    EXPECT_EQ(int16_t(read[6] | read[7] << 8), 16386);

    // Past the last mix, or an input beyond the mix: refused.
    EXPECT_EQ(command(m_file, m_device, kCategoryMixer, 1, Payload().u8(15).u8(29).u16(2).bytes, 4).status,
              uint32_t(kStatusBadArgument));
    // Input 30 doesn't roll over into mix 1: a run has to start inside a mix, though it may then
    // cross into the next.
    EXPECT_EQ(command(m_file, m_device, kCategoryMixer, 2, Payload().u8(0).u8(30).u16(0).bytes).status,
              uint32_t(kStatusBadArgument));
}

TEST_F(DeviceCommandTest, RouterTablesPerBandWithTheLibrarysChunks)
{
    const auto caps = ok(m_file, m_device, kCategoryRouter, 0, {}, 12);
    ASSERT_EQ(caps.size(), 12u);
    EXPECT_EQ(caps[0] | caps[1] << 8, 64);
    EXPECT_EQ(caps[2] | caps[3] << 8, 32);
    EXPECT_EQ(caps[4] | caps[5] << 8, 16);
    EXPECT_EQ(caps[8] & 0x6, 0x6);

    struct Band
    {
        uint8_t band;
        uint16_t size;
    };
    for (const auto& [band, size] : {Band{0, 64}, Band{1, 32}, Band{2, 16}})
    {
        // The two commands order their headers differently: a write gives first entry, band and a
        // zero byte, a read gives first entry, count and band. Both take 4 bytes, so a mix-up
        // wouldn't show in the length.
        Payload write;
        write.u16(0).u8(band).u8(0);
        // Band and index are both part of the value, so an entry stored in the wrong table or slot
        // is noticed: entry 31 of band 1 is 0x201F.
        for (uint32_t i = 0; i < size; ++i)
            write.u32((uint32_t(band + 1) << 12 | i) & 0xFFFFFF);
        ok(m_file, m_device, kCategoryRouter, 2, write.bytes);
        auto read =
            ok(m_file, m_device, kCategoryRouter, 1, Payload().u16(0).u8(uint8_t(size)).u8(band).bytes, size * 4u);
        ASSERT_EQ(read.size(), size * 4u);
        EXPECT_EQ(le32(read, 4u * (size - 1u)), (uint32_t(band + 1) << 12) | (size - 1u));
        // Looks at the emulator's own table, so a write and a read that agree on a wrong place
        // don't pass.
        EXPECT_EQ(m_emulator->readRoutes(kUsbModel, band).at(size - 1u), (uint32_t(band + 1) << 12) | (size - 1u));
        // One past the table: refused.
        EXPECT_EQ(command(m_file, m_device, kCategoryRouter, 1, Payload().u16(size).u8(1).u8(band).bytes, 4).status,
                  uint32_t(kStatusBadArgument));
    }
    EXPECT_EQ(command(m_file, m_device, kCategoryRouter, 1, Payload().u16(0).u8(1).u8(3).bytes, 4).status,
              uint32_t(kStatusBadArgument));
}

TEST_F(DeviceCommandTest, NvmEraseProgramReadAndCrc)
{
    const auto info = ok(m_file, m_device, kCategoryNvm, 0, {}, 16);
    EXPECT_EQ(le32(info, 0), 4096u + 16384u + 8192u);
    EXPECT_EQ(le32(info, 4), 3u);
    const char* names[] = {"App_Env", "App_Settings", "App_Firmware"};
    for (uint32_t i = 0; i < 3; ++i)
    {
        const auto segment = ok(m_file, m_device, kCategoryNvm, 1, Payload().u32(i).bytes, 24);
        ASSERT_EQ(segment.size(), 24u);
        // The name starts at byte 8 and is read up to its zero byte, not to the end of the 24-byte
        // answer.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(segment.data() + 8)), names[i]);
    }
    EXPECT_EQ(command(m_file, m_device, kCategoryNvm, 1, Payload().u32(3).bytes, 24).status,
              uint32_t(kStatusBadArgument));

    // The serial number lives at the start of App_Env.
    const auto env = ok(m_file, m_device, kCategoryNvm, 5, Payload().u32(0).u32(0).u32(75).bytes, 75);
    EXPECT_EQ(std::string(env.begin(), env.begin() + 19), "serial_str=USB0001\n");
    // An index of no segment reads the whole memory.
    const auto whole = ok(m_file, m_device, kCategoryNvm, 5, Payload().u32(0xFFFFFFFF).u32(0).u32(11).bytes, 11);
    EXPECT_EQ(std::string(whole.begin(), whole.end()), "serial_str=");

    // 2500 bytes in 1012-byte chunks.
    std::vector<uint8_t> image(2500);
    // The pattern repeats every 256 bytes, and 1012 is no multiple of that, so a misplaced chunk
    // shows: byte 0 is 3, byte 1012 is 175.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7 + 3);
    eraseSegment(2);
    programSegment(2, image);
    std::vector<uint8_t> back;
    // Reads can use the full 1024, because index, offset and length travel in the request and not
    // in the answer: 1024, 1024 and 452 bytes.
    for (uint32_t offset = 0; offset < image.size(); offset += kMaxTransfer)
    {
        const uint32_t n = std::min<uint32_t>(uint32_t(image.size()) - offset, kMaxTransfer);
        auto part = ok(m_file, m_device, kCategoryNvm, 5, Payload().u32(2).u32(offset).u32(n).bytes, n);
        back.insert(back.end(), part.begin(), part.end());
    }
    EXPECT_EQ(back, image);
    EXPECT_EQ(segmentCrc(2, uint32_t(image.size())), Pal::crc32(image.data(), image.size()));
    // The whole segment, more than one CRC answer covers.
    const auto stored = m_emulator->readSegment(kUsbModel, "App_Firmware");
    EXPECT_EQ(segmentCrc(2, 8192), Pal::crc32(stored.data(), stored.size()));

    // Writing past the segment's end is refused.
    EXPECT_EQ(command(m_file, m_device, kCategoryNvm, 4, Payload().u32(2).u32(8190).u32(0).u32(0).bytes).status,
              uint32_t(kStatusBadArgument));
}

TEST_F(DeviceCommandTest, EraseReportsRisingProgressUntilComplete)
{
    ok(m_file, m_device, kCategoryNvm, 2, Payload().u32(1).u32(0).bytes);
    // Keeps each polled value, the final 255 included. Equal neighbours pass is_sorted, so polling
    // faster than the progress moves is fine; a value that falls is not.
    std::vector<uint8_t> seen;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        seen.push_back(ok(m_file, m_device, kCategoryNvm, 3, Payload().u32(1).u32(0).bytes, 1).at(0));
        return seen.back() == 255;
    }));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    const auto segment = m_emulator->readSegment(kUsbModel, "App_Settings");
    EXPECT_TRUE(std::all_of(segment.begin(), segment.end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(DeviceCommandTest, ApplicationSpaceInChunksAndItsBounds)
{
    // Profile bytes and the reported firmware fields are in the image.
    auto head = readAppSpace(0, 0, 128);
    EXPECT_EQ(head[100], 0xa1);
    EXPECT_EQ(head[102], 0xc3);
    // A 12-bit field: byte 16 holds the low eight bits and the low half of byte 17 the upper four.
    // The other half of byte 17 is masked off.
    EXPECT_EQ(head[16] | (head[17] & 0x0F) << 8, 100) << "installed firmware version field";
    EXPECT_EQ((head[20] >> 4) & 0xF, 3) << "hardware type field";

    std::vector<uint8_t> data(2500);
    // The bytes count from 1 and wrap from 255 to 0, so the last one is 2500 mod 256 = 196.
    std::iota(data.begin(), data.end(), uint8_t(1));
    writeAppSpace(1, kAppSpaceSize - 2500, data);
    EXPECT_EQ(readAppSpace(0, kAppSpaceSize - 2500, 2500), data);
    EXPECT_EQ(m_emulator->readAppSpace(kUsbModel, kAppSpaceSize - 1, 1).at(0), data.back());

    // Past the end: refused, nothing written.
    EXPECT_EQ(
        command(m_file, m_device, kCategoryApplication, 1, Payload().u32(kAppSpaceSize - 1).u32(2).u8(9).u8(9).bytes)
            .status,
        uint32_t(kStatusBadArgument));
    EXPECT_EQ(command(m_file, m_device, kCategoryApplication, 0, Payload().u32(kAppSpaceSize).u32(1).bytes, 1).status,
              uint32_t(kStatusBadArgument));
    // A length longer than the data sent.
    EXPECT_EQ(command(m_file, m_device, kCategoryApplication, 1, Payload().u32(0).u32(4).u8(1).bytes).status,
              uint32_t(kStatusBadArgument));

    // The Dante and temperature images.
    writeAppSpace(8, 10, {1, 2, 3});
    EXPECT_EQ(readAppSpace(7, 10, 3), (std::vector<uint8_t>{1, 2, 3}));
    // This image is 64 bytes long: reading all of it works, one byte more is refused.
    EXPECT_EQ(readAppSpace(11, 0, 64).size(), 64u);
    EXPECT_EQ(command(m_file, m_device, kCategoryApplication, 11, Payload().u32(0).u32(65).bytes, 65).status,
              uint32_t(kStatusBadArgument));

    // USB models have no Thunderbolt identity.
    EXPECT_EQ(command(m_file, m_device, kCategoryApplication, 5, Payload().u32(0).u32(8).bytes, 8).status,
              uint32_t(kStatusUnsupported));
}

TEST_F(DeviceCommandTest, NotificationsAreLoggedAndTheFlashCommandStoresTheImage)
{
    m_emulator->clearCommandLog();
    ok(m_file, m_device, kCategoryApplication, 2, Payload().u32(0x1234).bytes);
    const auto log = m_emulator->commandLog();
    ASSERT_FALSE(log.empty());
    // The log shows category and command in decimal and the payload in hex as sent; 0x1234 goes
    // out little-endian, hence 34120000.
    EXPECT_NE(log.back().find("2048/2 [34120000] status=0"), std::string::npos) << log.back();

    writeAppSpace(1, 4000, {0x55, 0x66});
    ok(m_file, m_device, kCategoryApplication, 2, Payload().u32(kFlashCommand).bytes);
    writeAppSpace(1, 4000, {0x77, 0x88}); // not stored

    // A reset: the device leaves, comes back under a new handle, and its
    // application space is what the flash held.
    ok(m_file, m_device, kCategorySystem, 3);
    // The removal comes with the old handle. Taking it first makes the next event of this type the
    // arrival.
    ASSERT_TRUE(eventOfType(m_file, kEventDevicesChanged, m_device));
    auto arrival = eventOfType(m_file, kEventDevicesChanged);
    ASSERT_TRUE(arrival);
    EXPECT_NE(arrival->handle, m_device);
    m_device = arrival->handle;
    EXPECT_EQ(readAppSpace(0, 4000, 2), (std::vector<uint8_t>{0x55, 0x66}));
}

TEST_F(DeviceCommandTest, FirmwareUpdateAndFactoryRestore)
{
    // Programming the firmware segment and resetting runs the new version.
    eraseSegment(2);
    programSegment(2, std::vector<uint8_t>(100, 0x42));
    ok(m_file, m_device, kCategorySystem, 3);
    auto arrival = eventOfType(m_file, kEventDevicesChanged);
    ASSERT_TRUE(arrival);
    // The first event may be the removal, which carries the old handle; the arrival is then the
    // next one.
    if (arrival->handle == m_device)
        arrival = eventOfType(m_file, kEventDevicesChanged);
    ASSERT_TRUE(arrival);
    m_device = arrival->handle;
    auto head = readAppSpace(0, 0, 32);
    EXPECT_EQ(head[16] | (head[17] & 0x0F) << 8, 120);

    // Factory restore: App_Settings erased, the image comes back as defaults.
    writeAppSpace(1, 4000, {0x55});
    // Puts the 0x55 in flash. Without the erase that follows, the reset would bring it back and
    // the check for 0 would fail.
    ok(m_file, m_device, kCategoryApplication, 2, Payload().u32(kFlashCommand).bytes);
    eraseSegment(1);
    m_emulator->reset(kUsbModel);
    arrival = eventOfType(m_file, kEventDevicesChanged);
    // The wait may end without an event, so arrival is tested before its handle is read; the
    // ASSERT comes after both attempts.
    if (arrival && arrival->handle == m_device)
        arrival = eventOfType(m_file, kEventDevicesChanged);
    ASSERT_TRUE(arrival);
    m_device = arrival->handle;
    EXPECT_EQ(readAppSpace(0, 4000, 1).at(0), 0);
}

TEST_F(DeviceCommandTest, ClockLockAndFrontPanelNotifications)
{
    EXPECT_EQ(le32(ok(m_file, m_device, kCategoryDd2Clock, 4, {}, 4), 0) & 1, 1u);
    m_emulator->setLock(kUsbModel, false);
    auto event = eventOfType(m_file, kEventNotification, m_device);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->value, kNotifyLockChanged);
    EXPECT_EQ(le32(ok(m_file, m_device, kCategoryDd2Clock, 4, {}, 4), 0) & 1, 0u);

    // A front-panel control: the field changes and its group's bit is raised.
    m_emulator->setField(kUsbModel, FieldLocation{200, 3, 4}, 5, "monitor");
    event = eventOfType(m_file, kEventNotification, m_device);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->value, kMonitorGroup);
    // FieldLocation gives byte, shift and width: the 5 was put in bits 3 to 6 of byte 200, and
    // shifting by 3 and masking four bits gets it back.
    EXPECT_EQ((readAppSpace(0, 200, 1).at(0) >> 3) & 0xF, 5);
    EXPECT_THROW(m_emulator->setField(kUsbModel, FieldLocation{kAppSpaceSize, 0, 8}, 1, "monitor"), std::runtime_error);
    // An unknown group changes nothing.
    EXPECT_THROW(m_emulator->setField(kUsbModel, FieldLocation{200, 3, 4}, 9, "no-such-group"), std::runtime_error);
    // Still the 5 from before and not 9: the throw left the field as it was.
    EXPECT_EQ((readAppSpace(0, 200, 1).at(0) >> 3) & 0xF, 5);
}

TEST_F(DeviceCommandTest, ThunderboltIdentity)
{
    const uint64_t thunderbolt = m_emulator->plug(kThunderboltModel);
    const auto file = openRoot(0);
    const auto identity = ok(file, thunderbolt, kCategoryApplication, 5, Payload().u32(0).u32(8).bytes, 8);
    ASSERT_EQ(identity.size(), 8u);
    EXPECT_EQ(le32(identity, 0), 1u);
    EXPECT_EQ(le32(identity, 4), 2u);
    EXPECT_EQ(le32(ok(file, thunderbolt, kCategorySystem, 2, {}, 88), 52), 2u);
}

// --- Faults ---------------------------------------------------------------

TEST_F(DeviceCommandTest, StatusFaultHitsOnlyItsCommandAndCount)
{
    // A fault lists kind, category, command, value and number of uses: here status 77 for the next
    // two calls of router command 1. Other commands neither get it nor use it up.
    m_emulator->addCommandFault({CommandFault::Kind::Status, kCategoryRouter, 1, 77, 2});
    const auto request = Payload().u16(0).u8(1).u8(0).bytes;
    EXPECT_EQ(command(m_file, m_device, kCategoryRouter, 1, request, 4).status, 77u);
    ok(m_file, m_device, kCategoryRouter, 0, {}, 12); // another command
    EXPECT_EQ(command(m_file, m_device, kCategoryRouter, 1, request, 4).status, 77u);
    EXPECT_EQ(command(m_file, m_device, kCategoryRouter, 1, request, 4).status, 0u);
}

TEST_F(DeviceCommandTest, ShortAndEmptyAnswers)
{
    // Only the length changes: the status stays 0, so a caller can tell a short answer by its size
    // alone.
    m_emulator->addCommandFault({CommandFault::Kind::AnswerLength, kCategoryApplication, 0, 3, 1});
    auto answer = command(m_file, m_device, kCategoryApplication, 0, Payload().u32(0).u32(16).bytes, 16);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.answer.size(), 3u);
    // Category and command -1 match whatever comes next, here the peak capabilities.
    m_emulator->addCommandFault({CommandFault::Kind::AnswerLength, -1, -1, 0, 1});
    EXPECT_TRUE(command(m_file, m_device, kCategoryPeak, 0, {}, 4).answer.empty());

    // A request that returns fewer bytes than its output buffer.
    m_emulator->addCommandFault({CommandFault::Kind::IoctlBytes, kCategorySystem, 2, 20, 1});
    Payload in;
    // The request built by hand: the device handle in two halves, category 0, command 2 and a zero
    // word. The output has room for the 88 bytes of system information and 8 more.
    in.u32(uint32_t(m_device)).u32(uint32_t(m_device >> 32)).u16(0).u16(2).u32(0);
    std::vector<uint8_t> out(96);
    uint32_t bytes = 0;
    const bool done = waitedIoctl(m_file, kIoctlCommand, in.bytes, out, &bytes);
    EXPECT_TRUE(done);
    EXPECT_EQ(bytes, 20u);
}

TEST_F(DeviceCommandTest, DeviceVanishingMidCommand)
{
    m_emulator->addCommandFault({CommandFault::Kind::Vanish, kCategoryNvm, 4, 0, 1});
    Payload in;
    // A program command for segment 2 with a single data byte. The device goes before answering,
    // so the request itself fails and there is no status to read.
    in.u32(uint32_t(m_device)).u32(uint32_t(m_device >> 32)).u16(kCategoryNvm).u16(4).u32(0).u32(2).u32(0).u32(0).u8(1);
    std::vector<uint8_t> out(8);
    uint32_t bytes = 0;
    const bool done = waitedIoctl(m_file, kIoctlCommand, in.bytes, out, &bytes);
    EXPECT_FALSE(done);
    EXPECT_EQ(dio::lastError(), dio::kErrorDeviceNotConnected);
    ASSERT_TRUE(eventOfType(m_file, kEventDevicesChanged, m_device));
    EXPECT_EQ(le32(rootStatus(m_file), 80), 0u);
    // The file itself still works.
    EXPECT_EQ(command(m_file, m_device, kCategorySystem, 0).status, uint32_t(kStatusNoDevice));
}

TEST_F(DeviceCommandTest, EraseThatNeverCompletesAndCrcMismatch)
{
    m_emulator->setEraseNeverCompletes(true);
    ok(m_file, m_device, kCategoryNvm, 2, Payload().u32(2).u32(0).bytes);
    for (int i = 0; i < 3; ++i)
        EXPECT_LT(ok(m_file, m_device, kCategoryNvm, 3, Payload().u32(2).u32(0).bytes, 1).at(0), 255);
    m_emulator->setEraseNeverCompletes(false);
    // No second erase command is sent: the one already started completes once the switch is off.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return ok(m_file, m_device, kCategoryNvm, 3, Payload().u32(2).u32(0).bytes, 1).at(0) == 255; }));

    const std::vector<uint8_t> image(3000, 0x11);
    programSegment(2, image);
    m_emulator->setCrcMismatch(true);
    // The stored bytes are right and only the reported CRC is off, so the same range matches after
    // clearFaults() without being programmed again.
    EXPECT_NE(segmentCrc(2, 3000), Pal::crc32(image.data(), image.size()));
    m_emulator->clearFaults();
    EXPECT_EQ(segmentCrc(2, 3000), Pal::crc32(image.data(), image.size()));
}

TEST_F(DeviceCommandTest, ControlRequestsReachTheSameState)
{
    EXPECT_EQ(m_emulator->control({"meter", kUsbModel, "all", "77"}), "ok\n");
    auto meters = ok(m_file, m_device, kCategoryPeak, 1, Payload().u16(0).u16(2).u32(0).bytes, 8);
    EXPECT_EQ(le32(meters, 4), 77u);
    // The hex text abcd becomes the bytes 0xab and 0xcd at offset 300, and the group name raises
    // its notification bit, 0x200000.
    EXPECT_EQ(m_emulator->control({"bytes", kUsbModel, "300", "abcd", "dim-mute"}), "ok\n");
    auto event = eventOfType(m_file, kEventNotification, m_device);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->value, 0x200000u);
    // Data lines come first, and a line with ok closes a successful answer.
    EXPECT_EQ(m_emulator->control({"appspace", kUsbModel, "300", "2"}), "abcd\nok\n");
    EXPECT_EQ(m_emulator->control({"fault", "status", "0", "0", "5", "1"}), "ok\n");
    EXPECT_EQ(command(m_file, m_device, kCategorySystem, 0).status, 5u);
    // rfind with position 0 looks only at the start of the text, so this asks whether the answer
    // begins with the prefix.
    EXPECT_EQ(m_emulator->control({"unplug", "no such device"}).rfind("error: ", 0), 0u);
    EXPECT_EQ(m_emulator->control({"frobnicate"}).rfind("error: ", 0), 0u);
    EXPECT_EQ(m_emulator->control({"plug", "../etc/passwd"}).rfind("error: ", 0), 0u);
    const auto devices = m_emulator->control({"devices"});
    EXPECT_NE(devices.find(std::string(kUsbModel) + "\tUSB0001\t1"), std::string::npos) << devices;
}

// The dispatcher takes each request's argument count from its row of the
// table, so leaving out arguments answers that row's usage, and two-word
// families name their members.
TEST_F(DeviceCommandTest, ControlRequestsCheckTheirArgumentsFromTheTable)
{
    for (const auto& request : controlRequests())
    {
        std::vector<std::string> fields;
        std::string name(request.name);
        // Splits the name at its spaces: "log clear" gives log and clear. Starting space at 0 lets
        // the first pass run; npos ends the loop after the last word is stored.
        for (size_t start = 0, space = 0; space != std::string::npos; start = space + 1)
        {
            space = name.find(' ', start);
            fields.push_back(name.substr(start, space == std::string::npos ? space : space - start));
        }
        const std::string arguments(request.arguments);
        // Sent without arguments, these requests would run and not answer with their usage.
        if (arguments.empty() || arguments.front() == '[')
            continue; // nothing required
        EXPECT_EQ(m_emulator->control(fields), "error: usage: " + name + " " + arguments + "\n") << name;
    }

    struct Case
    {
        std::vector<std::string> request;
        std::string answer;
    };
    // The cases run in order. The fault armed by the row with status 7 is still waiting after the
    // loop and is used up by the first peak command below.
    const Case cases[] = {
        {{"fault", "bogus", "1"}, "error: unknown fault 'bogus'\n"},
        {{"driver", "reload", "1"}, "error: unknown driver 'reload'\n"},
        {{"frobnicate"}, "error: unknown request 'frobnicate'\n"},
        {{""}, "error: empty request\n"},
        {{}, "error: empty request\n"},
        {{"meter", kUsbModel, "-1", "5"}, "error: not a number: '-1'\n"},
        {{"fault", "status", "any", "any", "7", "1"}, "ok\n"},
        {{"help", "nothing"}, "error: unknown request 'nothing'\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m_emulator->control(c.request), c.answer) << (c.request.empty() ? "" : c.request[0]);
    const auto family = m_emulator->control({"fault"});
    EXPECT_EQ(family.rfind("error: usage: fault status|answer-length|", 0), 0u) << family;
    EXPECT_NE(family.find("|erase-stuck|"), std::string::npos) << family;
    EXPECT_EQ(command(m_file, m_device, kCategoryPeak, 0, {}, 4).status, 7u);
    EXPECT_EQ(command(m_file, m_device, kCategoryPeak, 0, {}, 4).status, 0u) << "the fault ran out after one use";

    // "log clear" is its own request, longer than "log".
    EXPECT_NE(m_emulator->control({"log"}), "ok\n");
    EXPECT_EQ(m_emulator->control({"log", "clear"}), "ok\n");
    // With nothing logged, only the closing ok is left; requests made through control() add no
    // entries themselves.
    EXPECT_EQ(m_emulator->control({"log"}), "ok\n");
}
