// pal_bench [seconds per figure]
//
// Throughput of the platform access library against the in-process
// emulator, for a realistic interface (300 meters, 16 mixes of 30 inputs):
//   - one empty device command through the library (ping), sampled in turn
//     with a bare Unix-socket request and reply to another thread (the
//     in-process emulator serves on a thread of its own): p50, p99, max and
//     ratios; and the command's rate straight through the device I/O
//     stand-in and through the library;
//   - meters read per second (300 meters: two commands, clear on the last);
//   - mixer gains written per second (all 480 gains in one call, and one
//     gain per call as a fader move sends them).

#include "bench/common/BenchFloor.h"
#include "emulator/Emulator.h"
#include "pal-impl/common/Pal.h"
#include "platform/DeviceIo.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace io = platform::deviceio;
using Clock = std::chrono::steady_clock;

const char* const kModel = "BenchUSB";

void writeModel(const fs::path& folder)
{
    std::ofstream(folder / "BenchUSB.xml") << R"(<?xml version="1.0" encoding="utf-8"?>
<device>
  <appspace appspace-size="8192" app-ofs="1024" appstorage-size="6532" flash-command="7"/>
  <routing num="128" num-m="64" num-h="32"/>
  <mixer>
    <inputs num="30"/>
    <mixes num="16"/>
  </mixer>
</device>
)";
    std::ofstream(folder / "BenchUSB.profile") << R"(product-id = 0x8210
interface-class = 1
serial = BENCH01
meters = 300
meter-bits = 24
gain-shift = 14
segment = App_Env 4096
)";
}

struct Rate
{
    double callsPerSecond = 0;
    double microsecondsPerCall = 0;
};

Rate measure(double seconds, const std::function<void()>& call)
{
    for (int i = 0; i < 20; ++i)
        call(); // warm up
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    uint64_t calls = 0;
    Clock::time_point now;
    do
    {
        for (int i = 0; i < 16; ++i)
            call();
        calls += 16;
        now = Clock::now();
    } while (now < end);
    const double elapsed = std::chrono::duration<double>(now - start).count();
    return {calls / elapsed, elapsed * 1e6 / calls};
}

// One empty device command through the stand-in, the way the library sends
// it but without the library.
Rate rawFloor(double seconds, uint64_t deviceHandle)
{
    const io::DeviceHandle file =
        io::createFile(emulator::Emulator::devicePath(1), io::kGenericRead | io::kGenericWrite, 0, io::kOpenAlways,
                       io::kFileFlagOverlapped);
    if (file == io::kInvalidDeviceHandle)
    {
        std::fprintf(stderr, "cannot open the driver: %u\n", io::lastError());
        std::exit(1);
    }
    uint8_t request[16] = {};
    for (int i = 0; i < 8; ++i)
        request[i] = static_cast<uint8_t>(deviceHandle >> (8 * i));
    uint8_t answer[8];
    const Rate rate = measure(seconds, [&] {
        io::Overlapped overlapped;
        uint32_t returned = 0;
        if (!io::deviceIoControl(file, 0x222008, request, sizeof request, answer, sizeof answer, &returned,
                                 &overlapped) &&
            io::lastError() == io::kErrorIoPending)
            io::getOverlappedResult(file, overlapped, &returned, true);
    });
    io::closeHandle(file);
    return rate;
}

class Host : public Pal::SystemDelegate
{
public:
    void deviceAdded(std::shared_ptr<Pal::Device> device) override { this->device = std::move(device); }
    std::shared_ptr<Pal::Device> device;
};

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    char rootTemplate[] = "/tmp/pal-bench-XXXXXX";
    const fs::path root = mkdtemp(rootTemplate);
    setenv("KESTROVAN_SYSROOT", root.c_str(), 1);
    writeModel(root);

    emulator::EmulatorOptions options;
    options.descriptionsFolder = root;
    options.profilesFolder = root;
    options.commandLogLimit = 100;
    emulator::Emulator emulator(options);
    emulator.start();
    const uint64_t handle = emulator.plug(kModel);

    const Rate floor = rawFloor(seconds, handle);

    Host host;
    auto system = Pal::System::createSystem(&host);
    if (!host.device)
    {
        std::fprintf(stderr, "the library found no device\n");
        return 1;
    }
    Pal::Device& device = *host.device;
    const uint16_t meterCount = device.peakCount();
    const uint32_t gainCount = uint32_t(device.mixerOutputCount()) * device.mixerInputCount();

    const Rate ping = measure(seconds, [&] { device.sendRawCommand(0, 0, nullptr, 0, nullptr, nullptr); });

    // The library path sampled in turn with the floors.
    benchfloor::printMachine();
    const long samples = std::max(1000L, static_cast<long>(seconds * 10000));
    const auto libraryPing = [&] { device.sendRawCommand(0, 0, nullptr, 0, nullptr, nullptr); };
    {
        benchfloor::UnixEcho echo(16 + 8, benchfloor::UnixEcho::Peer::Thread);
        const auto floorOnce = [&] { echo.roundTrip(16 + 16); };
        std::printf("empty device command (System 0), %ld samples\n", samples);
        benchfloor::printComparison("through KestrovanPal64", "Unix-socket request/reply",
                                    benchfloor::interleave(samples / 10, samples, floorOnce, libraryPing));
    }

    std::vector<uint32_t> meters(meterCount);
    const Rate meterReads = measure(seconds, [&] { device.getPeaks(0, meters.data(), meterCount, true); });
    std::vector<float> gains(gainCount, 0.5f);
    const Rate allGains = measure(seconds, [&] { device.setMixerGains(0, 0, gains.data(), gainCount); });
    uint32_t next = 0;
    const Rate oneGain = measure(seconds, [&] {
        const float gain = 0.25f;
        device.setMixerGains(static_cast<uint8_t>(next % 30), static_cast<uint8_t>(next / 30 % 16), &gain, 1);
        ++next;
    });

    std::printf("KestrovanPal64 against the emulator (%u meters, %u mixes of %u inputs), %.1f s per figure\n",
                meterCount, device.mixerOutputCount(), device.mixerInputCount(), seconds);
    std::printf("  round-trip floor, stand-in only     %10.0f commands/s  %8.1f us/command\n", floor.callsPerSecond,
                floor.microsecondsPerCall);
    std::printf("  round trip through the library      %10.0f commands/s  %8.1f us/command\n", ping.callsPerSecond,
                ping.microsecondsPerCall);
    std::printf("  meters, all %3u per call (2 cmds)   %10.0f meters/s    %8.1f us/call   %5.2f x floor per command\n",
                meterCount, meterReads.callsPerSecond * meterCount, meterReads.microsecondsPerCall,
                meterReads.microsecondsPerCall / 2 / floor.microsecondsPerCall);
    std::printf("  gains, all %3u per call (1 cmd)     %10.0f gains/s     %8.1f us/call   %5.2f x floor per command\n",
                gainCount, allGains.callsPerSecond * gainCount, allGains.microsecondsPerCall,
                allGains.microsecondsPerCall / floor.microsecondsPerCall);
    std::printf("  gains, one per call                 %10.0f gains/s     %8.1f us/call   %5.2f x floor per command\n",
                oneGain.callsPerSecond, oneGain.microsecondsPerCall,
                oneGain.microsecondsPerCall / floor.microsecondsPerCall);

    system.reset();
    host.device.reset();
    emulator.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
