#pragma once

#include <cstdint>
#include <functional>
#include <span>

// The App Storage block: the server's checksummed store of user settings
// inside each device's application space (layout version 5, 6532 bytes,
// little-endian). The features that own its regions address them through
// these offsets; this file also checks the block, converts the four older
// layouts and keeps the checksum.

constexpr uint32_t kAppStorageMagic = 0x30061990;
constexpr uint32_t kAppStorageVersion = 5;
constexpr uint32_t kAppStorageBlockSize = 6532;
constexpr uint32_t kAppStorageWordCount = kAppStorageBlockSize / 4; // 1633

// Region offsets (bytes from the start of the block); i an output, input or
// mixer-input index, m a mix index.
namespace AppStorageLayout {
constexpr uint32_t kMagic = 0;
constexpr uint32_t kVersion = 4;
constexpr uint32_t kSize = 8;
constexpr uint32_t kOutputSources = 12;        // + i, i < 128: 0 none, else source index + 1
constexpr uint32_t kMixerInputSources = 140;   // + i, i < 30
constexpr uint32_t kMixerInputLinks = 170;     // + i, i < 30
constexpr uint32_t kOutputStereoWord = 200;    // bit i: output i stereo (i < 32)
constexpr uint32_t kOutputMuteWord = 204;      // bit i: output i muted (i < 32)
constexpr uint32_t kOutputGainWords = 208;     // + 4 i, i < 128
constexpr uint32_t kHardwareControlWord = 720; // bit i: output i under hardware control (i < 32)
constexpr uint32_t kInputNicknames = 724;      // + 12 i, i < 132
constexpr uint32_t kOutputNicknames = 2308;    // + 12 i, i < 128
constexpr uint32_t kMixGains = 3844;           // + 4 (30 m + i), float dB
constexpr uint32_t kMixPans = 5764;            // + 30 m + i, signed byte
constexpr uint32_t kMixMuteMasks = 6244;       // + 4 m
constexpr uint32_t kMixSoloMasks = 6308;       // + 4 m
constexpr uint32_t kReserved = 6372;           // 32 bytes and two words, carried unchanged
constexpr uint32_t kMonitorWord = 6412;        // u16
constexpr uint32_t kOutputSourceKinds = 6414;  // bit (i mod 8) of byte i / 8: 1 input, 0 mix
constexpr uint32_t kMixPairNames = 6430;       // + 12 (m / 2)
constexpr uint32_t kChecksum = 6528;

constexpr uint32_t kNicknameSlotSize = 12; // text and a terminating zero
constexpr uint32_t kInputNicknameSlots = 132;
constexpr uint32_t kOutputNicknameSlots = 128;
constexpr uint32_t kOutputs = 128;
constexpr uint32_t kMixerInputs = 30;
constexpr uint32_t kMixes = 16;
} // namespace AppStorageLayout

using MonitorConverter = std::function<uint16_t(uint16_t)>;

// Checks the block and converts an older layout in place; false when it is
// unusable (unknown version, wrong magic or size, non-zero word sum) and
// must be rebuilt. A valid block gets a terminating zero in every nickname
// slot. `block` must hold at least 6532 bytes (false otherwise).
bool validateAppStorage(std::span<uint8_t> block, const MonitorConverter& monitorConverter);

// Converts from the given layout version (1 to 4; 3968 also means 1) to
// version 5, fixing the checksum; false for a version it does not handle.
bool migrateAppStorage(std::span<uint8_t> block, uint32_t layoutVersion, const MonitorConverter& monitorConverter);

// Stores the word that makes the 32-bit sum of all words of the block 0.
void fixAppStorageChecksum(std::span<uint8_t> block);

// The 32-bit sum of the block's 1633 words.
uint32_t appStorageWordSum(std::span<const uint8_t> block);

// Starts a rebuilt block: bytes 12 on zero, then magic, version 5 and size.
// The features then store their defaults into it.
void resetAppStorageBlock(std::span<uint8_t> block);

// The monitor word conversion for devices with flexible monitoring, where
// the word became a selection mask of monitor pairs: 1 (every pair) gives a
// mask over the pairs of `analogueOutputs` outputs, 4 the first pair, 6 the
// first two, anything else none.
uint16_t flexibleMonitoringConversion(uint16_t oldValue, uint32_t analogueOutputs);
MonitorConverter flexibleMonitoringConverter(uint32_t analogueOutputs);
MonitorConverter identityMonitorConverter();
