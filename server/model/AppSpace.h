#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "server/model/AppSpaceFields.h"
#include "server/model/AppStorageJournal.h"
#include "server/model/DirtyFlag.h"
#include "server/model/HardwareDevice.h"
#include "server/model/PendingRange.h"
#include "server/model/WriteRetries.h"
#include "server/model/XmlElement.h"

// A byte image of a device memory area. Features read and write fields in
// the image; every write that changes bytes is recorded as a pending range,
// and the update pass sends the pending ranges to the device in one flush.
// Its own flag is set while the image holds changes to send.
//
// All image accesses stay inside the image: a write or refresh is cut to the
// part that lies inside, and bytes that a read asks for beyond the end read
// as 0.
class AppSpace : public DirtyFlag
{
public:
    AppSpace() = default;
    AppSpace(const AppSpace&) = delete;
    AppSpace& operator=(const AppSpace&) = delete;

    // "appspace-size": the image becomes that many zero bytes.
    virtual void ReadDeviceXml(XmlNode* node);
    virtual void MarkChanged() {}
    // Reads the whole image from the device; answers whether it could.
    virtual bool RefreshAll(DeviceAppSpace& device) = 0;
    // Answers whether the bytes were read (a failure is logged).
    virtual bool RefreshRegion(DeviceAppSpace& device, uint32_t offset, uint32_t length) = 0;
    // Sends the pending ranges; answers whether everything reached the device.
    virtual bool WritePending(DeviceAppSpace& device) = 0;

    // Moves the pending set out, leaving it empty.
    PendingRanges TakePendingRanges();
    bool HasPendingRanges() const;

    size_t Size() const { return m_image.size(); }
    // For code that needs the raw image (tests, snapshots); field operations
    // are the normal way in.
    const std::vector<uint8_t>& Image() const { return m_image; }
    // Guards the pending set and the bytes the device thread copies into the
    // image; other threads that read the image take it.
    std::mutex& ImageMutex() const { return m_imageMutex; }

    // Field operations.
    std::vector<uint8_t> ReadFieldAsBytes(uint32_t offset, uint32_t count) const;
    uint32_t ReadFieldAsUint32(uint32_t offset, uint8_t bitOffset, uint8_t bitCount) const;
    uint32_t ReadFieldAsUint32(const AppSpaceField& field) const
    {
        return ReadFieldAsUint32(field.offset, field.bitOffset, field.bitCount);
    }
    std::string ReadFieldAsString(uint32_t offset, uint32_t count) const;
    bool WriteUint32ToField(uint32_t value, uint32_t offset, uint8_t bitOffset, uint8_t bitCount, uint32_t command);
    bool WriteUint32ToField(uint32_t value, const AppSpaceField& field)
    {
        return WriteUint32ToField(value, field.offset, field.bitOffset, field.bitCount, field.command);
    }
    bool WriteStringToField(const std::string& text, uint32_t offset, uint32_t length, uint32_t command);
    bool WriteBytesToField(const std::vector<uint8_t>& bytes, uint32_t offset, uint32_t command);
    // The core of every field write: records and copies the bytes when they
    // differ from the image's; answers whether they did.
    bool WriteIfChanged(const uint8_t* data, uint32_t offset, uint32_t length, uint32_t command);

protected:
    // The part of [offset, offset + length) inside the image.
    std::span<uint8_t> Clip(size_t offset, size_t length);
    std::span<const uint8_t> Clip(size_t offset, size_t length) const;
    // Copies device bytes into the image under the image mutex.
    void StoreBytes(size_t offset, const uint8_t* data, size_t length);
    // Records a range for the next flush (under the image mutex).
    void AddPending(const PendingRange& range);
    uint8_t* MutableData() { return m_image.data(); }

private:
    std::vector<uint8_t> m_image;
    // Leaf lock over the image's size and bytes and the pending set, so a
    // flush's taking of the pending ranges never sees half of a write. Every
    // model access also runs under the device-manager mutex.
    mutable std::mutex m_imageMutex;
    PendingRanges m_pending;
};

class PalAppSpace;

// Marks the App Storage block changed: set while the block holds changes
// that must be sent. Every write of the block goes through it; a write that
// changes bytes sets the flag and marks the image changed. App Storage
// writes are not pending ranges: the whole block is sent after the ranges.
class AppStorage : public DirtyFlag
{
public:
    explicit AppStorage(PalAppSpace& appSpace) : m_appSpace(appSpace) {}
    AppStorage(const AppStorage&) = delete;
    AppStorage& operator=(const AppStorage&) = delete;

    // The block (appstorage-size bytes, at least the 6532 of its layout), or
    // an empty span when the device has none.
    std::span<uint8_t> Block();
    std::span<const uint8_t> Block() const;
    bool Exists() const;

