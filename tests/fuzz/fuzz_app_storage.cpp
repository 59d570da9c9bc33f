// The App Storage check: a block as read from a device (any version word,
// any contents), padded or cut to the 6532 bytes the image holds. The check
// must stay inside the block, and a block it accepts must be a whole
// version 5 block with terminated nickname slots which, once its checksum
// is fixed again (as every write does), a second check accepts unchanged.

#include <cstdint>
#include <cstring>
#include <vector>

#include "server/model/AppStorageBlock.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

uint32_t wordAt(const std::vector<uint8_t>& block, uint32_t offset)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(block[offset + i]) << (8 * i);
    return value;
}

void checkAccepted(std::vector<uint8_t>& block, const MonitorConverter& converter)
{
    FUZZ_CHECK(wordAt(block, AppStorageLayout::kMagic) == kAppStorageMagic);
    FUZZ_CHECK(wordAt(block, AppStorageLayout::kVersion) == kAppStorageVersion);
    FUZZ_CHECK(wordAt(block, AppStorageLayout::kSize) == kAppStorageBlockSize);
    for (uint32_t i = 0; i < AppStorageLayout::kInputNicknameSlots; ++i)
        FUZZ_CHECK(block[AppStorageLayout::kInputNicknames + AppStorageLayout::kNicknameSlotSize * i + 11] == 0);
    for (uint32_t i = 0; i < AppStorageLayout::kOutputNicknameSlots; ++i)
        FUZZ_CHECK(block[AppStorageLayout::kOutputNicknames + AppStorageLayout::kNicknameSlotSize * i + 11] == 0);

    // Terminating the nicknames changed words after the sum was checked;
    // once the checksum is fixed again the block is stable.
    fixAppStorageChecksum(block);
    FUZZ_CHECK(appStorageWordSum(block) == 0);
    std::vector<uint8_t> again = block;
    FUZZ_CHECK(validateAppStorage(again, converter));
    FUZZ_CHECK(again == block);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // First byte: which monitor conversion the device uses (and its number of
    // analogue outputs); the rest is the block.
    const uint8_t selector = data[0];
    const MonitorConverter converter =
        (selector & 0x80) != 0 ? flexibleMonitoringConverter(selector & 0x7F) : identityMonitorConverter();

    std::vector<uint8_t> block(kAppStorageBlockSize, 0);
    std::memcpy(block.data(), data + 1, std::min<std::size_t>(size - 1, block.size()));

    // A short span is refused without being touched.
    std::vector<uint8_t> shortBlock(block.begin(), block.begin() + kAppStorageBlockSize / 2);
    const std::vector<uint8_t> shortCopy = shortBlock;
    FUZZ_CHECK(!validateAppStorage(shortBlock, converter));
    FUZZ_CHECK(shortBlock == shortCopy);

    // The image usually holds more than the block: nothing beyond it changes.
    std::vector<uint8_t> image(block);
    image.resize(kAppStorageBlockSize + 64, 0xA5);
    const bool accepted = validateAppStorage(std::span<uint8_t>(image.data(), kAppStorageBlockSize), converter);
    for (std::size_t i = kAppStorageBlockSize; i < image.size(); ++i)
        FUZZ_CHECK(image[i] == 0xA5);
    image.resize(kAppStorageBlockSize);
    if (accepted)
        checkAccepted(image, converter);
    else
        FUZZ_CHECK(validateAppStorage(block, converter) == false);
    return 0;
}
