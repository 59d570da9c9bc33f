/*
 * Keeps the byte image of a device's AppSpace, reads and changes fields in it, and carries the
 * changes to the device. A field write that alters the image queues its range and marks the
 * AppSpace dirty; WritePending later sends whatever bytes the image then holds there. AppStorage
 * is a view of one block inside the same image: its writes queue no range but mark the block
 * dirty, and the block goes out as a whole with a new checksum. Refused writes are retried until
 * m_retries gives them up. ReadDeviceXml has to run first, as it gives the image its size.
 */
#include "server/model/AppSpace.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "common/Logging.h"
#include "server/model/AppStorageBlock.h"

// ---- AppSpace --------------------------------------------------------------

void AppSpace::ReadDeviceXml(XmlNode* node)
{
    // The image starts as zeros, and queued ranges are dropped with the old image, whose offsets
    // and bytes they referred to. Without the attribute the image keeps its present size.
    forEachAttribute(node, [this](XmlAttribute* attribute) {
        if (attributeNameIs(attribute, "appspace-size"))
        {
            const uint32_t size = attributeAsUint(attribute);
            std::lock_guard lock(m_imageMutex);
            m_image.assign(size, 0);
            m_pending.clear();
        }
    });
}

// Empties the queue in one locked step. A range queued while the caller is still sending lands in
// the new, empty set and waits for the next pass.
PendingRanges AppSpace::TakePendingRanges()
{
    std::lock_guard lock(m_imageMutex);
    PendingRanges taken;
    taken.swap(m_pending);
    return taken;
}

bool AppSpace::HasPendingRanges() const
{
    std::lock_guard lock(m_imageMutex);
    return !m_pending.empty();
}

// Cuts a range down to what the image holds: with an image of 100 bytes, offset 90 and length 20
// give 10 bytes, and offset 100 gives none. The remainder is subtracted rather than offset and
// length added, so a huge length cannot wrap. It takes no lock itself, as StoreBytes calls it with
// the mutex held.
std::span<uint8_t> AppSpace::Clip(size_t offset, size_t length)
{
    if (offset >= m_image.size())
        return {};
    return {m_image.data() + offset, std::min(length, m_image.size() - offset)};
}

std::span<const uint8_t> AppSpace::Clip(size_t offset, size_t length) const
{
    if (offset >= m_image.size())
        return {};
    return {m_image.data() + offset, std::min(length, m_image.size() - offset)};
}

// Changes the image without queueing a range or marking anything dirty, which suits bytes that
// came from the device and must not be sent back to it. What lies past the image's end is dropped.
void AppSpace::StoreBytes(size_t offset, const uint8_t* data, size_t length)
{
    std::lock_guard lock(m_imageMutex);
    const auto target = Clip(offset, length);
    if (!target.empty())
        std::memcpy(target.data(), data, target.size());
}

void AppSpace::AddPending(const PendingRange& range)
{
    std::lock_guard lock(m_imageMutex);
    m_pending.insert(range);
}

// The result has `count` bytes whatever the offset; those outside the image are zero. With an
// image of 100 bytes, 8 bytes read at offset 96 are 4 from the image and 4 zeros.
std::vector<uint8_t> AppSpace::ReadFieldAsBytes(uint32_t offset, uint32_t count) const
{
    TRACE(TraceAppSpace, "PalAppSpace::ReadFieldAsBytes (" << offset << ", " << count << ")");
    std::vector<uint8_t> bytes(count, 0);
    const auto source = Clip(offset, count);
    if (!source.empty())
        std::memcpy(bytes.data(), source.data(), source.size());
    return bytes;
}

