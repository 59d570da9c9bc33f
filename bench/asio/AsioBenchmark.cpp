// bench_asio: the ASIO driver against the in-process emulator.
//
// 1. Switch-to-switch jitter: periods in real time at 64 and 256 frames, 48
//    and 192 kHz, with and without real-time scheduling of the switch
//    thread; the deviation of each gap between two buffer switches from the
//    nominal period (p50, p99, max, in microseconds).
// 2. Period processing cost per frame (8 inputs, 8 outputs), against a
//    memcpy of the same bytes measured in the same run.
//
//   bench_asio [switches-per-case]

#include "driver/asio/AsioDice.h"
#include "emulator/Emulator.h"
#include "platform/RealTime.h"
#include "platform/SystemRoot.h"
#include "platform/ThreadName.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using namespace asio;
using Clock = std::chrono::steady_clock;

// The host's record of switch times, written from the switch thread.
std::vector<int64_t> g_stamps;
std::atomic<size_t> g_count{0};

void noteSwitch()
{
    const size_t at = g_count.load(std::memory_order_relaxed);
    if (at < g_stamps.size())
        g_stamps[at] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    g_count.store(at + 1, std::memory_order_release);
}

void bufferSwitch(int32_t, AsioBool)
{
    noteSwitch();
}

AsioTime* bufferSwitchTimeInfo(AsioTime*, int32_t, AsioBool)
{
    noteSwitch();
    return nullptr;
}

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
    std::vector<double> deviations;
    for (size_t i = 1; i < got; ++i)
        deviations.push_back(std::abs(double(g_stamps[i] - g_stamps[i - 1]) / 1000.0 - nominalUs));
    std::printf("jitter %4d frames %6u Hz real-time %-3s: period %8.1f us, %zu gaps, deviation p50 %8.1f us, "
                "p99 %8.1f us, max %8.1f us\n",
                frames, rate, realTime ? "on" : "off", nominalUs, deviations.size(), percentile(deviations, 0.5),
                percentile(deviations, 0.99),
                deviations.empty() ? 0.0 : *std::max_element(deviations.begin(), deviations.end()));
}

void processingCost(emulator::Emulator& emulator)
{
    constexpr int32_t kFrames = 256;
    constexpr int kChannels = 8;
    constexpr int kRounds = 4000;
    emulator.control({"stream", "mode", "step"});
    auto* driver = new AsioDice(nullptr);
    Buffers buffers(kChannels, kChannels);
    if (driver->init(nullptr) != kAsioTrue ||
        driver->createBuffers(buffers.infos.data(), int32_t(buffers.infos.size()), kFrames, &g_callbacks) != ASE_OK)
    {
        std::printf("processing: driver not ready\n");
        driver->Release();
        return;
    }
    driver->prepareForTest(kFrames, 48000);
    std::vector<int32_t> playback(size_t(kFrames) * kChannels), capture(size_t(kFrames) * kChannels, 7);
    kernel::AsioDriverEvent event{};
    event.type = kernel::Period;
    event.frames1 = kFrames;
    event.stride1 = 4 * kChannels;
    event.captureStride = 4 * kChannels;
    event.playbackBase = uint64_t(uintptr_t(playback.data()));
    event.captureBase = uint64_t(uintptr_t(capture.data()));
    g_stamps.assign(size_t(kRounds) + 1, 0);
    g_count = 0;
    const auto start = Clock::now();
    for (int round = 0; round < kRounds; ++round)
        driver->processPeriod(event);
    const double processNs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());

    // The same bytes with memcpy: every output channel's samples into the
    // frames and every input channel's out of them.
    const size_t bytes = size_t(kFrames) * kChannels * 4;
    std::vector<int32_t> source(size_t(kFrames) * kChannels, 1), target(size_t(kFrames) * kChannels);
    const auto copyStart = Clock::now();
    for (int round = 0; round < kRounds; ++round)
    {
        std::memcpy(target.data(), source.data(), bytes);
        std::memcpy(source.data(), target.data(), bytes);
        asm volatile("" : : "r"(target.data()), "r"(source.data()) : "memory");
    }
    const double copyNs =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - copyStart).count());
    const double frames = double(kFrames) * kRounds;
    std::printf("processing %d in / %d out: %.2f ns per frame; memcpy of the same bytes %.2f ns per frame "
                "(%.1f times)\n",
                kChannels, kChannels, processNs / frames, copyNs / frames, processNs / std::max(copyNs, 1.0));
    driver->stop();
    driver->disposeBuffers();
    driver->Release();
}

} // namespace

int main(int argc, char** argv)
{
    const size_t switches = argc > 1 ? size_t(std::max(10, std::atoi(argv[1]))) : 400;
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
        for (int32_t frames : {64, 256})
            for (uint32_t rate : {48000u, 192000u})
                for (bool realTime : {true, false})
                    jitter(emulator, frames, rate, realTime, switches);
        processingCost(emulator);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
