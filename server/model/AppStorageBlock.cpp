#include "server/model/AppStorageBlock.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

uint32_t readU32(std::span<const uint8_t> block, uint32_t offset)
{
    return static_cast<uint32_t>(block[offset]) | (static_cast<uint32_t>(block[offset + 1]) << 8) |
           (static_cast<uint32_t>(block[offset + 2]) << 16) | (static_cast<uint32_t>(block[offset + 3]) << 24);
}

void writeU32(std::span<uint8_t> block, uint32_t offset, uint32_t value)
{
    for (uint32_t i = 0; i < 4; ++i)
        block[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t readU16(std::span<const uint8_t> block, uint32_t offset)
{
    return static_cast<uint16_t>(block[offset] | (block[offset + 1] << 8));
}

void writeU16(std::span<uint8_t> block, uint32_t offset, uint16_t value)
{
    block[offset] = static_cast<uint8_t>(value);
    block[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void writeHeader(std::span<uint8_t> block, uint32_t version, uint32_t size)
{
    writeU32(block, AppStorageLayout::kMagic, kAppStorageMagic);
    writeU32(block, AppStorageLayout::kVersion, version);
    writeU32(block, AppStorageLayout::kSize, size);
}

// Each conversion step copies the old block aside, starts from zeros and
// copies every region of the old layout to its place in the new one.
class LayoutStep
{
public:
    explicit LayoutStep(std::span<uint8_t> block)
        : m_block(block)
        , m_old(block.begin(), block.begin() + kAppStorageBlockSize)
    {
        std::fill(m_block.begin(), m_block.begin() + kAppStorageBlockSize, uint8_t{0});
    }

    void Copy(uint32_t from, uint32_t to, uint32_t length)
    {
        std::memcpy(m_block.data() + to, m_old.data() + from, length);
    }
    uint16_t OldU16(uint32_t offset) const { return readU16(m_old, offset); }
    const std::vector<uint8_t>& Old() const { return m_old; }

private:
    std::span<uint8_t> m_block;
    std::vector<uint8_t> m_old;
};

void version1To2(std::span<uint8_t> block)
{
    LayoutStep step(block);
    writeHeader(block, 2, 6372);
    step.Copy(8, 12, 32);           // output sources of 32 outputs
    step.Copy(40, 140, 68);         // mixer-input sources and links, words 200 and 204
    step.Copy(108, 208, 32 * 4);    // output gain words of 32 outputs
    step.Copy(236, 720, 4);         // hardware-control word
    step.Copy(240, 724, 64 * 12);   // 64 input nicknames
    step.Copy(1008, 2260, 32 * 12); // 32 output nicknames
    step.Copy(1392, 3796, 1920);    // mix gains
    step.Copy(3312, 5716, 480);     // pans
    step.Copy(3792, 6196, 160);     // mute and solo masks and the 32 bytes after them
    step.Copy(3952, 6356, 4);
    step.Copy(3956, 6360, 4);
    step.Copy(3960, 6364, 2); // monitor word
}

void version2To3(std::span<uint8_t> block)
{
    LayoutStep step(block);
    writeHeader(block, 3, 6420);
    step.Copy(12, 12, 2260 - 12); // up to the end of input nickname slot 127
    // Input nickname slots 128-131 (2260-2307) are new and stay zero.
    step.Copy(2260, 2308, 6356 - 2260); // output nicknames to the masks, 48 bytes up
    step.Copy(6356, 6404, 4);
    step.Copy(6360, 6408, 4);
    step.Copy(6364, 6412, 2);
}

void version3To4(std::span<uint8_t> block)
{
    LayoutStep step(block);
    writeHeader(block, 4, 6436);
    step.Copy(12, 12, 6414 - 12);
    // Bit 7 of each output source byte was the source kind; it moves to a
    // bit field of its own.
    for (uint32_t i = 0; i < AppStorageLayout::kOutputs; ++i)
    {
        uint8_t& source = block[AppStorageLayout::kOutputSources + i];
        if ((source & 0x80) != 0)
            block[AppStorageLayout::kOutputSourceKinds + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        source &= 0x7F;
    }
}

void version4To5(std::span<uint8_t> block, const MonitorConverter& monitorConverter)
{
    LayoutStep step(block);
    writeHeader(block, 5, kAppStorageBlockSize);
    step.Copy(12, 12, 6430 - 12);
    const uint16_t monitor = step.OldU16(AppStorageLayout::kMonitorWord);
    writeU16(block, AppStorageLayout::kMonitorWord, monitorConverter ? monitorConverter(monitor) : monitor);
    fixAppStorageChecksum(block);
}

} // namespace

uint32_t appStorageWordSum(std::span<const uint8_t> block)
{
    uint32_t sum = 0;
    const uint32_t words = static_cast<uint32_t>(std::min<size_t>(block.size() / 4, kAppStorageWordCount));
    for (uint32_t w = 0; w < words; ++w)
        sum += readU32(block, w * 4);
    return sum;
}

void fixAppStorageChecksum(std::span<uint8_t> block)
{
    if (block.size() < kAppStorageBlockSize)
        return;
    // The size word says how many words count; never more than the block has.
    const uint32_t words = std::min(readU32(block, AppStorageLayout::kSize) / 4, kAppStorageWordCount);
    uint32_t sum = 0;
    for (uint32_t w = 0; w + 1 < words; ++w)
        sum += readU32(block, w * 4);
    writeU32(block, AppStorageLayout::kChecksum, 0u - sum);
}

bool migrateAppStorage(std::span<uint8_t> block, uint32_t layoutVersion, const MonitorConverter& monitorConverter)
{
    if (block.size() < kAppStorageBlockSize)
        return false;
    if (layoutVersion == 3968)
        layoutVersion = 1;
    if (layoutVersion < 1 || layoutVersion > 4)
        return false;
    if (layoutVersion <= 1)
        version1To2(block);
    if (layoutVersion <= 2)
        version2To3(block);
    if (layoutVersion <= 3)
        version3To4(block);
    version4To5(block, monitorConverter);
    return true;
}

bool validateAppStorage(std::span<uint8_t> block, const MonitorConverter& monitorConverter)
{
    if (block.size() < kAppStorageBlockSize)
        return false;
    const uint32_t version = readU32(block, AppStorageLayout::kVersion);
    switch (version)
    {
    case 1:
    case 2:
    case 3:
    case 4:
    case 3968:
        if (!migrateAppStorage(block, version, monitorConverter))
            return false;
        break;
    case 5:
        if (readU32(block, AppStorageLayout::kMagic) != kAppStorageMagic)
            return false;
        break;
    default:
        return false;
    }
    if (readU32(block, AppStorageLayout::kSize) != kAppStorageBlockSize)
        return false;
    if (appStorageWordSum(block) != 0)
        return false;

    for (uint32_t i = 0; i < AppStorageLayout::kInputNicknameSlots; ++i)
        block[AppStorageLayout::kInputNicknames + AppStorageLayout::kNicknameSlotSize * i + 11] = 0;
    for (uint32_t i = 0; i < AppStorageLayout::kOutputNicknameSlots; ++i)
        block[AppStorageLayout::kOutputNicknames + AppStorageLayout::kNicknameSlotSize * i + 11] = 0;
    return true;
}

void resetAppStorageBlock(std::span<uint8_t> block)
{
    if (block.size() < kAppStorageBlockSize)
        return;
    std::fill(block.begin() + 12, block.begin() + kAppStorageBlockSize, uint8_t{0});
    writeHeader(block, kAppStorageVersion, kAppStorageBlockSize);
}

uint16_t flexibleMonitoringConversion(uint16_t oldValue, uint32_t analogueOutputs)
{
    switch (oldValue)
    {
    case 1:
    {
        // Every monitor pair; with fewer than 6 outputs the shift runs past
        // 16 bits and every bit ends up set.
        const uint32_t shift = ((analogueOutputs - 6u) >> 1) & 31u;
        const auto bit = static_cast<uint16_t>((1u << shift) & 0xFFFFu);
        return static_cast<uint16_t>(bit - 1u);
    }
    case 4:
        return 1;
    case 6:
        return 3;
    default:
        return 0;
    }
}

MonitorConverter flexibleMonitoringConverter(uint32_t analogueOutputs)
{
    return [analogueOutputs](uint16_t value) { return flexibleMonitoringConversion(value, analogueOutputs); };
}

MonitorConverter identityMonitorConverter()
{
    return [](uint16_t value) { return value; };
}