namespace {

// Covering bytes of a bit field; bit offset and count are 8-bit quantities.
uint32_t coveringBytes(uint8_t bitOffset, uint8_t bitCount)
{
    // Bit offset 5 with 6 bits ends at bit 11, so (11 + 7) / 8 = 2 bytes. The sum wraps at 256:
    // offset 200 with 100 bits counts as 44 and gives 6 bytes, and a sum of exactly 256 gives
    // none.
    return ((static_cast<uint32_t>(bitOffset) + bitCount) % 256u + 7u) / 8u;
}

// The first byte is the lowest: 0x34, 0x12 give 0x1234. Bytes after the eighth are ignored. The
// cast comes before the shift because a plain byte would be shifted as an int, too narrow for the
// upper bytes.
uint64_t littleEndian(const std::vector<uint8_t>& bytes)
{
    uint64_t value = 0;
    for (size_t i = 0; i < bytes.size() && i < 8; ++i)
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

// A field's value is at most 32 bits wide, so larger counts are cut to 32. The 64-bit one keeps
// the shift by 32 defined; 3 bits give 7.
uint64_t fieldMask(uint8_t bitCount)
{
    const unsigned bits = std::min<unsigned>(bitCount, 32);
    return (uint64_t{1} << bits) - 1;
}

} // namespace

// Loads the covering bytes as one word and shifts the field down: bytes 0x34, 0x12 with bit offset
// 4 and 8 bits give 0x1234 >> 4 = 0x123, masked to 0x23. A bit offset of 64 or more would be an
// undefined shift and reads as 0, as does an empty field. At most 8 bytes are loaded, so bits of a
// field beyond the 64th read as zero.
uint32_t AppSpace::ReadFieldAsUint32(uint32_t offset, uint8_t bitOffset, uint8_t bitCount) const
{
    uint32_t value = 0;
    if (bitCount != 0 && bitOffset < 64)
    {
        const auto bytes = ReadFieldAsBytes(offset, std::min(coveringBytes(bitOffset, bitCount), 8u));
        value = static_cast<uint32_t>((littleEndian(bytes) >> bitOffset) & fieldMask(bitCount));
    }
    TRACE(TraceAppSpace, "PalAppSpace::ReadFieldAsUint32 (" << offset << ", " << static_cast<unsigned>(bitOffset)
                                                            << ", " << static_cast<unsigned>(bitCount)
                                                            << ") = " << value);
    return value;
}

// The text ends at the first zero byte or at the field's end, so a field filled to its last byte
// needs no terminator.
std::string AppSpace::ReadFieldAsString(uint32_t offset, uint32_t count) const
{
    const auto bytes = ReadFieldAsBytes(offset, count);
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    std::string text(bytes.begin(), end);
    TRACE(TraceAppSpace, "PalAppSpace::ReadFieldAsString (" << offset << ", " << count << ") = " << text);
    return text;
}

// Merges the value into the covering bytes so that neighbouring bits keep their state. Writing
// 0xAB at bit offset 4 with 8 bits into 0x1234 clears the mask 0xFF0, leaving 0x1004, and gives
// 0x1AB4. Value bits above bitCount are cut off. Returns true only when the image changed.
bool AppSpace::WriteUint32ToField(uint32_t value, uint32_t offset, uint8_t bitOffset, uint8_t bitCount,
                                  uint32_t command)
{
    TRACE(TraceAppSpace, "PalAppSpace::WriteUint32ToField ("
                             << value << ", " << offset << ", " << static_cast<unsigned>(bitOffset) << ", "
                             << static_cast<unsigned>(bitCount) << ", " << command << ")");
    const uint32_t count = std::min(coveringBytes(bitOffset, bitCount), 8u);
    // Refused before the mask is built, because a shift by 64 or more is undefined.
    if (count == 0 || bitOffset >= 64)
        return false;
    auto bytes = ReadFieldAsBytes(offset, count);
    const uint64_t mask = fieldMask(bitCount) << bitOffset;
    const uint64_t word = (littleEndian(bytes) & ~mask) | ((static_cast<uint64_t>(value) << bitOffset) & mask);
    for (uint32_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(word >> (8 * i));
    return WriteIfChanged(bytes.data(), offset, count, command);
}

// The zeros behind a short text wipe the rest of a longer earlier one. A text as long as the field
// or longer fills it without a terminator, which ReadFieldAsString accepts.
bool AppSpace::WriteStringToField(const std::string& text, uint32_t offset, uint32_t length, uint32_t command)
{
    TRACE(TraceAppSpace,
          "PalAppSpace::WriteStringToField (" << text << ", " << offset << ", " << length << ", " << command << ")");
    std::vector<uint8_t> buffer(length, 0);
    std::memcpy(buffer.data(), text.data(), std::min<size_t>(text.size(), length));
    return WriteIfChanged(buffer.data(), offset, length, command);
}

bool AppSpace::WriteBytesToField(const std::vector<uint8_t>& bytes, uint32_t offset, uint32_t command)
{
    TRACE(TraceAppSpace, "PalAppSpace::WriteBytesToField (" << static_cast<const void*>(bytes.data()) << ", " << offset
                                                            << ", " << command << ")");
    return WriteIfChanged(bytes.data(), offset, static_cast<uint32_t>(bytes.size()), command);
}

// The common end of the field writes: returns true when the image changed and the range was queued
// together with its command. Unchanged data returns false and costs the device no request.
bool AppSpace::WriteIfChanged(const uint8_t* data, uint32_t offset, uint32_t length, uint32_t command)
{
    // Bytes past the image read as zero here, so non-zero data out there counts as a difference
    // and reaches the log line below, while zeros pass as unchanged. The second comparison then
    // looks only at the part inside: 8 bytes at offset 96 of a 100-byte image leave 4 to compare,
    // store and queue.
    const auto current = ReadFieldAsBytes(offset, length);
    if (length == 0 || std::memcmp(current.data(), data, length) == 0)
        return false;

    // Only the part inside the image is written and sent.
    const size_t inside = Clip(offset, length).size();
    if (inside < length)
        LogError("AppSpace write outside the image: offset ", offset, ", ", length, " bytes, image ", Size(), " bytes");
    if (inside == 0 || std::memcmp(current.data(), data, inside) == 0)
        return false;
    {
        // Range and bytes change under one lock, so TakePendingRanges cannot take the range before
        // its new bytes are in the image.
        std::lock_guard lock(m_imageMutex);
        m_pending.insert(PendingRange{offset, inside, command});
        std::memcpy(m_image.data() + offset, data, inside);
    }
    MarkChanged();
    return true;
}

// ---- AppStorage ------------------------------------------------------------

std::span<uint8_t> AppStorage::Block()
{
    // The view covers at least kAppStorageBlockSize bytes even when the description declares
    // fewer. ReadDeviceXml checks the fit with the same maximum, so Clip does not shorten a block
    // it has accepted. Without App Storage the view is empty, and reads and writes through it find
    // nothing.
    if (!Exists())
        return {};
    const size_t size = std::max<size_t>(m_appSpace.m_appStorageSize, kAppStorageBlockSize);
    return m_appSpace.Clip(m_appSpace.m_appOfs, size);
}

std::span<const uint8_t> AppStorage::Block() const
{
    if (!Exists())
        return {};
    const size_t size = std::max<size_t>(m_appSpace.m_appStorageSize, kAppStorageBlockSize);
    // A reference member does not become const in a const method; the cast is what selects the
    // read-only Clip.
    return static_cast<const PalAppSpace&>(m_appSpace).Clip(m_appSpace.m_appOfs, size);
}

bool AppStorage::Exists() const
{
    return m_appSpace.m_appStorageSize != 0;
}

// Both marks are needed: the block's own makes WritePending send it, and the AppSpace's makes the
// change known to the owning elements.
void AppStorage::MarkChanged()
{
    SetDirty();
    m_appSpace.MarkChanged();
}

// All or nothing, unlike the clipping AppSpace writes: a range that does not lie wholly inside the
// block is refused. The offset is checked first, so the subtraction cannot go below zero, and no
// sum is formed that could wrap. False also means that the bytes were already there.
bool AppStorage::WriteBytes(uint32_t offset, const void* data, uint32_t length)
{
    const auto block = Block();
    if (length == 0 || offset >= block.size() || length > block.size() - offset)
        return false;
    uint8_t* target = block.data() + offset;
    if (std::memcmp(target, data, length) == 0)
        return false;
    {
        std::lock_guard lock(m_appSpace.ImageMutex());
        std::memcpy(target, data, length);
    }
    // The AppSpace is marked along with the block, so a block still dirty from an earlier write
    // needs no second mark.
    if (!IsDirty())
    {
        SetDirty();
        m_appSpace.MarkChanged();
    }
    return true;
}

// Stores the low byte first whatever the host's byte order: 0x1234 becomes 0x34, 0x12, as ReadU16
// expects.
bool AppStorage::WriteU16(uint32_t offset, uint16_t value)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return WriteBytes(offset, bytes, 2);
}

bool AppStorage::WriteU32(uint32_t offset, uint32_t value)
{
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return WriteBytes(offset, bytes, 4);
}

// Stores the float's bit pattern, not a converted number: 1.0 is 0x3F800000 and lies in the block
// as 00 00 80 3F.
bool AppStorage::WriteFloat(uint32_t offset, float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    return WriteU32(offset, bits);
}

// wordOffset counts bytes and `bit` counts within the 32-bit word there: offset 8 with bit 9
// changes the second bit of byte 9. Bits from 32 on are refused, as the shift would be undefined.
bool AppStorage::WriteBit(uint32_t wordOffset, uint32_t bit, bool set)
{
    if (bit >= 32)
        return false;
    uint32_t word = ReadU32(wordOffset);
    word = set ? (word | (1u << bit)) : (word & ~(1u << bit));
    return WriteU32(wordOffset, word);
}

// Keeps the slot's last byte zero, unlike WriteStringToField: "Microphone" in a slot of 8 is
// stored as "Microph" and a zero. A slot of size 0 is refused first, because slotSize - 1 would
// wrap.
bool AppStorage::WriteString(uint32_t offset, const std::string& text, uint32_t slotSize)
{
    if (slotSize == 0)
        return false;
    std::vector<uint8_t> slot(slotSize, 0);
    std::memcpy(slot.data(), text.data(), std::min<size_t>(text.size(), slotSize - 1));
    return WriteBytes(offset, slot.data(), slotSize);
}

// Gives 0 outside the block or when there is none. The wider number reads are built from it, so
// one that runs over the block's end gets zeros for the missing bytes.
uint8_t AppStorage::ReadU8(uint32_t offset) const
{
    const auto block = Block();
    return offset < block.size() ? block[offset] : 0;
}

uint16_t AppStorage::ReadU16(uint32_t offset) const
{
    return static_cast<uint16_t>(ReadU8(offset) | (ReadU8(offset + 1) << 8));
}

uint32_t AppStorage::ReadU32(uint32_t offset) const
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(ReadU8(offset + i)) << (8 * i);
    return value;
}

