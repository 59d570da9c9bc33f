// bench_asio: the ASIO driver against the in-process emulator.
//
// 1. Switch-to-switch jitter: periods in real time at 64 frames, 48 and 192
//    kHz, with and without real-time scheduling of the switch thread (and
//    256 frames at 48 kHz); the deviation of each gap between two buffer
//    switches from the nominal period (p50, p99, max, in microseconds).
// 2. Period processing cost per frame (8 inputs, 8 outputs) at 64 and 256
//    frames, against a floor measured in the same run: the same strided
//    frames with the same saturating addition and copy, on plain arrays.
// 3. The machine-wide period mutex taken and released: the shared-memory
//    mutex against the lock file.
//
//   bench_asio [switches-per-case]

#include "driver/asio/AsioDice.h"
#include "driver/asio/PeriodProcessor.h"
#include "emulator/Emulator.h"
#include "platform/NamedMutex.h"
#include "platform/RealTime.h"
#include "platform/SharedMutex.h"
#include "platform/SystemRoot.h"
#include "platform/ThreadName.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <sys/prctl.h>

namespace {

using namespace asio;
using Clock = std::chrono::steady_clock;

// The host's record of switch times, written from the switch thread, and
// of the periods' own time stamps (when the emulator's clock fired them).
std::vector<int64_t> g_stamps;
std::vector<int64_t> g_periodStamps;
std::atomic<size_t> g_count{0};

void noteSwitch(const AsioTime* time)
{
    const size_t at = g_count.load(std::memory_order_relaxed);
    if (at < g_stamps.size())
    {
        g_stamps[at] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        if (time != nullptr)
            g_periodStamps[at] = int64_t((uint64_t(time->timeInfo.systemTime.hi) << 32) | time->timeInfo.systemTime.lo);
    }
    g_count.store(at + 1, std::memory_order_release);
}

void bufferSwitch(int32_t, AsioBool)
{
    noteSwitch(nullptr);
}

AsioTime* bufferSwitchTimeInfo(AsioTime* time, int32_t, AsioBool)
{
    noteSwitch(time);
    return nullptr;
}

struct Spread
{
    double p50, p99, max;
};

Spread spread(const std::vector<double>& values);

int32_t asioMessage(int32_t selector, int32_t, void*, double*)
{
    return selector == kAsioSupportsTimeInfo ? 1 : 0;
}

AsioCallbacks g_callbacks{bufferSwitch, nullptr, asioMessage, bufferSwitchTimeInfo};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

struct Buffers
{
    std::vector<AsioBufferInfo> infos;
    explicit Buffers(int32_t inputs, int32_t outputs)
    {
        for (int32_t n = 0; n < inputs; ++n)
            infos.push_back({kAsioTrue, n, {nullptr, nullptr}});
        for (int32_t n = 0; n < outputs; ++n)
            infos.push_back({kAsioFalse, n, {nullptr, nullptr}});
    }
};

void jitter(emulator::Emulator& emulator, int32_t frames, uint32_t rate, bool realTime, size_t switches)
{
    ::setenv("KESTROVAN_ASIO_REALTIME", realTime ? "1" : "0", 1);
    emulator.control({"stream", "period", std::to_string(frames)});
    auto* driver = new AsioDice(nullptr);
    Buffers buffers(8, 8);
    if (driver->init(nullptr) != kAsioTrue || driver->setSampleRate(rate) != ASE_OK ||
        driver->createBuffers(buffers.infos.data(), int32_t(buffers.infos.size()), frames, &g_callbacks) != ASE_OK)
    {
        std::printf("jitter %d frames %u Hz: driver not ready\n", frames, rate);
        driver->Release();
        return;
    }
    g_stamps.assign(switches + 1, 0);
    g_periodStamps.assign(switches + 1, 0);
    g_count = 0;
    driver->start();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (g_count.load(std::memory_order_acquire) < switches + 1 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a benchmark's own pacing, not a test
    driver->stop();
    driver->disposeBuffers();
    driver->Release();
    const size_t got = std::min(g_count.load(), switches + 1);
    const double nominalUs = double(frames) * 1e6 / rate;
    // The switches' gaps; the emulator clock's own gaps (the periods' time
    // stamps); and how long after its period each switch reached the host.
    std::vector<double> deviations, clockDeviations, delays;
    for (size_t i = 1; i < got; ++i)
    {
        deviations.push_back(std::abs(double(g_stamps[i] - g_stamps[i - 1]) / 1000.0 - nominalUs));
        clockDeviations.push_back(std::abs(double(g_periodStamps[i] - g_periodStamps[i - 1]) / 1000.0 - nominalUs));
        delays.push_back(double(g_stamps[i] - g_periodStamps[i]) / 1000.0);
    }
    const Spread host = spread(deviations), clock = spread(clockDeviations), delay = spread(delays);
    std::printf("jitter %4d frames %6u Hz real-time %-3s: period %7.1f us, %zu gaps; switch gap deviation p50 %6.1f "
                "p99 %7.1f max %7.1f us | emulator clock p50 %5.1f p99 %6.1f max %7.1f us | period to switch p50 "
                "%5.1f p99 %6.1f max %7.1f us\n",
                frames, rate, realTime ? "on" : "off", nominalUs, deviations.size(), host.p50, host.p99, host.max,
                clock.p50, clock.p99, clock.max, delay.p50, delay.p99, delay.max);
}

// The machine's own floor for the figures above: a thread of the same
// scheduling that only sleeps to absolute deadlines one period apart; its
// wake-up gaps' deviation from the period.
void clockFloor(int32_t frames, uint32_t rate, bool realTime, size_t periods)
{
    std::vector<double> deviations;
    std::thread sleeper([&] {
        platform::setCurrentThreadName("bench-floor");
        platform::RealTimeScheduling scheduling;
        if (realTime)
            scheduling.join(true);
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        const auto period = std::chrono::nanoseconds(int64_t(frames) * 1000000000 / rate);
        auto due = Clock::now() + period;
        auto previous = Clock::time_point{};
        for (size_t i = 0; i <= periods; ++i, due += period)
        {
            std::this_thread::sleep_until(due);
            const auto now = Clock::now();
            if (i != 0)
                deviations.push_back(std::abs(
                    double(std::chrono::duration_cast<std::chrono::nanoseconds>(now - previous - period).count()) /
                    1000.0));
            previous = now;
        }
        scheduling.revert();
    });
    sleeper.join();
    const Spread floor = spread(deviations);
    std::printf("floor  %4d frames %6u Hz real-time %-3s: a bare thread sleeping to absolute deadlines, gap deviation "
                "p50 %6.1f p99 %7.1f max %7.1f us\n",
                frames, rate, realTime ? "on" : "off", floor.p50, floor.p99, floor.max);
}

Spread spread(const std::vector<double>& values)
{
    return {percentile(values, 0.5), percentile(values, 0.99),
            values.empty() ? 0.0 : *std::max_element(values.begin(), values.end())};
}

// The floor of period processing: the same strided frames, the same
// saturating addition into playback and the same copy out of capture, on
// plain arrays without any of the driver's machinery.
int32_t saturatedSum(int32_t frame, int32_t host)
{
    return int32_t(std::clamp<int64_t>(int64_t(frame) + host, INT32_MIN, INT32_MAX));
}

void floorPeriod(uint8_t* playback, const uint8_t* capture, int32_t frames, int32_t stride, int32_t* const* outputs,
                 int32_t* const* inputs, int channels, int32_t position)
{
    for (int32_t f = 0; f < frames; ++f)
    {
        uint8_t* play = playback + size_t(f) * size_t(stride);
        const uint8_t* take = capture + size_t(f) * size_t(stride);
        for (int c = 0; c < channels; ++c)
        {
            int32_t sample;
            std::memcpy(&sample, play + 4 * c, 4);
            sample = saturatedSum(sample, outputs[c][position + f]);
            std::memcpy(play + 4 * c, &sample, 4);
        }
        for (int c = 0; c < channels; ++c)
            std::memcpy(&inputs[c][position + f], take + 4 * c, 4);
    }
}

// A driver object's part at each switch, doing nothing: the processing is
// measured alone.
class IdleSwitcher final : public PeriodProcessor::Switcher
{
public:
    void switchBuffers(int32_t, int64_t) override {}
    void note(const char*) override {}
};

void processingCost(int32_t frames)
{
    constexpr int kChannels = 8;
    const int rounds = 2000000 / frames;
    IdleSwitcher switcher;
    PeriodProcessor processor("bench-processing", switcher);
    if (!processor.makeBuffers(kChannels, kChannels, frames))
        return;
    processor.setDeviceChannels(kChannels, kChannels);
    processor.setTiming(48000, uint32_t(frames));
    processor.rewind(0); // the events below carry no time stamp
    processor.resetCaptureQueue();
    processor.setRunning(true);
    const int32_t stride = 4 * kChannels;
    std::vector<int32_t> playback(size_t(frames) * kChannels), capture(size_t(frames) * kChannels, 7);
    kernel::AsioDriverEvent event{};
    event.type = kernel::Period;
    event.frames1 = int16_t(frames);
    event.stride1 = int16_t(stride);
    event.captureStride = int16_t(stride);
    event.playbackBase = uint64_t(uintptr_t(playback.data()));
    event.captureBase = uint64_t(uintptr_t(capture.data()));
    // The floor, over the same number of bytes, laid out the same way.
    std::vector<std::vector<int32_t>> hostOut(kChannels, std::vector<int32_t>(size_t(frames) * 2, 1));
    std::vector<std::vector<int32_t>> hostIn(kChannels, std::vector<int32_t>(size_t(frames) * 2));
    std::vector<int32_t*> outs, ins;
    for (int c = 0; c < kChannels; ++c)
    {
        outs.push_back(hostOut[size_t(c)].data());
        ins.push_back(hostIn[size_t(c)].data());
    }
    // Blocks of the two in turn, so both see the same load of the machine;
    // the medians of the blocks and of their ratios.
    constexpr int kBlocks = 41;
    const int perBlock = std::max(1, rounds / kBlocks);
    std::vector<double> processed, floors, ratios;
    for (int block = 0; block < kBlocks; ++block)
    {
        const auto start = Clock::now();
        for (int round = 0; round < perBlock; ++round)
            processor.processPeriod(event);
        const auto middle = Clock::now();
        for (int round = 0; round < perBlock; ++round)
        {
            floorPeriod(reinterpret_cast<uint8_t*>(playback.data()), reinterpret_cast<const uint8_t*>(capture.data()),
                        frames, stride, outs.data(), ins.data(), kChannels, (round & 1) * frames);
            asm volatile("" : : "r"(playback.data()), "r"(ins.data()) : "memory");
        }
        const auto end = Clock::now();
        const double blockFrames = double(frames) * perBlock;
        processed.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(middle - start).count()) /
                            blockFrames);
        floors.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(end - middle).count()) /
                         blockFrames);
        ratios.push_back(processed.back() / std::max(floors.back(), 0.001));
    }
    std::printf("processing %3d frames %d in / %d out: %6.2f ns per frame (period mutex included); floor (same "
                "strided frames, same conversion) %6.2f ns per frame; ratio median %.2f, p90 %.2f (%d blocks)\n",
                frames, kChannels, kChannels, percentile(processed, 0.5), percentile(floors, 0.5),
                percentile(ratios, 0.5), percentile(ratios, 0.9), kBlocks);
}

