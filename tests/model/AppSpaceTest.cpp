/*
 * Drives an app space image against a fake hardware device and checks what reaches the device, in
 * which order and with which notification. A field write changes the image's bytes and records a
 * pending range; WritePending sends those ranges and after them a changed App Storage block, while
 * the refreshes copy the other way. Dirty marks climb from the image to its owners and show that a
 * pass has work to do. Refused writes wait for a retry on a clock the tests move by hand, so
 * pauses pass without sleeping. The Take calls clear what they return, so the order of checks
 * matters. The transfer tests at the end need no image.
 */
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeHardwareDevice.h"
#include "ModelTestSupport.h"
#include "server/model/AppSpace.h"
#include "server/model/AppStorageBlock.h"
#include "tests/support/TempDir.h"

namespace {

using modeltest::countOf;
using modeltest::ErrorCapture;
using modeltest::errorOf;
using modeltest::ParsedXml;

// The element above an image in the tree. The fixture chains two of them, so that a dirty mark can
// be followed beyond the direct parent.
class OwnerElement : public XmlElement
{
public:
    using XmlElement::XmlElement;
    const char* ElementName() const override { return "device"; }
};

// An image of 64 bytes without App Storage, owned by a device element.
class AppSpaceTest : public testing::Test
{
protected:
    void SetUp() override { Load("<appspace appspace-size=\"64\" flash-command=\"0x10\"/>"); }

    // Reads a description into the fixture's own image, so a derived fixture or a loop over cases
    // can call it again on the same object.
    void Load(const std::string& xml)
    {
        ParsedXml node(xml);
        image.ReadDeviceXml(node.root());
    }
    // Empties the image's pending ranges and returns them as a vector, which compares directly
    // with a literal list. A second call without a write in between gives an empty vector.
    std::vector<PendingRange> Pending()
    {
        const auto taken = image.TakePendingRanges();
        return {taken.begin(), taken.end()};
    }