float AppStorage::ReadFloat(uint32_t offset) const
{
    const uint32_t bits = ReadU32(offset);
    float value = 0;
    std::memcpy(&value, &bits, 4);
    return value;
}

bool AppStorage::ReadBit(uint32_t wordOffset, uint32_t bit) const
{
    return bit < 32 && (ReadU32(wordOffset) & (1u << bit)) != 0;
}

// Stops at the first zero byte, the slot's end or the block's end, whichever comes first.
std::string AppStorage::ReadString(uint32_t offset, uint32_t slotSize) const
{
    const auto block = Block();
    if (offset >= block.size())
        return {};
    const auto slot = block.subspan(offset, std::min<size_t>(slotSize, block.size() - offset));
    const auto end = std::find(slot.begin(), slot.end(), uint8_t{0});
    return std::string(slot.begin(), end);
}

// ---- PalAppSpace -----------------------------------------------------------

PalAppSpace::PalAppSpace(XmlElement* owner) : m_owner(owner), m_appStorage(*this) {}

// The base class goes first because it sizes the image. The checks wait until the attributes have
// all been read, so their order in the description does not matter.
void PalAppSpace::ReadDeviceXml(XmlNode* node)
{
    AppSpace::ReadDeviceXml(node);
    forEachAttribute(node, [this](XmlAttribute* attribute) {
        if (attributeNameIs(attribute, "app-ofs"))
            m_appOfs = attributeAsUint(attribute);
        else if (attributeNameIs(attribute, "appstorage-size"))
            m_appStorageSize = attributeAsUint(attribute);
        else if (attributeNameIs(attribute, "flash-command"))
            m_flashCommand = attributeAsUint(attribute);
    });

    // A description that breaks these would make the image be read or
    // written outside its bounds; it is refused like any description error.
    if (Size() == 0)
        ThrowError(BeginError() << "Invalid appspace-size: the AppSpace must not be empty");
    if (m_appStorageSize != 0)
    {
        // Added in 64 bits: in 32, an app-ofs of 0xFFFFFFF0 and a size of 0x20 would wrap to 0x10
        // and pass. WritePending relies on this check when it takes the first m_appStorageSize
        // bytes of the block.
        const uint64_t end =
            static_cast<uint64_t>(m_appOfs) + std::max<uint64_t>(m_appStorageSize, kAppStorageBlockSize);
        if (end > Size())
            ThrowError(BeginError() << "App Storage (app-ofs " << m_appOfs << ", appstorage-size " << m_appStorageSize
                                    << ") does not fit in an AppSpace of " << Size() << " bytes");
    }
}

