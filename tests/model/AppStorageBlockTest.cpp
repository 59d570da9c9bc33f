/*
 * Checks how a raw App Storage block is validated, migrated and reset, working on a plain byte
 * vector through little-endian helpers. Tests lay a numbered byte pattern over each region of an
 * old layout, call validation, and then look for the same pattern at the region's version 5 place.
 * Validation changes the block it is given: it brings versions 1 to 4 up to version 5 and ends
 * nickname slots in a zero. A version 5 block must have a word sum of zero first, so header edits
 * are followed by a new checksum, while the old-version blocks are passed in without one.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/model/AppStorageBlock.h"

namespace {

namespace L = AppStorageLayout;

using Block = std::vector<uint8_t>;

// Reads four bytes, lowest first, whatever the byte order of the host. The top byte is cast before
// the shift because a byte of 0x80 or more, promoted to int and shifted by 24, would run into the
// sign bit.
uint32_t u32(const Block& b, uint32_t o)
{
    return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (static_cast<uint32_t>(b[o + 3]) << 24);
}
// The inverse of u32: byte i takes bits 8i to 8i + 7. The size 6532 is 0x1984, so it is stored as
// 84 19 00 00. The caller must leave four bytes of room at o, as nothing checks the range.
void putU32(Block& b, uint32_t o, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[o + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t u16(const Block& b, uint32_t o)
{
    return static_cast<uint16_t>(b[o] | (b[o + 1] << 8));
}
void putU16(Block& b, uint32_t o, uint16_t v)
{
    b[o] = static_cast<uint8_t>(v);
    b[o + 1] = static_cast<uint8_t>(v >> 8);
}
// A recognisable byte for position p of region r.
uint8_t pattern(uint32_t region, uint32_t p)
{
    // The sum is cut to a byte. As 11 is odd, the values repeat only after 256 positions, so a
    // region that has moved by a few bytes or slots no longer matches, and the factor 37 keeps
    // neighbouring regions apart.
    return static_cast<uint8_t>(region * 37 + p * 11 + 1);
}
void fill(Block& b, uint32_t at, uint32_t length, uint32_t region)
{
    for (uint32_t p = 0; p < length; ++p)
        b[at + p] = pattern(region, p);
}
// Whether [at, at + length) holds region r's pattern from position `from`.
::testing::AssertionResult holds(const Block& b, uint32_t at, uint32_t length, uint32_t region, uint32_t from = 0)
{
    // Stops at the first difference and gives its absolute offset in the block. A region that is
    // checked from its middle needs `from`, since the pattern depends on the position inside the
    // region as it was filled.
    for (uint32_t p = 0; p < length; ++p)
        if (b[at + p] != pattern(region, from + p))
            return ::testing::AssertionFailure()
                   << "byte " << at + p << " is " << int(b[at + p]) << ", expected " << int(pattern(region, from + p));
    return ::testing::AssertionSuccess();
}
::testing::AssertionResult zero(const Block& b, uint32_t at, uint32_t length)
{
    for (uint32_t p = 0; p < length; ++p)
        if (b[at + p] != 0)
            return ::testing::AssertionFailure() << "byte " << at + p << " is " << int(b[at + p]);
    return ::testing::AssertionSuccess();
}

Block emptyBlock()
{
    return Block(kAppStorageBlockSize, 0);
}

// A valid version 5 block with some user data.
Block validBlock()
{
    // The checksum comes last because it covers the bytes filled before it. The nickname fill runs
    // over all 132 slots of 12 bytes without any terminating zeros, which gives validation
    // something to cut.
    Block b = emptyBlock();
    resetAppStorageBlock(b);
    fill(b, L::kInputNicknames, 12 * 132, 1);
    fill(b, L::kMixGains, 1920, 2);
    fixAppStorageChecksum(b);
    return b;
}

MonitorConverter identity = identityMonitorConverter();

TEST(AppStorageValidation, ChecksumDecidesValidity)
{
    Block b = validBlock();
    EXPECT_EQ(appStorageWordSum(b), 0u);
    // The sum was zero, so raising one word by 1 leaves 1. Nothing else in the block is wrong,
    // which ties the refusal to the sum alone.
    putU32(b, L::kChecksum, u32(b, L::kChecksum) + 1); // word sum 1
    EXPECT_FALSE(validateAppStorage(b, identity));

    fixAppStorageChecksum(b);
    Block before = b;
    // Validation works in place. Byte 11 of slot 0 held pattern(1, 11) = 37 + 121 + 1 = 159 before
    // this call, so the zero found there below was written by it.
    ASSERT_TRUE(validateAppStorage(b, identity));
    // Nicknames are cut to 11 bytes by terminating zeros; nothing else moves.
    for (uint32_t i = 0; i < 132; ++i)
        EXPECT_EQ(b[L::kInputNicknames + 12 * i + 11], 0);
    for (uint32_t i = 0; i < 128; ++i)
        EXPECT_EQ(b[L::kOutputNicknames + 12 * i + 11], 0);
    EXPECT_TRUE(holds(b, L::kInputNicknames, 11, 1));
    EXPECT_TRUE(holds(b, L::kMixGains, 1920, 2));
}

TEST(AppStorageValidation, UnusableBlocksAreRefused)
{
    struct Case
    {
        const char* what;
        uint32_t version, magic, size;
    };
    // Each row spoils one header field and keeps the other two right, so no row can pass because
    // of a second fault.
    const Case cases[] = {
        {"version 0", 0, kAppStorageMagic, 6532},  {"version 6", 6, kAppStorageMagic, 6532},
        {"version 7", 7, kAppStorageMagic, 6532},  {"wrong magic", 5, 0x12345678, 6532},
        {"wrong size", 5, kAppStorageMagic, 6436},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Block b = validBlock();
        putU32(b, L::kMagic, c.magic);
        putU32(b, L::kVersion, c.version);
        putU32(b, L::kSize, c.size);
        // Without a fresh checksum the sum would already refuse the block, and the row would prove
        // nothing about its header field.
        fixAppStorageChecksum(b);
        EXPECT_FALSE(validateAppStorage(b, identity));
    }
    // A vector of 100 bytes must be refused, not indexed at the offsets of the full 6532-byte
    // layout.
    Block small(100, 0);
    EXPECT_FALSE(validateAppStorage(small, identity));
}

TEST(AppStorageValidation, ChecksumWordMakesSumZero)
{
    // The sum needs no valid header: apart from the size word, the content here is arbitrary
    // bytes.
    Block b = emptyBlock();
    for (uint32_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 13);
    putU32(b, L::kSize, 6532);
    fixAppStorageChecksum(b);
    EXPECT_EQ(appStorageWordSum(b), 0u);
    // A size word beyond the block never reads past it.
    putU32(b, L::kSize, 0xFFFFFFFF);
    fixAppStorageChecksum(b);
    EXPECT_EQ(appStorageWordSum(b), 0u);
}

// Version 1 (3968 bytes): every region is carried to its version 5 place.
TEST(AppStorageMigration, FromVersion1)
{
    // The word at offset 4 marks this layout either by the number 1 or by its size of 3968 bytes,
    // and both must lead to the same result.
    for (uint32_t versionWord : {1u, 3968u})
    {
        SCOPED_TRACE(versionWord);
        Block b = emptyBlock();
        putU32(b, 4, versionWord);
        fill(b, 8, 32, 1);              // output sources
        fill(b, 40, 68, 2);             // mixer-input sources, links, words 200/204
        fill(b, 108, 128, 3);           // gain words
        fill(b, 236, 4, 4);             // hardware-control word
        fill(b, 240, 64 * 12, 5);       // input nicknames
        fill(b, 1008, 32 * 12, 6);      // output nicknames
        fill(b, 1392, 1920, 7);         // mix gains
        fill(b, 3312, 480, 8);          // pans
        fill(b, 3792, 160, 9);          // masks and 32 bytes
        fill(b, 3952, 8, 10);           // two carried words
        putU16(b, 3960, 4);             // monitor word
        // These bytes lie outside the old layout but inside the new one. Regions new in version 5
        // must come out zero, so migration may not let the junk show through.
        fill(b, 3962, 6532 - 3962, 11); // junk past the old block

        ASSERT_TRUE(validateAppStorage(b, identity));
        EXPECT_EQ(u32(b, 0), kAppStorageMagic);
        EXPECT_EQ(u32(b, 4), 5u);
        EXPECT_EQ(u32(b, 8), 6532u);
        EXPECT_EQ(appStorageWordSum(b), 0u);

        // Output sources: 32 kept (bit 7 becomes the source kind), 96 new.
        for (uint32_t i = 0; i < 32; ++i)
        {
            // Output 9 held pattern(1, 9) = 137 = 0x89: the source becomes 0x09, and the top bit
            // goes to bit 1 of the second kind byte, as 9 / 8 = 1 and 9 % 8 = 1.
            EXPECT_EQ(b[L::kOutputSources + i], pattern(1, i) & 0x7F) << i;
            EXPECT_EQ((b[L::kOutputSourceKinds + i / 8] >> (i % 8)) & 1, pattern(1, i) >> 7) << i;
        }
        EXPECT_TRUE(zero(b, L::kOutputSources + 32, 96));
        // One bit for each of 128 outputs makes 16 bytes. The 32 old outputs fill the first 4,
        // leaving 12 for the new ones.
        EXPECT_TRUE(zero(b, L::kOutputSourceKinds + 4, 12));
        EXPECT_TRUE(holds(b, L::kMixerInputSources, 68, 2));
        EXPECT_TRUE(holds(b, L::kOutputGainWords, 128, 3));
        EXPECT_TRUE(zero(b, L::kOutputGainWords + 128, 384));
        EXPECT_TRUE(holds(b, L::kHardwareControlWord, 4, 4));
        // Nicknames (after validation each slot ends in a zero).
        for (uint32_t slot = 0; slot < 64; ++slot)
            EXPECT_TRUE(holds(b, L::kInputNicknames + 12 * slot, 11, 5, 12 * slot)) << slot;
        EXPECT_TRUE(zero(b, L::kInputNicknames + 12 * 64, 12 * 68));
        for (uint32_t slot = 0; slot < 32; ++slot)
            EXPECT_TRUE(holds(b, L::kOutputNicknames + 12 * slot, 11, 6, 12 * slot)) << slot;
        EXPECT_TRUE(zero(b, L::kOutputNicknames + 12 * 32, 12 * 96));
        EXPECT_TRUE(holds(b, L::kMixGains, 1920, 7));
        EXPECT_TRUE(holds(b, L::kMixPans, 480, 8));
        EXPECT_TRUE(holds(b, L::kMixMuteMasks, 160, 9));
        EXPECT_TRUE(holds(b, 6404, 8, 10));
        EXPECT_EQ(u16(b, L::kMonitorWord), 4);
        EXPECT_TRUE(zero(b, L::kMixPairNames, 6528 - L::kMixPairNames));
    }
}

TEST(AppStorageMigration, FromVersion2MovesOutputNicknamesUp)
{
    Block b = emptyBlock();
    putU32(b, 4, 2);
    // The 128 input nickname slots of this layout run from 724 to 2260. Version 5 has 132, and the
    // four extra slots take 48 bytes, so what follows moves up by 48: 2260 to 2308, 6356 to 6404
    // and 6364 to 6412.
    fill(b, 12, 2260 - 12, 1);     // sources to input nickname slot 127
    fill(b, 2260, 6356 - 2260, 2); // output nicknames .. masks
    fill(b, 6356, 8, 3);
    putU16(b, 6364, 6);
    ASSERT_TRUE(validateAppStorage(b, identity));

    for (uint32_t i = 0; i < 128; ++i) // output sources: bit 7 became the kind
        EXPECT_EQ(b[12 + i], pattern(1, i) & 0x7F) << i;
    // These bytes keep their offsets. The region was filled from 12, so offset 140 is its position
    // 128.
    EXPECT_TRUE(holds(b, 140, 724 - 140, 1, 128));
    EXPECT_TRUE(zero(b, 2260, 48)) << "input nickname slots 128-131 are new";
    // Output nickname 0, moved from 2260 to 2308 (11 bytes and its zero).
    EXPECT_TRUE(holds(b, L::kOutputNicknames, 11, 2));
    // The second region moved as a whole, so a position in it is the new offset less its new
    // start: 3844 - 2308 = 1536, just past 128 output nicknames of 12 bytes.
    EXPECT_TRUE(holds(b, L::kMixGains, 1920, 2, 3844 - 2308));
    EXPECT_TRUE(holds(b, L::kMixMuteMasks, 160, 2, 6244 - 2308));
    EXPECT_TRUE(holds(b, 6404, 8, 3));
    EXPECT_EQ(u16(b, L::kMonitorWord), 6);
}

TEST(AppStorageMigration, FromVersion2KeepsOutputSourcesWithBit7)
{
    // In version 2 the kind bit did not exist yet, but the version 3 to 4
    // step still takes bit 7 of every source byte as the kind.
    Block b = emptyBlock();
    putU32(b, 4, 2);
    // Output 3 splits into source 0x03 and a set kind bit. Bit 3 of the first kind byte gives the
    // 0x08 expected below.
    b[12 + 3] = 0x83;
    ASSERT_TRUE(validateAppStorage(b, identity));
    EXPECT_EQ(b[12 + 3], 0x03);
    EXPECT_EQ(b[L::kOutputSourceKinds], 0x08);
}

TEST(AppStorageMigration, FromVersion3UnpacksSourceKinds)
{
    Block b = emptyBlock();
    putU32(b, 4, 3);
    b[12 + 9] = 0x85;
    b[12 + 127] = 0xFF;
    b[12 + 0] = 0x7F;
    fill(b, 2308, 6414 - 2308, 4);
    // The kind bits will live at 6414 to 6429, so the junk lies right where they go. Byte 6415
    // starts as pattern(5, 1) = 0xC5, and reading exactly 0x02 later shows that it was cleared
    // before the bit was set.
    fill(b, 6414, 6532 - 6414, 5); // junk after the version 3 layout
    ASSERT_TRUE(validateAppStorage(b, identity));

    EXPECT_EQ(b[12 + 9], 0x05);
    EXPECT_EQ(b[6415], 0x02) << "bit 1 of byte 6414 + 9 / 8";
    EXPECT_EQ(b[12 + 127], 0x7F);
    EXPECT_EQ(b[6414 + 15], 0x80);
    EXPECT_EQ(b[12], 0x7F);
    EXPECT_EQ(b[6414] & 1, 0);
    EXPECT_TRUE(holds(b, 2308, 11, 4));
    EXPECT_TRUE(holds(b, L::kMixGains, 1920, 4, 3844 - 2308));
    EXPECT_TRUE(zero(b, L::kMixPairNames, 6528 - L::kMixPairNames));
}

TEST(AppStorageMigration, FromVersion4ConvertsMonitorWord)
{
    struct Case
    {
        uint16_t old;
        uint32_t analogueOutputs;
        uint16_t expected;
    };
    // The result depends on both inputs. Old number 1 becomes 3 with 10 outputs, 1 with 8 and 0
    // with 6, while 4 or 5 outputs give 0xFFFF.
    const Case cases[] = {
        {4, 10, 1}, {1, 10, 3}, {6, 10, 3}, {1, 4, 0xFFFF}, {1, 5, 0xFFFF},
        {1, 6, 0},  {1, 8, 1},  {2, 10, 0}, {0, 10, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.old << " with " << c.analogueOutputs << " outputs");
        Block b = emptyBlock();
        putU32(b, 4, 4);
        fill(b, 12, 6412 - 12, 6);
        putU16(b, 6412, c.old);
        // Version 4 already keeps its kind bits here, so they must survive as they are, while the
        // junk from 6430 on must not.
        fill(b, 6414, 16, 7);
        fill(b, 6430, 6532 - 6430, 8);
        ASSERT_TRUE(validateAppStorage(b, flexibleMonitoringConverter(c.analogueOutputs)));
        EXPECT_EQ(u16(b, L::kMonitorWord), c.expected);
        EXPECT_TRUE(holds(b, L::kOutputSourceKinds, 16, 7));
        EXPECT_TRUE(holds(b, L::kMixGains, 1920, 6, 3844 - 12));
        EXPECT_TRUE(zero(b, L::kMixPairNames, 6528 - L::kMixPairNames));
    }

    // Without flexible monitoring the number stays.
    Block b = emptyBlock();
    putU32(b, 4, 4);
    putU16(b, 6412, 4);
    ASSERT_TRUE(validateAppStorage(b, identity));
    EXPECT_EQ(u16(b, L::kMonitorWord), 4);
}

TEST(AppStorageMigration, UnknownVersionsAreNotMigrated)
{
    // Version 5 is refused along with the unknown ones because it is the target and has no step to
    // take. The final comparison shows that a refusal writes nothing.
    Block b = emptyBlock();
    EXPECT_FALSE(migrateAppStorage(b, 0, identity));
    EXPECT_FALSE(migrateAppStorage(b, 5, identity));
    EXPECT_FALSE(migrateAppStorage(b, 6, identity));
    EXPECT_EQ(b, emptyBlock());
}

TEST(AppStorageRebuild, ResetKeepsNothingButTheHeader)
{
    // Starting from 0xAB makes any byte that the reset fails to write show up in the checks.
    Block b(kAppStorageBlockSize, 0xAB);
    resetAppStorageBlock(b);
    EXPECT_EQ(u32(b, 0), kAppStorageMagic);
    EXPECT_EQ(u32(b, 4), 5u);
    EXPECT_EQ(u32(b, 8), 6532u);
    EXPECT_TRUE(zero(b, 12, 6532 - 12));
    // The reset leaves everything after the header zero and sets no checksum, so a caller must add
    // one before the block validates.
    fixAppStorageChecksum(b);
    EXPECT_TRUE(validateAppStorage(b, identity));
}

} // namespace
