#include "driver/asio/PeriodProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace asio {

using namespace kernel;

namespace {

constexpr int16_t kDefaultSegmentFrames = 8;

int32_t saturate(int64_t value)
{
    return int32_t(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Reads and writes one sample at a byte address of the mapped frame memory.
int32_t loadSample(uintptr_t address)
{
    int32_t sample;
    std::memcpy(&sample, reinterpret_cast<const void*>(address), sizeof sample);
    return sample;
}

void storeSample(uintptr_t address, int32_t sample)
{
    std::memcpy(reinterpret_cast<void*>(address), &sample, sizeof sample);
}

} // namespace

PeriodProcessor::PeriodProcessor(std::string_view periodMutexName, Switcher& switcher)
    : m_switcher(switcher)
    , m_periodMutex(periodMutexName)
{
    for (size_t i = 0; i < kCaptureSegments; ++i)
        m_freeList[i] = int8_t(i);
    m_freeCount = kCaptureSegments;
}

bool PeriodProcessor::makeBuffers(size_t inputs, size_t outputs, int32_t bufferSize)
{
    freeBuffers();
    try
    {
        const auto makeMap = [&](std::vector<AsioBufferInfo>& map, size_t count, bool input) {
            map.reserve(count);
            for (size_t channel = 0; channel < count; ++channel)
            {
                AsioBufferInfo entry;
                entry.isInput = input ? kAsioTrue : kAsioFalse;
                entry.channelNum = int32_t(channel);
                for (auto& buffer : entry.buffers)
                {
                    m_bufferStorage.push_back(std::make_unique<int32_t[]>(size_t(bufferSize)));
                    buffer = m_bufferStorage.back().get();
                }
                map.push_back(entry);
            }
        };
        makeMap(m_inputMap, inputs, true);
        makeMap(m_outputMap, outputs, false);
        // Each half's buffers by channel, for the frame loop.
        for (int half = 0; half < 2; ++half)
        {
            for (const auto& entry : m_inputMap)
                m_inputHalves[half].push_back(static_cast<int32_t*>(entry.buffers[half]));
            for (const auto& entry : m_outputMap)
                m_outputHalves[half].push_back(static_cast<int32_t*>(entry.buffers[half]));
        }
    }
    catch (const std::bad_alloc&)
    {
        freeBuffers();
        return false;
    }
    m_bufferSize = bufferSize;
    return true;
}

void PeriodProcessor::freeBuffers()
{
    m_inputMap.clear();
    m_outputMap.clear();
    for (int half = 0; half < 2; ++half)
    {
        m_inputHalves[half].clear();
        m_outputHalves[half].clear();
    }
    m_bufferStorage.clear();
    m_bufferSize = 0;
}

void PeriodProcessor::setDeviceChannels(uint32_t inputs, uint32_t outputs)
{
    m_deviceInputs = inputs;
    m_deviceOutputs = outputs;
}

void PeriodProcessor::setTiming(uint32_t rate, uint32_t outputLatencyFrames)
{
    if (rate == 0)
        return; // nothing to compute before the device told its rate
    const int64_t nsPerSample = int64_t(std::floor((1.0 / rate) / 1e-9));
    const int64_t usPerSample = int64_t(std::floor((1.0 / rate) / 1e-6));
    // Each value stands alone (the period length for the switches' times,
    // the latency for lateness): the switch thread takes each as it is.
    m_periodLengthNs.store(int32_t(std::min<int64_t>(nsPerSample * m_bufferSize, std::numeric_limits<int32_t>::max())),
                           std::memory_order_relaxed);
    m_outputLatencyUs.store(
        int32_t(std::min<int64_t>(usPerSample * int64_t(outputLatencyFrames), std::numeric_limits<int32_t>::max())),
        std::memory_order_relaxed);
}

void PeriodProcessor::rewind(uint64_t startNs)
{
    m_startNs = startNs;
    m_framesLeft = int16_t(m_bufferSize);
    m_samplePosition = 0;
    m_halfIndex = 1;
}

void PeriodProcessor::resetCaptureQueue()
{
    while (m_queueCount != 0)
    {
        m_freeList[m_freeCount++] = m_queue[m_queueHead];
        m_queueHead = (m_queueHead + 1) % kCaptureSegments;
        --m_queueCount;
    }
    m_queueHead = m_queueTail = 0;
    queueSegment(kDefaultSegmentFrames, 0, 0);
}

int PeriodProcessor::takeFreeSegment()
{
    if (m_freeCount == 0)
        return -1;
    return m_freeList[--m_freeCount];
}

void PeriodProcessor::queueSegment(int16_t frames, int16_t stride, uint64_t offset)
{
    const int index = takeFreeSegment();
    if (index < 0)
    {
        ++m_droppedSegments;
        return;
    }
    m_segments[size_t(index)] = {frames, stride, offset};
    m_queue[m_queueTail] = int8_t(index);
    m_queueTail = (m_queueTail + 1) % kCaptureSegments;
    ++m_queueCount;
}

void PeriodProcessor::processPeriod(const AsioDriverEvent& event)
{
    // A period of an earlier run that the kernel driver still had queued:
    // its frames and its time are not this run's.
    if (event.timeStamp < m_startNs)
    {
        ++m_stalePeriods;
        return;
    }
    const int32_t frames1 = std::max<int16_t>(event.frames1, 0);
    const int32_t frames2 = std::max<int16_t>(event.frames2, 0);
    // An empty first segment: every frame comes from the second.
    uint64_t playOffset = frames1 > 0 ? event.offset1 : event.offset2;
    uintptr_t play = uintptr_t(event.playbackBase + playOffset);

    uint64_t captureOffset = event.captureOffset;
    uintptr_t capture = uintptr_t(event.captureBase + captureOffset);
    const bool linear = event.captureFrames == 0;
    if (!linear)
    {
        queueSegment(event.captureFrames, event.captureStride, event.captureOffset);
        if (m_queueCount != 0)
            capture = uintptr_t(event.captureBase + m_segments[size_t(m_queue[m_queueHead])].offset);
    }
    m_lastPeriodTime.exchange(event.timeStamp);
    // Memory the kernel driver did not map cannot be touched.
    if (event.playbackBase == 0 || event.captureBase == 0)
        return;

    // Channels the device no longer has (its rate changed while streaming)
    // are left out until the host rebuilds its buffers.
    size_t outputs = std::min<size_t>(m_outputMap.size(), m_deviceOutputs.load(std::memory_order_relaxed));
    size_t inputs = std::min<size_t>(m_inputMap.size(), m_deviceInputs.load(std::memory_order_relaxed));
    // A frame is stride bytes: a channel whose sample lies beyond it would
    // be written into the next frame, or past the end of the mapped area.
    // Such channels are left out of this event.
    const auto fitting = [](int32_t frames, int16_t stride, size_t channels) {
        return frames > 0 && stride != 0 ? std::min<size_t>(channels, size_t(std::abs(int32_t(stride))) / 4) : channels;
    };
    const size_t mapped = outputs + inputs;
    outputs = fitting(frames2, event.stride2, fitting(frames1, event.stride1, outputs));
    inputs = fitting(linear ? 1 : event.captureFrames, event.captureStride, inputs);
    if (outputs + inputs != mapped)
        ++m_unfittingEvents;

    int64_t t = 0;
    const int32_t periodLengthNs = m_periodLengthNs.load(std::memory_order_relaxed);
    bool periodLocked = lockPeriodMutex();
    const int32_t total = frames1 + frames2;
    for (int32_t i = 0; i < total && m_running.load(std::memory_order_relaxed); ++i)
    {
        const int32_t pos = m_bufferSize - m_framesLeft;
        const int half = m_halfIndex;
        // Channel n's sample lies at byte 4n of a frame; the maps are in
        // channel order.
        int32_t* const* hostOutputs = m_outputHalves[half].data();
        for (size_t n = 0; n < outputs; ++n)
        {
            const uintptr_t at = play + 4 * n;
            storeSample(at, saturate(int64_t(loadSample(at)) + hostOutputs[n][pos]));
        }
        // The next playback frame: segment 1 for the first frames1 frames,
        // then segment 2 from offset2.
        if (i + 1 < frames1)
            playOffset += uint64_t(int64_t(event.stride1));
        else if (i + 1 == frames1)
            playOffset = event.offset2;
        else
            playOffset += uint64_t(int64_t(event.stride2));
        play = uintptr_t(event.playbackBase + playOffset);

        int32_t* const* hostInputs = m_inputHalves[half].data();
        for (size_t n = 0; n < inputs; ++n)
            hostInputs[n][pos] = loadSample(capture + 4 * n);
        if (linear)
        {
            captureOffset += uint64_t(int64_t(event.captureStride));
            capture = uintptr_t(event.captureBase + captureOffset);
        }
        else if (m_queueCount == 0)
        {
            ++m_emptyCaptureQueue;
            queueSegment(kDefaultSegmentFrames, 0, 0);
        }
        else
        {
            CaptureSegment& head = m_segments[size_t(m_queue[m_queueHead])];
            if (head.frames <= 1)
            {
                m_freeList[m_freeCount++] = m_queue[m_queueHead];
                m_queueHead = (m_queueHead + 1) % kCaptureSegments;
                --m_queueCount;
                if (m_queueCount != 0)
                    capture = uintptr_t(event.captureBase + m_segments[size_t(m_queue[m_queueHead])].offset);
            }
            else
            {
                head.offset += uint64_t(int64_t(head.stride));
                head.frames = int16_t(head.frames - 1);
                capture = uintptr_t(event.captureBase + head.offset);
            }
        }

        if (--m_framesLeft == 0)
        {
            if (periodLocked)
                m_periodMutex.unlock();
            m_switcher.switchBuffers(half, t);
            m_halfIndex = int16_t(1 - m_halfIndex);
            m_samplePosition.fetch_add(uint64_t(m_bufferSize));
            t += periodLengthNs;
            m_framesLeft = int16_t(m_bufferSize);
            // A host that stopped the stream inside the switch may have
            // disposed of the buffers too: nothing of them is touched again.
            if (m_running.load(std::memory_order_relaxed) == 0)
                return;
            periodLocked = lockPeriodMutex();
        }
    }
    if (periodLocked)
        m_periodMutex.unlock();
}

bool PeriodProcessor::lockPeriodMutex()
{
    switch (m_periodMutex.lock())
    {
    case platform::SharedMutex::Locked::Yes:
        return true;
    case platform::SharedMutex::Locked::OwnerDied:
        // A driver ended inside its period; its frames may be half mixed,
        // the next ones are whole again.
        if (m_periodOwnerDied++ == 0)
            m_switcher.note("the period mutex came from a driver that ended holding it\n");
        return true;
    case platform::SharedMutex::Locked::Failed:
        break;
    }
    // Silence would be worse than a period mixed without the others'
    // exclusion: go on without it.
    if (m_periodLockFailures++ == 0)
        m_switcher.note("the period mutex cannot be taken; periods go on without it\n");
    return false;
}

PeriodProcessor::Figures PeriodProcessor::figures() const
{
    return {m_emptyCaptureQueue.load(),  m_droppedSegments.load(), m_unfittingEvents.load(),
            m_periodLockFailures.load(), m_periodOwnerDied.load(), m_stalePeriods.load()};
}

} // namespace asio