// An AppSpace that is already dirty has told its owners before, so the walk upward is made once
// until the mark is cleared.
void PalAppSpace::MarkChanged()
{
    if (IsDirty())
        return;
    SetDirty();
    XmlElement::MarkDirtyUpward(m_owner);
}

// A read that fails halfway leaves the image as it was, because only the scratch copy was touched.
// The failure is counted and logged, and the caller gets false instead of an exception.
bool PalAppSpace::RefreshAll(DeviceAppSpace& device)
{
    TRACE(TraceAppSpace, "Refreshing entire AppSpace");
    try
    {
        // The device fills a scratch copy; the image takes it whole.
        std::vector<uint8_t> scratch(Image());
        device.GetAppSpaceData(0, scratch.data(), static_cast<uint32_t>(scratch.size()));
        StoreBytes(0, scratch.data(), scratch.size());
        KeepDeviceBlock();
        return true;
    }
    catch (const std::exception& error)
    {
        ++m_readFailures;
        LogError("Error reading AppSpace: ", error.what());
        return false;
    }
}

// Reads only the part of the region inside the image. A region wholly outside returns false
// without asking the device or counting a failure. The kept device block is not renewed here.
bool PalAppSpace::RefreshRegion(DeviceAppSpace& device, uint32_t offset, uint32_t length)
{
    TRACE(TraceAppSpace, "Refreshing AppSpace region offset: " << offset << ", " << length << " bytes");
    const auto region = Clip(offset, length);
    if (region.empty())
        return false;
    try
    {
        std::vector<uint8_t> scratch(region.begin(), region.end());
        device.GetAppSpaceData(offset, scratch.data(), static_cast<uint32_t>(scratch.size()));
        StoreBytes(offset, scratch.data(), scratch.size());
        return true;
    }
    catch (const std::exception& error)
    {
        ++m_readFailures;
        LogError("Error reading AppSpace region: ", error.what());
        return false;
    }
}

