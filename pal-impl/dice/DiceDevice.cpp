/*
 * Carries a device's commands to its root driver and turns notification bits into delegate calls.
 * handleNotification queries the clock values that the mask points to and collects the bits;
 * dispatchChanges later compares the clock with the one last dispatched and tells the delegate
 * what differs. Both hold m_mutex, while host threads read the lock and source from atomics.
 */
#include "pal-impl/dice/DiceDevice.h"

#include "pal-impl/common/CommandCategory.h"
#include "pal-impl/common/Trace.h"
#include "pal-impl/dice/DiceRootDriver.h"

namespace Pal {

namespace {

constexpr uint16_t kRoot = toU16(CommandCategory::Root);
constexpr uint16_t kClock = toU16(CommandCategory::DD2Clock);

} // namespace

DiceDevice::DiceDevice(std::shared_ptr<DiceRootDriver> root, uint64_t handle)
    : m_root(std::move(root))
    , m_handle(handle)
{
}

DiceDevice::~DiceDevice() = default;

int DiceDevice::sendCommand(uint16_t category, uint16_t command, const void* data, size_t size, void* response,
                            size_t* responseSize)
{
    m_root->sendCommand(m_handle, category, command, data, size, response, responseSize);
    return 0;
}

uint32_t DiceDevice::maxTransferSize()
{
    return 1024;
}

int DiceDevice::rootCommand(uint16_t command, uint32_t value, void* response, size_t* responseSize)
{
    uint8_t request[4];
    Bytes::putU32(request, value);
    // Handle 0 is sent here instead of m_handle, because these operations address the root driver
    // and not this one device.
    return m_root->sendCommand(0, kRoot, command, request, sizeof request, response, responseSize);
}

bool DiceDevice::supportsSampleRate(uint32_t rate)
{
    // Zeroed first, so an answer that is not filled in reads as "not supported".
    uint8_t answer[4] = {};
    size_t answerSize = sizeof answer;
    rootCommand(Dice::SampleRateSupported, rate, answer, &answerSize);
    return Bytes::getU32(answer) != 0;
}

int DiceDevice::setSampleRate(uint32_t rate)
{
    PAL_TRACE_FLOW(Trace::Level::Information, "Set sample rate " << rate);
    const int status = rootCommand(Dice::SetSampleRate, rate, nullptr, nullptr);
    // A rate is noted at the root driver only after the command succeeded; after a failure the
    // caller just gets the status.
    if (status == 0)
        m_root->noteSampleRateSet(rate);
    return status;
}

int DiceDevice::setClockSource(uint32_t source)
{
    PAL_TRACE_FLOW(Trace::Level::Information, "Set clock source " << source);
    return rootCommand(Dice::SetClockSource, source, nullptr, nullptr);
}

void DiceDevice::setBufferSize(uint32_t size)
{
    PAL_TRACE_FLOW(Trace::Level::Information, "Set buffer size " << size);
    rootCommand(Dice::SetBufferSize, size, nullptr, nullptr);
}

uint32_t DiceDevice::sampleRate()
{
    return m_root->sampleRate();
}
uint32_t DiceDevice::bufferSize()
{
    return m_root->bufferSize();
}
uint32_t DiceDevice::minBufferSize()
{
    return m_root->minBufferSize();
}
uint32_t DiceDevice::maxBufferSize()
{
    return m_root->maxBufferSize();
}
uint32_t DiceDevice::clockSource()
{
    // Needs no m_mutex, so a host thread does not wait for a running query or delegate call. The
    // value can be ahead of the last dispatched change.
    return m_publishedSource.load();
}
bool DiceDevice::isClockLocked()
{
    return m_publishedLocked.load();
}

void DiceDevice::init()
{
    DeviceBase::init();
    // This mask contains 0x4 and 0x8, so every clock value is fetched before the first dispatch.
    handleNotification(kInitialPendingMask);
    dispatchChanges();
}

void DiceDevice::handleNotification(uint32_t mask)
{
    std::lock_guard lock(m_mutex);
    PAL_TRACE_FLOW(Trace::Level::Verbose, "Device notification 0x" << std::hex << mask);
    if ((mask & 0x8) != 0)
    {
        uint8_t answer[4] = {};
        size_t answerSize = sizeof answer;
        sendCommand(kClock, Dice::ClockLock, nullptr, 0, answer, &answerSize);
        m_clock.locked = (Bytes::getU32(answer) & 1) != 0;
        m_publishedLocked = m_clock.locked;
    }
    // Bit 0x8 leads to both queries, bit 0x4 to this one alone.
    if ((mask & 0xC) != 0)
    {
        uint8_t answer[8] = {};
        size_t answerSize = sizeof answer;
        sendCommand(kClock, Dice::ClockState, nullptr, 0, answer, &answerSize);
        m_clock.clockWord = Bytes::getU32(answer);
        m_clock.source = Bytes::getU16(answer + 4);
        m_clock.secondValue = Bytes::getU16(answer + 6);
        m_publishedSource = m_clock.source;

        uint8_t third[4] = {};
        // The size is passed by pointer and held 8 for the previous answer; this buffer has room
        // for 4 bytes.
        answerSize = sizeof third;
        sendCommand(kClock, Dice::ClockThirdValue, nullptr, 0, third, &answerSize);
        m_clock.thirdValue = Bytes::getU32(third);
    }
    // Bits add up until the next dispatch, so one dispatch can serve several notifications.
    m_pendingMask |= mask;
}

bool DiceDevice::dispatchChanges()
{
    std::lock_guard lock(m_mutex);
    const bool lockChanged = m_clock.locked != m_previousClock.locked;
    const bool sourceChanged = m_clock.source != m_previousClock.source;
    // True as soon as a bit from 21 up is set. With 0x200008 pending, the delegate receives
    // 0x200000; the initial mask 0x1FFFFF alone gives false.
    const bool userBits = m_pendingMask > kInitialPendingMask;
    if (auto* target = deviceDelegate())
    {
        if (lockChanged)
            target->clockLockChanged();
        if (sourceChanged)
            target->clockSourceChanged();
    }
    if (userBits)
    {
        if (auto* target = deviceDelegate())
            target->userDcpReceived(m_pendingMask & 0xFFE00000u);
    }
    // Done without a delegate too: the changes then count as dispatched and are not reported
    // later.
    m_previousClock = m_clock;
    m_pendingMask = 0;
    return lockChanged || sourceChanged || userBits;
}

} // namespace Pal