    // Sets the flag and marks the image, whether or not bytes changed.
    void MarkChanged();

    // Writes following the marking rule; each answers whether bytes changed.
    // Offsets are from the start of the block; out-of-block writes do nothing.
    bool WriteBytes(uint32_t offset, const void* data, uint32_t length);
    bool WriteU8(uint32_t offset, uint8_t value) { return WriteBytes(offset, &value, 1); }
    bool WriteI8(uint32_t offset, int8_t value) { return WriteBytes(offset, &value, 1); }
    bool WriteU16(uint32_t offset, uint16_t value);
    bool WriteU32(uint32_t offset, uint32_t value);
    bool WriteFloat(uint32_t offset, float value);
    // Sets or clears one bit of the little-endian word at offset.
    bool WriteBit(uint32_t wordOffset, uint32_t bit, bool set);
    // A text slot: the text cut to slotSize - 1 bytes, zero-filled.
    bool WriteString(uint32_t offset, const std::string& text, uint32_t slotSize);

    uint8_t ReadU8(uint32_t offset) const;
    int8_t ReadI8(uint32_t offset) const { return static_cast<int8_t>(ReadU8(offset)); }
    uint16_t ReadU16(uint32_t offset) const;
    uint32_t ReadU32(uint32_t offset) const;
    float ReadFloat(uint32_t offset) const;
    bool ReadBit(uint32_t wordOffset, uint32_t bit) const;
    // The slot's bytes up to the first zero.
    std::string ReadString(uint32_t offset, uint32_t slotSize) const;

private:
    PalAppSpace& m_appSpace;
};

// The application-space image of a device model: also knows where the App
// Storage block lies and which notification makes the device store its
// state in flash.
class PalAppSpace : public AppSpace
{
public:
    // `owner` is the device model element, marked when the image changes.
    explicit PalAppSpace(XmlElement* owner);

    // "appspace-size", then "app-ofs", "appstorage-size", "flash-command".
    // Throws when the image is empty or the App Storage block does not fit.
    void ReadDeviceXml(XmlNode* node) override;
    void MarkChanged() override;
    bool RefreshAll(DeviceAppSpace& device) override;
    bool RefreshRegion(DeviceAppSpace& device, uint32_t offset, uint32_t length) override;
    // The pending ranges in set order, then the App Storage block when it
    // changed. A range or block the device refused stays pending and marks
    // the image again, so that a later pass tries it again once its pause
    // is over; after a few attempts it is given up (WriteRetries).
    bool WritePending(DeviceAppSpace& device) override;

    // Refused writes still to be tried again.
    bool HasWritesWaiting() const { return m_retries.Waiting(); }
    // The field ranges given up since the last call: the image no longer
    // holds what the device holds there.
    std::vector<PendingRange> TakeGivenUpRanges();
    // Whether a write that had been refused went through since the last call.
    bool TakeRecovered();
    // Whether the App Storage block was given up since the last call; the
    // names kept in the image's block are then the device's again (read
    // back, or those of the last whole block it held when it holds none).
    bool TakeBlockGivenUp();
    // Reads of the image the device refused since the image was built.
    uint32_t ReadFailures() const { return m_readFailures; }
    // Tests: the clock of the retry pauses.
    void SetClock(WriteRetries::ClockSource clock) { m_clock = std::move(clock); }

    AppStorage& Storage() { return m_appStorage; }
    const AppStorage& Storage() const { return m_appStorage; }
    // The copy of the block kept on disk while it goes to the device.
    void SetJournal(AppStorageJournal journal) { m_journal = std::move(journal); }
    const AppStorageJournal& Journal() const { return m_journal; }

    uint32_t AppOfs() const { return m_appOfs; }
    uint32_t AppStorageSize() const { return m_appStorageSize; }
    uint32_t FlashCommand() const { return m_flashCommand; }
    XmlElement* Owner() const { return m_owner; }

private:
    friend class AppStorage;

    XmlElement* m_owner;
    AppStorage m_appStorage;
    uint32_t m_appOfs = 0;
    uint32_t m_appStorageSize = 0;
    uint32_t m_flashCommand = 0;

    WriteRetries m_retries;
    WriteRetries::ClockSource m_clock = [] { return WriteRetries::Clock::now(); };
    std::vector<PendingRange> m_givenUp;
    bool m_recovered = false;
    bool m_blockWaiting = false; // a refused App Storage block waits for its next attempt
    bool m_blockGivenUp = false;
    uint32_t m_readFailures = 0;
    AppStorageJournal m_journal;
    // The block as the device last took it (or as it was read whole).
    std::vector<uint8_t> m_deviceBlock;

    // The block given up: its names go back to the device's.
    void RevertBlock(DeviceAppSpace& device);
    // Keeps the image's block as the device's when it is a whole block.
    bool KeepDeviceBlock();
};