// Makes one pass over the queued ranges and then the App Storage block. False means that a write
// tried in this pass failed; writes merely put off until their next attempt do not count.
bool PalAppSpace::WritePending(DeviceAppSpace& device)
{
    const auto now = m_clock();
    bool allWritten = true;
    PendingRanges waiting;
    for (const PendingRange& range : TakePendingRanges())
    {
        // Taken from the image at sending time, so a range that waited through several passes
        // carries the newest bytes.
        const auto bytes = Clip(range.offset, range.length);
        if (bytes.empty())
            continue;
        if (!m_retries.Due(range, now))
        {
            waiting.insert(range);
            continue;
        }
        // Caught for each range on its own, so one refusal does not keep the others from being
        // tried.
        try
        {
            device.SetAppSpaceData(static_cast<uint32_t>(range.offset), range.command, bytes.data(),
                                   static_cast<uint32_t>(bytes.size()));
            // The |= calls Succeeded even when m_recovered is already true; a short-circuiting ||
            // would leave the range's retry record untouched.
            m_recovered |= m_retries.Succeeded(range);
        }
        catch (const std::exception& error)
        {
            allWritten = false;
            const auto failure = m_retries.Failed(range, now);
            if (failure.givenUp)
            {
                LogError("Error setting AppSpace data: ", error.what(), " - given up on ", range.length,
                         " bytes at offset ", range.offset, " after ", failure.attempts, " attempts");
                // A range given up is not queued again. The image keeps the refused bytes, and the
                // caller learns of the range through TakeGivenUpRanges.
                m_givenUp.push_back(range);
                continue;
            }
            if (failure.logLine)
                LogError("Error setting AppSpace data: ", error.what());
            waiting.insert(range);
        }
    }

    // The block is the server's own copy of the settings: given up, it is
    // sent again with its next change.
    const PendingRange block{m_appOfs, m_appStorageSize, 0xFFFFFFFFu};
    // The dirty flag is tested before m_blockWaiting so that it is cleared in either case. The
    // other way round, a waiting block would leave it set and be sent a second time.
    if (m_appStorageSize != 0 && (m_appStorage.TestAndClearDirty() || m_blockWaiting))
    {
        m_blockWaiting = false;
        if (!m_retries.Due(block, now))
            m_blockWaiting = true;
        else
        {
            const auto bytes = m_appStorage.Block();
            // Writes to the block do not renew its checksum, so it is computed here in the image
            // itself, before the journal and the device get their copies.
            fixAppStorageChecksum(bytes);
            TRACE(TraceAppSpace, "Updating App Storage area in App Space");
            // The block goes in several requests: a copy on disk completes
            // it at the next mount when the server ends between them.
            const bool journaled = m_journal.Write(bytes.first(m_appStorageSize));
            try
            {
                device.SetAppSpaceData(m_appOfs, 0, bytes.data(), m_appStorageSize);
                // The copy on disk goes only once the device has taken the whole block. After a
                // refusal it stays, as the device may hold part of the new block.
                if (journaled)
                    m_journal.Remove();
                m_recovered |= m_retries.Succeeded(block);
                // The image holds the bytes just sent, so they become the block to fall back on if
                // a later one is refused for good.
                KeepDeviceBlock();
            }
            catch (const std::exception& error)
            {
                allWritten = false;
                const auto failure = m_retries.Failed(block, now);
                if (failure.givenUp)
                {
                    LogError("Error setting App Storage data: ", error.what(), " - given up after ", failure.attempts,
                             " attempts; the names it held go back to the device's");
                    RevertBlock(device);
                }
                else
                {
                    if (failure.logLine)
                        LogError("Error setting App Storage data: ", error.what());
                    // The dirty flag was cleared above, so this is what brings the block back in a
                    // later pass.
                    m_blockWaiting = true;
                }
            }
        }
    }

    // Refused writes wait for their next attempt: the image stays marked so
    // that a later pass tries them.
    if (!waiting.empty() || m_blockWaiting)
    {
        for (const PendingRange& range : waiting)
            AddPending(range);
        MarkChanged();
    }
    return allWritten;
}