    // Each element is built with a pointer to the one declared above it, so root, owner and image
    // must stay in this order; they are then destroyed from the image upward.
    OwnerElement root{nullptr};
    OwnerElement owner{&root};
    PalAppSpace image{&owner};
    // As many bytes as the image that SetUp describes. A fixture that loads a larger image has to
    // enlarge device.memory as well.
    FakeHardwareDevice device{64};
};

TEST_F(AppSpaceTest, DescriptionSetsSizeAndSettings)
{
    EXPECT_EQ(image.Size(), 64u);
    EXPECT_EQ(image.FlashCommand(), 0x10u);
    // Without an appstorage-size attribute the image has no App Storage block.
    EXPECT_FALSE(image.Storage().Exists());

    PalAppSpace other(&owner);
    ParsedXml node("<appspace flash-command=\"2\" app-ofs=\"100\" appspace-size=\"7000\" appstorage-size=\"6532\"/>");
    other.ReadDeviceXml(node.root());
    // The block fits: it covers offsets 100 to 6631 of 7000 bytes.
    EXPECT_EQ(other.Size(), 7000u);
    EXPECT_EQ(other.AppOfs(), 100u);
    EXPECT_EQ(other.AppStorageSize(), 6532u);
    EXPECT_TRUE(other.Storage().Exists());
    EXPECT_EQ(other.Storage().Block().size(), 6532u);
}

TEST_F(AppSpaceTest, DescriptionsThatBreakTheLimitsAreRefused)
{
    // In turn: no image size, a size of zero, and two blocks that run past the end of the image.
    // 100 + 6532 = 6632 is more than 6600, and 100 + 7950 = 8050 is more than 8000.
    for (const char* xml : {"<appspace app-ofs=\"0\"/>", "<appspace appspace-size=\"0\"/>",
                            "<appspace appspace-size=\"6600\" app-ofs=\"100\" appstorage-size=\"6532\"/>",
                            "<appspace appspace-size=\"8000\" app-ofs=\"100\" appstorage-size=\"7950\"/>"})
    {
        SCOPED_TRACE(xml);
        PalAppSpace other(&owner);
        ParsedXml node(xml);
        EXPECT_THROW(other.ReadDeviceXml(node.root()), std::runtime_error);
    }
    PalAppSpace other(&owner);
    // The trailing space alone makes the number invalid: the whole attribute text has to be
    // digits, and the message quotes it as it stands, space included.
    ParsedXml node("<appspace appspace-size=\"12 \"/>");
    EXPECT_EQ(errorOf([&] { other.ReadDeviceXml(node.root()); }), "XML unsigned integer parsing error: 12 ");
}

// One write of a bit field. Bits count from the lowest bit of byte 10 upward and carry on into the
// next byte, so the value lies in the image with its low byte first.
struct BitFieldCase
{
    std::vector<uint8_t> before; // image bytes from offset 10
    uint32_t value;
    uint8_t bitOffset, bitCount;
    std::vector<uint8_t> after;
};

TEST_F(AppSpaceTest, BitFieldsAcrossByteBoundaries)
{
    // First case: 0xFF with bits 3 to 6 cleared is 0x87, and 5 shifted left by 3 is 0x28, which
    // gives 0xAF. Second case: four ones from bit 6 fill bits 6 and 7 of the first byte (0xC0) and
    // bits 0 and 1 of the next (0x03). The bits around a field have to survive in both directions,
    // hence the backgrounds of ones as well as zeros.
    const BitFieldCase cases[] = {
        {{0xFF}, 5, 3, 4, {0xAF}},
        {{0x00, 0x00}, 0xF, 6, 4, {0xC0, 0x03}},
        {{0xFF, 0xFF}, 0, 6, 4, {0x3F, 0xFC}},
        {{0x00, 0x00, 0x00, 0x00}, 0xFFFFFFFF, 0, 32, {0xFF, 0xFF, 0xFF, 0xFF}},
        {{0x12, 0x34, 0x56, 0x78}, 0xABCD, 8, 16, {0x12, 0xCD, 0xAB, 0x78}},
        {{0x00}, 0x1FF, 0, 8, {0xFF}}, // only the low bits of the value are taken
        {{0x80, 0x01}, 0x0, 7, 2, {0x00, 0x00}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "bits " << int(c.bitOffset) << "+" << int(c.bitCount));
        SetUp();
        image.WriteBytesToField(c.before, 10, 0);
        // Drops the range recorded for the background bytes, so that the field write starts with
        // nothing pending.
        image.TakePendingRanges();
        image.WriteUint32ToField(c.value, 10, c.bitOffset, c.bitCount, 0);
        EXPECT_EQ(image.ReadFieldAsBytes(10, static_cast<uint32_t>(c.after.size())), c.after);
        // A 32-bit value must not be shifted by 32 in C++, so the full width gets its mask
        // separately. For 4 bits the mask is (1 << 4) - 1 = 0xF; for the 8-bit case it cuts 0x1FF
        // to 0xFF.
        const uint32_t mask = c.bitCount == 32 ? 0xFFFFFFFFu : (1u << c.bitCount) - 1;
        EXPECT_EQ(image.ReadFieldAsUint32(10, c.bitOffset, c.bitCount), c.value & mask);
    }
}

TEST_F(AppSpaceTest, BitFieldReadAndRecordedRange)
{
    image.WriteBytesToField({0xC0, 0x03}, 0, 0);
    EXPECT_EQ(image.ReadFieldAsUint32(0, 6, 4), 0xFu);
    // A field of no bits reads as 0, even where the bits at its offset are set.
    EXPECT_EQ(image.ReadFieldAsUint32(0, 6, 0), 0u);

    image.TakePendingRanges();
    image.WriteBytesToField({0xFF}, 10, 0);
    image.TakePendingRanges();
    EXPECT_TRUE(image.WriteUint32ToField(5, 10, 3, 4, 7));
    EXPECT_EQ(image.ReadFieldAsBytes(10, 1), std::vector<uint8_t>{0xAF});
    // The range is in whole bytes: bits 3 to 6 lie within byte 10, so one byte is recorded,
    // together with the notification 7 given to the write.
    EXPECT_EQ(Pending(), (std::vector<PendingRange>{{10, 1, 7}}));
}

TEST_F(AppSpaceTest, StringFields)
{
    image.WriteStringToField("Studio 12ab", 20, 12, 0); // 11 characters and a zero
    EXPECT_EQ(image.ReadFieldAsBytes(20, 12)[11], 0);
    EXPECT_EQ(image.ReadFieldAsString(20, 12), "Studio 12ab");

    image.WriteStringToField("Studio 12abcd", 20, 12, 0); // 13: cut to 12, no zero
    EXPECT_EQ(image.ReadFieldAsString(20, 12), "Studio 12abc");
    // Byte 32 is the first after the field, as 20 + 12 = 32.
    EXPECT_EQ(image.ReadFieldAsBytes(32, 1)[0], 0) << "nothing written past the field";

    // A shorter text must clear the rest of the field; otherwise the characters of the longer name
    // before it would stay behind the "A".
    image.WriteStringToField("A", 20, 12, 0);
    EXPECT_EQ(image.ReadFieldAsBytes(20, 12), (std::vector<uint8_t>{'A', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(AppSpaceTest, PendingRangesAreOrderedAndNotRepeated)
{
    EXPECT_TRUE(image.WriteUint32ToField(1, 40, 0, 32, 0));
    EXPECT_TRUE(image.WriteBytesToField({1, 2}, 8, 0));
    EXPECT_TRUE(image.WriteBytesToField({3, 4, 5, 6}, 8, 0));
    EXPECT_FALSE(image.WriteBytesToField({3, 4, 5, 6}, 8, 0)) << "same bytes: nothing recorded";
    // Sorted by offset and then by size, not by time of writing: the write at 40 came first and is
    // listed last. Ranges with the same offset but different sizes stay separate entries and are
    // not merged.
    EXPECT_EQ(Pending(), (std::vector<PendingRange>{{8, 2, 0}, {8, 4, 0}, {40, 4, 0}}));

    // The same value again records nothing and marks nothing.
    image.ClearDirty();
    // Both the bit field and the byte writes compare with the image first, and their result tells
    // whether anything changed.
    EXPECT_FALSE(image.WriteUint32ToField(1, 40, 0, 32, 0));
    EXPECT_FALSE(image.IsDirty());
    EXPECT_TRUE(Pending().empty());
}

TEST_F(AppSpaceTest, ChangeMarksImageAndOwnerUpward)
{
    EXPECT_FALSE(owner.IsDirty());
    image.WriteBytesToField({9}, 0, 0);
    EXPECT_TRUE(image.IsDirty());
    EXPECT_TRUE(owner.IsDirty());
    // The mark does not stop at the direct owner.
    EXPECT_TRUE(root.IsDirty());

    // While the image is marked, further writes leave the tree alone.
    root.ClearDirty();
    owner.ClearDirty();
    // The image is still marked from the first write, and marking climbs only when the image goes
    // from unmarked to marked. Code that clears the tree must therefore clear the image too, or
    // later writes would not show at the owner.
    image.WriteBytesToField({10}, 0, 0);
    EXPECT_FALSE(owner.IsDirty());
}

TEST_F(AppSpaceTest, AccessOutsideTheImageIsCut)
{
    // The image ends at byte 63, so bytes 62 and 63 are real and the other two are filled with
    // zeros; the answer keeps the size asked for.
    EXPECT_EQ(image.ReadFieldAsBytes(62, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    image.WriteBytesToField({0xAA, 0xBB}, 62, 0);
    EXPECT_EQ(image.ReadFieldAsBytes(62, 4), (std::vector<uint8_t>{0xAA, 0xBB, 0, 0}));

    ErrorCapture errors;
    // The part that fits, {1, 2}, is written and counts as a change, hence true. The write at 200
    // has no byte inside and returns false. Each of the two logs one error.
    EXPECT_TRUE(image.WriteBytesToField({1, 2, 3, 4}, 62, 0));
    EXPECT_FALSE(image.WriteBytesToField({1, 2}, 200, 0));
    EXPECT_EQ(countOf(errors.Take(), "AppSpace write outside the image"), 2u);
    EXPECT_EQ(image.Image()[63], 2);
    // Reads 16 bits where one byte is left: byte 63 holds 2 and the missing high byte counts as 0.
    EXPECT_EQ(image.ReadFieldAsUint32(63, 0, 16), 2u);
    const auto pending = Pending();
    EXPECT_EQ(pending.back(), (PendingRange{62, 2, 0})) << "only the part inside is sent";
}

TEST_F(AppSpaceTest, FlushSendsRangesWithTheirNotifications)
{
    image.WriteBytesToField({1, 2}, 8, 0x44);
    image.WriteUint32ToField(0x01020304, 40, 0, 32, 0);
    // Its range (9, 1) lies inside the earlier range (8, 2). Both are kept and sent, and the first
    // already carries the 5, because data is taken from the image at the flush and not when the
    // range was recorded.
    image.WriteBytesToField({5}, 9, 0); // shares a byte with the first field
    ASSERT_TRUE(image.WritePending(device));

    ASSERT_EQ(device.writes.size(), 3u);
    EXPECT_EQ(device.writes[0].offset, 8u);
    EXPECT_EQ(device.writes[0].notification, 0x44u);
    EXPECT_EQ(device.writes[0].data, (std::vector<uint8_t>{1, 5})) << "the image's bytes at flush time";
    EXPECT_EQ(device.writes[1].offset, 9u);
    EXPECT_EQ(device.writes[2].offset, 40u);
    // A notification of 0 is not counted here: three writes arrived, but one notification.
    EXPECT_EQ(device.notifications, std::vector<uint32_t>{0x44});
    // 0x01020304 goes out low byte first.
    EXPECT_EQ(std::vector<uint8_t>(device.memory.begin() + 40, device.memory.begin() + 44),
              (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_FALSE(image.HasPendingRanges());

    // Nothing pending: nothing sent.
    device.writes.clear();
    EXPECT_TRUE(image.WritePending(device));
    EXPECT_TRUE(device.writes.empty());
}

TEST_F(AppSpaceTest, FailedWriteStaysPendingAndIsRetriedAfterAPause)
{
    auto now = WriteRetries::Clock::time_point{};
    // The image asks this function for the time, so moving now is all it takes to end a pause.
    image.SetClock([&] { return now; });
    image.WriteBytesToField({1}, 4, 0);
    image.WriteBytesToField({2}, 20, 0);
    image.WriteBytesToField({3}, 30, 0);
    int failures = 1;
    // Refuses the first write at offset 20 and accepts the next. The offset is tested first, so
    // writes of the other ranges do not use up the one failure.
    device.failWrite = [&](uint32_t offset, uint32_t) { return offset == 20 && failures-- > 0; };

    // The update pass test-and-clears the tree's flags before it flushes.
    ASSERT_TRUE(image.TestAndClearDirty());
    root.ClearDirty();
    owner.ClearDirty();
    ErrorCapture errors;
    EXPECT_FALSE(image.WritePending(device));
    const std::string log = errors.Take();
    EXPECT_EQ(countOf(log, " -ERROR- Error setting AppSpace data: "), 1u) << log;

    // The other ranges went out; the refused one is pending again and the
    // image and its owner are marked for a later pass.
    ASSERT_EQ(device.writes.size(), 2u);
    EXPECT_EQ(device.writes[0].offset, 4u);
    EXPECT_EQ(device.writes[1].offset, 30u);
    EXPECT_TRUE(image.IsDirty());
    EXPECT_TRUE(owner.IsDirty());
    EXPECT_TRUE(root.IsDirty());
    EXPECT_TRUE(image.HasWritesWaiting());

    // Passes before its pause is over leave it waiting.
    ErrorCapture quiet;
    // Writes to a range that is already waiting. The range keeps its pause, and the retry will
    // carry this value instead of the refused 2.
    image.WriteBytesToField({9}, 20, 0);
    now += WriteRetries::kFirstPause / 2;
    // True means that nothing tried in this pass failed, not that everything was sent: the range
    // is still pending, as the next checks show.
    EXPECT_TRUE(image.WritePending(device));
    EXPECT_EQ(device.writes.size(), 2u);
    EXPECT_TRUE(image.HasPendingRanges());

    // After it, the newest value goes out, and the recovery is noted once.
    now += WriteRetries::kFirstPause;
    EXPECT_TRUE(image.WritePending(device));
    ASSERT_EQ(device.writes.size(), 3u);
    EXPECT_EQ(device.writes[2].offset, 20u);
    EXPECT_EQ(device.writes[2].data, std::vector<uint8_t>{9});
    EXPECT_EQ(device.memory[20], 9);
    EXPECT_FALSE(image.HasPendingRanges());
    EXPECT_FALSE(image.HasWritesWaiting());
    // Reports the recovery once and resets itself.
    EXPECT_TRUE(image.TakeRecovered());
    EXPECT_FALSE(image.TakeRecovered());
    EXPECT_TRUE(image.TakeGivenUpRanges().empty());
    EXPECT_TRUE(quiet.Take().empty());
}

// A device that refuses everything: each range is tried a few times with
// growing pauses, then given up with a line that says so; passes every
// 40 ms in between neither write nor log.
TEST_F(AppSpaceTest, RefusedRangeIsGivenUpAfterAFewAttempts)
{
    auto now = WriteRetries::Clock::time_point{};
    image.SetClock([&] { return now; });
    image.WriteBytesToField({1}, 4, 0);
    image.WriteBytesToField({2}, 20, 0);
    int attempts = 0;
    // The comma expression counts the attempt and then refuses it.
    device.failWrite = [&](uint32_t, uint32_t) { return ++attempts, true; };
    ErrorCapture errors;
    int passes = 0;
    // The limit of 1000 passes ends the test if a range were never given up.
    while (image.HasPendingRanges() && passes < 1000)
    {
        image.WritePending(device);
        now += std::chrono::milliseconds(40);
        ++passes;
    }
    const std::string log = errors.Take();
    EXPECT_FALSE(image.HasPendingRanges());
    EXPECT_FALSE(image.HasWritesWaiting());
    // Most passes fall within a pause and do not reach the device; the two ranges together use
    // exactly their allowed attempts.
    EXPECT_EQ(attempts, 2 * WriteRetries::kMaxAttempts);
    // Less than 3000 ms of simulated time, that is fewer than 75 passes of 40 ms.
    EXPECT_LT(passes * 40, 3000) << "given up within a few seconds";
    // Per range: the first refusal and the giving up.
    EXPECT_EQ(countOf(log, " -ERROR- Error setting AppSpace data: "), 4u) << log;
    EXPECT_EQ(countOf(log, " - given up on 1 bytes at offset "), 2u) << log;
    const auto givenUp = image.TakeGivenUpRanges();
    ASSERT_EQ(givenUp.size(), 2u);
    EXPECT_EQ(givenUp[0].offset, 4u);
    EXPECT_EQ(givenUp[1].offset, 20u);
    EXPECT_TRUE(device.writes.empty());

    // A later write of a range given up starts afresh.
    device.failWrite = nullptr;
    image.WriteBytesToField({7}, 20, 0);
    EXPECT_TRUE(image.WritePending(device));
    ASSERT_EQ(device.writes.size(), 1u);
    // The range had been given up and its history dropped, so its success is an ordinary first
    // write and not a recovery.
    EXPECT_FALSE(image.TakeRecovered());
}

TEST_F(AppSpaceTest, RefreshAllAndRegion)
{
    for (size_t i = 0; i < device.memory.size(); ++i)
        device.memory[i] = static_cast<uint8_t>(i);
    image.RefreshAll(device);
    EXPECT_EQ(image.Image(), device.memory);
    EXPECT_TRUE(image.TakePendingRanges().empty()) << "a refresh records nothing";

    device.memory[5] = 0xEE;
    device.memory[6] = 0xEF;
    device.memory[7] = 0xF0;
    // A region of two bytes now needs more than one request, so the refresh has to go on after a
    // short answer.
    device.maxAnswer = 1; // the device answers one byte per request
    image.RefreshRegion(device, 5, 2);
    // Byte 7 keeps its old value 7 although the device now holds 0xF0 there: a region refresh
    // leaves the bytes behind the region alone.
    EXPECT_EQ(image.ReadFieldAsBytes(5, 3), (std::vector<uint8_t>{0xEE, 0xEF, 7}));
}

TEST_F(AppSpaceTest, FailedRefreshKeepsTheImage)
{
    // A local value the device does not have; a failed refresh must not overwrite it.
    image.WriteBytesToField({0x5A}, 3, 0);
    device.failRead = true;
    ErrorCapture errors;
    image.RefreshAll(device);
    image.RefreshRegion(device, 0, 8);
    const std::string log = errors.Take();
    // The colon belongs to the search text: without it the line about the region would match as
    // well.
    EXPECT_EQ(countOf(log, "Error reading AppSpace: "), 1u);
    EXPECT_EQ(countOf(log, "Error reading AppSpace region: "), 1u);
    EXPECT_EQ(image.Image()[3], 0x5A);
}

// An image with an App Storage block at offset 100.
class AppStorageFlushTest : public AppSpaceTest
{
protected:
    // Replaces the base class's SetUp instead of calling it. The fake's memory grows with the
    // image, and the block covers offsets 100 to 6631, so offsets such as 6900 are ordinary image
    // bytes behind it.
    void SetUp() override
    {
        Load("<appspace appspace-size=\"7000\" app-ofs=\"100\" appstorage-size=\"6532\" flash-command=\"3\"/>");
        device.memory.assign(7000, 0);
        resetAppStorageBlock(image.Storage().Block());
    }
};

TEST_F(AppStorageFlushTest, BlockGoesAfterRangesWithChecksumAndNoNotification)
{
    AppStorage& storage = image.Storage();
    EXPECT_TRUE(storage.WriteFloat(AppStorageLayout::kMixGains, -6.5f));
    EXPECT_TRUE(storage.IsDirty());
    EXPECT_TRUE(image.IsDirty());
    EXPECT_FALSE(storage.WriteFloat(AppStorageLayout::kMixGains, -6.5f));
    // The block is tracked by the storage's own dirty flag and goes out whole, however small the
    // change.
    EXPECT_FALSE(image.HasPendingRanges()) << "App Storage writes are not pending ranges";
    image.WriteBytesToField({1}, 6900, 0x20);

    ASSERT_TRUE(image.WritePending(device));
    ASSERT_EQ(device.writes.size(), 2u);
    EXPECT_EQ(device.writes[0].offset, 6900u);
    EXPECT_EQ(device.writes[1].offset, 100u);
    EXPECT_EQ(device.writes[1].notification, 0u);
    EXPECT_EQ(device.writes[1].data.size(), 6532u);
    // The checksum is brought up to date before sending, so that the words of the block add up to
    // 0.
    EXPECT_EQ(appStorageWordSum(device.writes[1].data), 0u);
    // Sent in requests of at most 1016 bytes.
    std::vector<std::pair<uint32_t, uint32_t>> blockChunks(device.chunks.begin() + 1, device.chunks.end());
    ASSERT_EQ(blockChunks.size(), 7u);
    EXPECT_EQ(blockChunks[0], (std::pair<uint32_t, uint32_t>{100, 1016}));
    EXPECT_EQ(blockChunks[6], (std::pair<uint32_t, uint32_t>{100 + 6 * 1016, 6532 - 6 * 1016}));
    EXPECT_FALSE(storage.IsDirty());

    // Unchanged block: not sent again.
    device.writes.clear();
    image.WritePending(device);
    EXPECT_TRUE(device.writes.empty());
}

// A refused block is sent again after its pause; one the device keeps
// refusing is given up and sent again with its next change.
TEST_F(AppStorageFlushTest, FailedBlockWriteIsRetriedThenGivenUp)
{
    auto now = WriteRetries::Clock::time_point{};
    image.SetClock([&] { return now; });
    image.Storage().WriteU32(AppStorageLayout::kOutputStereoWord, 3);
    // The block starts at offset 100, so this refuses the block and nothing else.
    device.failWrite = [](uint32_t offset, uint32_t) { return offset == 100; };
    // Clears the image's mark, so that the check after the failure shows it being set again.
    image.TestAndClearDirty();
    ErrorCapture errors;
    EXPECT_FALSE(image.WritePending(device));
    EXPECT_TRUE(image.HasWritesWaiting());
    EXPECT_TRUE(image.IsDirty());
    EXPECT_TRUE(image.WritePending(device)); // its pause is not over: not tried

    device.failWrite = nullptr;
    now += WriteRetries::kFirstPause;
    EXPECT_TRUE(image.WritePending(device));
    ASSERT_EQ(device.writes.size(), 1u);
    EXPECT_EQ(device.memory[100 + AppStorageLayout::kOutputStereoWord], 3);
    EXPECT_FALSE(image.HasWritesWaiting());
    EXPECT_TRUE(image.TakeRecovered());
    EXPECT_EQ(countOf(errors.Take(), " -ERROR- Error setting App Storage data: "), 1u);

    ErrorCapture again;
    device.failWrite = [](uint32_t offset, uint32_t) { return offset == 100; };
    image.Storage().WriteU32(AppStorageLayout::kOutputStereoWord, 5);
    // No write is waiting until the first refusal, so the first pass has to run regardless; after
    // it the loop lasts until the block is sent or given up.
    for (int pass = 0; pass < 100 && (pass == 0 || image.HasWritesWaiting()); ++pass)
    {
        image.WritePending(device);
        now += std::chrono::milliseconds(100);
    }
    EXPECT_FALSE(image.HasWritesWaiting());
    // Giving up clears the flag although the device lacks the value; otherwise each pass would
    // start the attempts over again.
    EXPECT_FALSE(image.Storage().IsDirty());
    const std::string log = again.Take();
    // The first refusal and the giving up are logged, the attempts between them are not. The next
    // check spells out the number of attempts, while the range test takes it from
    // WriteRetries::kMaxAttempts.
    EXPECT_EQ(countOf(log, " -ERROR- Error setting App Storage data: "), 2u) << log;
    EXPECT_EQ(countOf(log, "given up after 4 attempts"), 1u) << log;
    // Given up, it is sent again with its next change.
    EXPECT_TRUE(image.TakeBlockGivenUp());
    EXPECT_FALSE(image.TakeBlockGivenUp());
    // The image keeps the value the device refused.
    EXPECT_EQ(image.Storage().ReadU32(AppStorageLayout::kOutputStereoWord), 5u);

    device.failWrite = nullptr;
    image.Storage().WriteU32(AppStorageLayout::kOutputStereoWord, 6);
    EXPECT_TRUE(image.WritePending(device));
    EXPECT_EQ(device.memory[100 + AppStorageLayout::kOutputStereoWord], 6);
}

// While the block goes to the device a copy of it is kept on disk, and
// removed once the device took it. A block given up takes the names the
// device holds back; when the device holds a block cut short (part of its
// chunks went through), those of the last block it held whole, and the copy
// on disk becomes the block as the server then holds it, so that the next
// mount completes the device's block with it. The other settings stay, to
// be sent with the block's next change.
TEST_F(AppStorageFlushTest, GivenUpBlockTakesBackTheNamesTheDeviceHolds)
{
    testsupport::TempDir folder;
    AppStorageJournal::SetFolder(folder.path());
    image.SetJournal(AppStorageJournal("Model/1", "SN 1"));
    // The folder is shared by all journals, so it is reset at once for later tests. The journal
    // above keeps its path, as it was built while the folder was set.
    AppStorageJournal::SetFolder({});
    // The slash and the spaces in the two names become underscores, so the copy is a single file
    // directly in the folder.
    const auto copyPath = folder.path() / "Model_1_SN_1.block";
    EXPECT_EQ(image.Journal().Path(), copyPath);
    std::vector<std::uint8_t> onDisk;
    bool failing = false;
    // Also serves as a probe: it runs while the block is being sent, so onDisk shows whether the
    // copy was written before the device was asked. A missing copy reads as an empty vector.
    device.failWrite = [&](uint32_t offset, uint32_t) {
        // What the copy held when the block went out.
        onDisk = image.Journal().Read(6532).value_or(std::vector<std::uint8_t>());
        return offset == 100 && failing;
    };
    AppStorage& storage = image.Storage();
    const auto name = [&](uint32_t slot) { return storage.ReadString(slot, AppStorageLayout::kNicknameSlotSize); };
    const uint32_t outputName = AppStorageLayout::kOutputNicknames + 12;
    const uint32_t mixName = AppStorageLayout::kMixPairNames;

    storage.WriteU32(AppStorageLayout::kOutputStereoWord, 3);
    storage.WriteString(outputName, "Old", AppStorageLayout::kNicknameSlotSize);
    // This success gives the device a whole block with "Old" as output name and an empty mix name,
    // the state both cases below must return to.
    EXPECT_TRUE(image.WritePending(device));
    ASSERT_EQ(onDisk.size(), 6532u);
    EXPECT_EQ(onDisk[AppStorageLayout::kOutputStereoWord], 3);
    EXPECT_FALSE(std::filesystem::exists(copyPath)) << "kept after the device took the block";

    struct Case
    {
        const char* name;
        bool cutShort; // the device's block no longer sums to 0
    };
    for (const Case c : {Case{"refused whole", false}, Case{"cut short", true}})
    {
        SCOPED_TRACE(c.name);
        // The second case starts an hour later, so its time does not run back behind the first,
        // which lasts at most 100 passes of 100 ms, or 10 seconds. The clock refers to this
        // round's now, so each round must set its own before the image next asks for the time.
        auto now = WriteRetries::Clock::time_point{} + std::chrono::hours(c.cutShort ? 1 : 0);
        image.SetClock([&] { return now; });
        failing = true;
        // The fake refuses a write as a whole, so a block that arrived in part is imitated by
        // changing one byte in its memory, which upsets the sum.
        if (c.cutShort)
            device.memory[100 + AppStorageLayout::kMixGains] ^= 0x5A;
        // Differs from the value of the round before (3, then 5, then 7), so the write is a real
        // change in both cases.
        storage.WriteU32(AppStorageLayout::kOutputStereoWord, c.cutShort ? 7 : 5);
        storage.WriteString(outputName, "New", AppStorageLayout::kNicknameSlotSize);
        storage.WriteString(mixName, "Mix", AppStorageLayout::kNicknameSlotSize);
        ErrorCapture errors;
        for (int pass = 0; pass < 100 && (pass == 0 || image.HasWritesWaiting()); ++pass)
        {
            image.WritePending(device);
            now += std::chrono::milliseconds(100);
        }
        EXPECT_TRUE(image.TakeBlockGivenUp());
        EXPECT_EQ(name(outputName), "Old");
        EXPECT_EQ(name(mixName), "");
        // Only the names go back; the setting keeps its new value.
        EXPECT_EQ(storage.ReadU32(AppStorageLayout::kOutputStereoWord), c.cutShort ? 7u : 5u);
        if (c.cutShort)
        {
            // The copy must equal the block after the names were taken back, and be valid in
            // itself, since it is what a later mount would use.
            const auto copy = image.Journal().Read(6532);
            ASSERT_TRUE(copy);
            std::vector<std::uint8_t> block(storage.Block().begin(), storage.Block().end());
            EXPECT_EQ(*copy, block);
            EXPECT_TRUE(validateAppStorage(block, identityMonitorConverter()));
        }
        else
        {
            EXPECT_FALSE(std::filesystem::exists(copyPath));
        }
    }
}

TEST_F(AppStorageFlushTest, StorageAccessors)
{
    AppStorage& storage = image.Storage();
    storage.WriteI8(AppStorageLayout::kMixPans + 3, -100);
    EXPECT_EQ(storage.ReadI8(AppStorageLayout::kMixPans + 3), -100);
    storage.WriteBit(AppStorageLayout::kMixMuteMasks + 4, 31, true);
    storage.WriteBit(AppStorageLayout::kMixMuteMasks + 4, 2, true);
    storage.WriteBit(AppStorageLayout::kMixMuteMasks + 4, 2, false);
    // Clearing bit 2 leaves bit 31 set, which alone is 0x80000000.
    EXPECT_EQ(storage.ReadU32(AppStorageLayout::kMixMuteMasks + 4), 0x80000000u);
    EXPECT_TRUE(storage.ReadBit(AppStorageLayout::kMixMuteMasks + 4, 31));
    storage.WriteString(AppStorageLayout::kInputNicknames, "A very long nickname", 12);
    // Eleven characters come back from a slot of 12. The image's WriteStringToField differs here:
    // it fills all 12 bytes of a field.
    EXPECT_EQ(storage.ReadString(AppStorageLayout::kInputNicknames, 12), "A very long");
    storage.WriteU16(AppStorageLayout::kMonitorWord, 0xBEEF);
    EXPECT_EQ(storage.ReadU16(AppStorageLayout::kMonitorWord), 0xBEEF);
    // The storage works directly on the image's bytes from offset 100, low byte first, so 0xBEEF
    // shows as 0xEF at its first byte.
    EXPECT_EQ(image.Image()[100 + AppStorageLayout::kMonitorWord], 0xEF);
    // Four bytes from 6530 would end at 6534, past the block's 6532 bytes.
    EXPECT_FALSE(storage.WriteU32(6530, 1)) << "beyond the block";
}

TEST(AppSpaceTransferTest, WritesInChunksOfAtMost1016Bytes)
{
    std::vector<uint8_t> data(2500);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    std::vector<std::pair<uint32_t, uint32_t>> requests;
    std::vector<uint8_t> received;
    writeAppSpaceInChunks(300, data.data(), 2500, [&](uint32_t offset, const uint8_t* bytes, uint32_t size) {
        requests.emplace_back(offset, size);
        received.insert(received.end(), bytes, bytes + size);
    });
    // Offsets carry on from the start given: 300 + 1016 = 1316, then 2332, with 2500 - 2032 = 468
    // bytes left.
    EXPECT_EQ(requests, (std::vector<std::pair<uint32_t, uint32_t>>{{300, 1016}, {1316, 1016}, {2332, 468}}));
    EXPECT_EQ(received, data);

    requests.clear();
    writeAppSpaceInChunks(0, data.data(), 0,
                          [&](uint32_t o, const uint8_t*, uint32_t s) { requests.emplace_back(o, s); });
    // A size of 0 makes no request at all, not an empty one.
    EXPECT_TRUE(requests.empty());
}

TEST(AppSpaceTransferTest, ReadsUntilEveryByteArrived)
{
    std::vector<uint8_t> source(3000);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> buffer(2000, 0xCC);
    std::vector<uint32_t> asked;
    readAppSpaceInChunks(500, buffer.data(), 2000, [&](uint32_t offset, uint8_t* out, uint32_t size) {
        asked.push_back(size);
        // Short answers, and a full answer that claims more than was asked
        // (never counted beyond the chunk).
        const uint32_t given = std::min<uint32_t>(size, 700);
        std::copy(source.begin() + offset, source.begin() + offset + given, out);
        // A request of 700 bytes or less is answered in full but claims 100 more. If that were
        // counted as it stands, the reader would skip bytes and leave 0xCC in the buffer.
        return given == size ? size + 100 : given;
    });
    EXPECT_EQ(asked.front(), 1016u);
    for (uint32_t size : asked)
        EXPECT_LE(size, 1016u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(source.begin() + 500, source.begin() + 2500));
}

TEST(AppSpaceTransferTest, EmptyAnswerFailsAndLeavesBuffer)
{
    std::vector<uint8_t> buffer(100, 0xCC);
    int calls = 0;
    EXPECT_THROW(readAppSpaceInChunks(0, buffer.data(), 100,
                                      [&](uint32_t, uint8_t* out, uint32_t) {
                                          // The first answer writes a byte and claims 10, and the
                                          // second claims none. An answer of 0 has to throw, since
                                          // asking again might go on for ever.
                                          out[0] = 1;
                                          return calls++ == 0 ? 10u : 0u;
                                      }),
                 std::runtime_error);
    // Even the bytes that had arrived are not in the caller's buffer: it is filled only when the
    // whole read has succeeded.
    EXPECT_EQ(buffer, std::vector<uint8_t>(100, 0xCC));
}

TEST(AppSpaceTransferTest, RequestLayout)
{
    const uint8_t data[] = {0xAB, 0xCD};
    // Offset and size come first, four bytes each with the low byte first, then the data. Without
    // data the request is just those eight bytes; 1016 is 0x3F8, hence 0xF8, 3.
    EXPECT_EQ(appSpaceRequest(0x01020304, 2, data), (std::vector<uint8_t>{4, 3, 2, 1, 2, 0, 0, 0, 0xAB, 0xCD}));
    EXPECT_EQ(appSpaceRequest(16, 1016), (std::vector<uint8_t>{16, 0, 0, 0, 0xF8, 3, 0, 0}));
}

} // namespace

namespace {

TEST_F(AppSpaceTest, FieldAccessIsTraced)
{
    // Both settings are global, so they are saved here and put back before the checks, and other
    // tests log as before.
    const int mode = LoggingMode.load();
    const uint32_t mask = TraceMask.load();
    LoggingMode = LoggingConsole;
    TraceMask = TraceAppSpace;
    testing::internal::CaptureStdout();
    image.WriteUint32ToField(5, 10, 3, 4, 7);
    image.ReadFieldAsUint32(10, 3, 4);
    image.WriteStringToField("Vox", 20, 12, 0);
    image.ReadFieldAsString(20, 12);
    // Comes last because it overwrites bytes 8 to 11 with the device's, and the field read above
    // lies in byte 10.
    image.RefreshRegion(device, 8, 4);
    const std::string out = testing::internal::GetCapturedStdout();
    TraceMask = mask;
    LoggingMode = mode;

    // The test does not call ReadFieldAsBytes itself; its line comes from the bit field access,
    // which goes through it for the one byte that holds bits 3 to 6.
    for (const char* line :
         {"PalAppSpace::WriteUint32ToField (5, 10, 3, 4, 7)", "PalAppSpace::ReadFieldAsBytes (10, 1)",
          "PalAppSpace::ReadFieldAsUint32 (10, 3, 4) = 5", "PalAppSpace::WriteStringToField (Vox, 20, 12, 0)",
          "PalAppSpace::ReadFieldAsString (20, 12) = Vox", "Refreshing AppSpace region offset: 8, 4 bytes"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

} // namespace