// What the machine-wide period mutex costs per period: the shared-memory
// mutex the driver takes against the lock file it used to take.
void periodLockCost()
{
    constexpr int kRounds = 200000;
    platform::SharedMutex shared("bench-period");
    platform::NamedMutex file("bench-period", platform::NamedMutex::NotOwned{});
    const auto sharedStart = Clock::now();
    for (int i = 0; i < kRounds; ++i)
    {
        shared.lock();
        shared.unlock();
    }
    const double sharedNs =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sharedStart).count());
    const auto fileStart = Clock::now();
    for (int i = 0; i < kRounds; ++i)
    {
        file.lock();
        file.unlock();
    }
    const double fileNs =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - fileStart).count());
    std::printf("period mutex, taken and released uncontended: shared-memory mutex %.0f ns, lock file %.0f ns\n",
                sharedNs / kRounds, fileNs / kRounds);
}

} // namespace

int main(int argc, char** argv)
{
    const size_t switches = argc > 1 ? size_t(std::max(10, std::atoi(argv[1]))) : 4000;
    platform::setCurrentThreadName("bench-asio");
    char folder[] = "/tmp/bench-asio-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return 1;
    ::setenv(platform::kSystemRootVariable, folder, 1);
    {
        platform::RealTimeScheduling probe;
        std::printf("real-time scheduling %s here\n", probe.join(true) ? "is permitted" : "is not permitted");
        probe.revert();
    }
    {
        emulator::EmulatorOptions options;
        options.descriptionsFolder = std::filesystem::path(SONAVIR_SOURCE_DIR) / "resources" / "Devices";
        options.profilesFolder = std::filesystem::path(SONAVIR_SOURCE_DIR) / "emulator" / "profiles";
        emulator::Emulator emulator(options);
        emulator.start();
        emulator.plug("Quindel QB");
        emulator.control({"stream", "mode", "real"});
        for (uint32_t rate : {48000u, 192000u})
            for (bool realTime : {true, false})
            {
                clockFloor(64, rate, realTime, switches);
                jitter(emulator, 64, rate, realTime, switches);
            }
        jitter(emulator, 256, 48000, true, switches / 4);
        for (int32_t frames : {64, 256})
            processingCost(frames);
        periodLockCost();
    }
    std::filesystem::remove_all(folder);
    return 0;
}