// Hands over the ranges given up since the last call and forgets them, so each is reported once.
std::vector<PendingRange> PalAppSpace::TakeGivenUpRanges()
{
    std::vector<PendingRange> taken;
    taken.swap(m_givenUp);
    return taken;
}

bool PalAppSpace::TakeRecovered()
{
    return std::exchange(m_recovered, false);
}

bool PalAppSpace::TakeBlockGivenUp()
{
    return std::exchange(m_blockGivenUp, false);
}

// Validates a copy, so nothing the validation may do to the bytes reaches the image. When it
// fails, the block kept earlier stays in place.
bool PalAppSpace::KeepDeviceBlock()
{
    const auto bytes = Clip(m_appOfs, m_appStorageSize);
    std::vector<uint8_t> block(bytes.begin(), bytes.end());
    // Only a whole block stands for the device's settings.
    if (!validateAppStorage(block, identityMonitorConverter()))
        return false;
    m_deviceBlock = std::move(block);
    return true;
}

// Called when the block's retries are used up. The flag for TakeBlockGivenUp is set first, so the
// caller hears of it even when no names can be restored.
void PalAppSpace::RevertBlock(DeviceAppSpace& device)
{
    m_blockGivenUp = true;
    // What the device holds now, when that is a whole block (all of the
    // refused block's chunks, or none, reached it); else the block it last
    // held whole.
    std::vector<uint8_t> held(m_appStorageSize, 0);
    bool whole = false;
    try
    {
        device.GetAppSpaceData(m_appOfs, held.data(), m_appStorageSize);
        // A copy is validated, so `held` stays exactly as the device returned it.
        std::vector<uint8_t> checked(held);
        whole = validateAppStorage(checked, identityMonitorConverter());
    }
    catch (const std::exception& error)
    {
        LogError("Error reading AppSpace region: ", error.what());
    }
    if (!whole)
        held = m_deviceBlock;
    // m_deviceBlock is empty until a whole block has been kept once. The names then stay as the
    // server has them, and a journal copy already written stays too.
    if (held.size() < kAppStorageBlockSize)
        return;

    // The names kept in the block go back to the device's: clients hear
    // them as the device holds them. The other settings stay as the server
    // has them and go to the device with the block's next change.
    using namespace AppStorageLayout;
    // Each region is a run of nickname slots taken whole. Mix names are kept per pair, hence half
    // as many slots as mixes.
    constexpr std::pair<uint32_t, uint32_t> kNameRegions[] = {
        {kInputNicknames, kInputNicknameSlots * kNicknameSlotSize},
        {kOutputNicknames, kOutputNicknameSlots * kNicknameSlotSize},
        {kMixPairNames, (kMixes / 2) * kNicknameSlotSize},
    };
    // StoreBytes queues nothing and marks nothing dirty, so putting the names back does not by
    // itself start another write to the device.
    for (const auto& [offset, length] : kNameRegions)
        StoreBytes(m_appOfs + offset, held.data() + offset, length);

    // The device's block cut short is completed at the next mount with the
    // block as the server now holds it.
    if (whole)
        m_journal.Remove();
    else
    {
        const auto block = m_appStorage.Block();
        // The names just put back changed the block, so its checksum has to be renewed before the
        // journal takes the copy.
        fixAppStorageChecksum(block);
        m_journal.Write(block.first(m_appStorageSize));
    }
}
