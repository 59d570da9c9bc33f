// kestrovan-asiohost: a small audio application for the driver. It finds a
// driver in the registry (HKLM\SOFTWARE\ASIO), creates it through the COM
// stand-in, prints what the driver reports and streams: init, buffers,
// start, a number of buffer switches (or until SIGINT or SIGTERM), stop,
// dispose, release. It checks the capture against the emulator's pattern
// (sample (frame << 8) | channel, frames counting on from one switch to the
// next or starting again at 0) and counts the switches that break it. It can
// hold one buffer switch up, as an application busy in its callback (a
// plug-in loading, a page-fault storm) does.

#include "driver/asio/AsioInterface.h"

#include "platform/Com.h"
#include "platform/Registry.h"
#include "platform/SignalThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace reg = platform::registry;
namespace com = platform::com;
using namespace asio;

struct Options
{
    bool list = false;
    std::string driver;
    int periods = 16;
    int bufferSize = 0; // 0: the preferred size
    double rate = 0;
    int32_t value = 1000; // added to every output sample
    int timeoutMs = 10000;
    bool untilSignal = false; // stream until SIGINT or SIGTERM instead of a number of switches
    bool idle = false;        // only init, then wait for SIGINT or SIGTERM, as an audio program left open
    int holdSwitch = 0;       // the switch (counted from 1) held up; 0: none
    int holdMs = 1000;        // how long it is held at least
    bool holdUntilUsr1 = false; // and then until SIGUSR1 comes
};

// What the callbacks share with the main thread.
struct Session
{
    // Filled by run() before createBuffers() and not resized afterwards: the driver is given the
    // address of the elements and writes the pointers to both halves into them.
    std::vector<AsioBufferInfo> buffers;
    int32_t bufferSize = 0;
    int32_t value = 0;
    int target = 0;
    // Atomic because the driver's thread counts here while the main thread tests the figure in its
    // wait.
    std::atomic<int> switches{0};
    std::atomic<int> resets{0};
    std::atomic<int> resyncs{0};
    std::atomic<int> latencyChanges{0};
    // Overwritten at each switch that has an input, so at the end it holds the first sample of the
    // last switch's capture.
    std::atomic<int32_t> firstCapture{0};
    std::atomic<uint64_t> lastPosition{0};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> holdReleased{false}; // SIGUSR1 came
    int holdSwitch = 0;
    std::chrono::milliseconds holdTime{};
    bool holdUntilUsr1 = false;
    // The capture check and the gaps between switches: the switch thread's alone.
    bool captureSeen = false;
    uint32_t lastCaptureFrame = 0;
    int captureBreaks = 0;
    std::chrono::steady_clock::time_point lastSwitch;
    std::chrono::steady_clock::duration longestGap{};
    // Goes with `changed`: the signal handler sets its flags under this mutex, so a waiter cannot
    // miss one between testing its condition and falling asleep.
    std::mutex mutex;
    std::condition_variable changed;
};

// Global because the buffer-switch callbacks of the ASIO interface carry no pointer of the host's
// through which they could reach it.
Session g_session;

// Checks one switch's capture against the emulator's pattern: channel 0's
// frames count on by one (from the last switch) or start again at 0, every
// other input holds the same frames. False at the first sample that breaks it.
bool captureHolds(int32_t half)
{
    // Samples of the first input, the reference for the others. run() lists the inputs from
    // channel 0 up, so this is channel 0.
    const int32_t* frames = nullptr;
    for (const auto& info : g_session.buffers)
    {
        if (!info.isInput)
            continue;
        const auto* samples = static_cast<const int32_t*>(info.buffers[half]);
        const auto channel = uint32_t(info.channelNum);
        if (frames == nullptr)
        {
            frames = samples;
            for (int32_t i = 0; i < g_session.bufferSize; ++i)
            {
                // Sample 0x00000502 is frame 5 of channel 2. The frame has 24 bits left, so after
                // 0xFFFFFF it wraps to 0, which passes as a fresh start under the next test.
                const uint32_t frame = uint32_t(samples[i]) >> 8;
                // With captureSeen false, at the first sample or after a break, whatever frame
                // comes is taken as the start.
                const bool follows = !g_session.captureSeen || frame == 0 || frame == g_session.lastCaptureFrame + 1;
                g_session.captureSeen = true;
                g_session.lastCaptureFrame = frame;
                // The frame that broke the count is already stored as the last one and the rest of
                // the half stays unread, so the next switch would usually fail to follow on from
                // it and count the same gap twice. onSwitch() clears captureSeen for that reason.
                if (!follows || (uint32_t(samples[i]) & 0xFF) != channel)
                    return false;
            }
            continue;
        }
        // The other inputs must match sample by sample: where the reference has 0x500, channel 1
        // must have 0x501. A start at 0 is therefore accepted only if the inputs make it together.
        for (int32_t i = 0; i < g_session.bufferSize; ++i)
            if (uint32_t(samples[i]) != ((uint32_t(frames[i]) & ~0xFFu) | channel))
                return false;
    }
    return true;
}

// Holds the switch thread inside the callback: for the hold time, then
// (with --hold-until-usr1) until SIGUSR1; SIGINT or SIGTERM end it at once.
void holdSwitch()
{
    std::printf("holding switch %d\n", g_session.holdSwitch);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    {
        // Waiting gives the mutex up, so the signal handler can set its flags and the main thread
        // can test its own condition during the hold.
        std::unique_lock lock(g_session.mutex);
        g_session.changed.wait_until(lock, start + g_session.holdTime, [&] { return g_session.stopRequested.load(); });
        // A SIGUSR1 that arrived during the hold time is kept in holdReleased, so this wait then
        // ends at once. Without --hold-until-usr1 the first term is true and it does not wait.
        g_session.changed.wait(
            lock, [&] { return !g_session.holdUntilUsr1 || g_session.holdReleased || g_session.stopRequested; });
    }
    std::printf("released switch %d after %.0f ms\n", g_session.holdSwitch,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    std::fflush(stdout);
}

// The work of a switch, shared by both callbacks: measures the gap, fills the outputs of this
// half, then checks the inputs. `half` is the index, 0 or 1, of the buffer half that belongs to
// the host during this call.
void onSwitch(int32_t half)
{
    const auto now = std::chrono::steady_clock::now();
    // The first switch has no predecessor and lastSwitch is not a real time yet. The gap runs from
    // entry to entry, so a switch held for 1000 ms shows up when the next one arrives.
    if (g_session.switches > 0)
        g_session.longestGap = std::max(g_session.longestGap, now - g_session.lastSwitch);
    g_session.lastSwitch = now;
    bool firstInput = true;
    for (auto& info : g_session.buffers)
    {
        auto* samples = static_cast<int32_t*>(info.buffers[half]);
        if (info.isInput)
        {
            if (firstInput)
                g_session.firstCapture = samples[0];
            firstInput = false;
        }
        else
            for (int32_t i = 0; i < g_session.bufferSize; ++i)
                samples[i] = g_session.value;
    }
    if (!firstInput && !captureHolds(half))
    {
        ++g_session.captureBreaks;
        g_session.captureSeen = false; // the next switch starts the count again
    }
    ++g_session.switches;
    g_session.changed.notify_all();
    // Compared after the increment, so switches count from 1, and a holdSwitch of 0 matches none
    // of them.
    if (g_session.switches == g_session.holdSwitch)
        holdSwitch();
}

void bufferSwitch(int32_t half, AsioBool)
{
    onSwitch(half);
}

AsioTime* bufferSwitchTimeInfo(AsioTime* time, int32_t half, AsioBool)
{
    const auto& position = time->timeInfo.samplePosition;
    g_session.lastPosition = (uint64_t(position.hi) << 32) | position.lo;
    onSwitch(half);
    return nullptr;
}

void sampleRateDidChange(AsioSampleRate rate)
{
    std::printf("sample rate changed: %.0f\n", rate);
}

int32_t asioMessage(int32_t selector, int32_t value, void*, double*)
{
    // Queries are answered by a return inside the switch. The three notifications break out
    // instead, to the common end that flushes the output, notifies the waiting main thread and
    // returns 1 for handled.
    switch (selector)
    {
    case kAsioSelectorSupported:
        // `value` is the selector the driver asks about. A selector handled below has to be listed
        // here as well, or a driver that asks first will not send it.
        return value == kAsioResetRequest || value == kAsioResyncRequest || value == kAsioLatenciesChanged ||
                       value == kAsioEngineVersion || value == kAsioSupportsTimeInfo
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return 1;
    case kAsioResetRequest:
        // Counted for the main thread: a reset request ends a running stream there and makes the
        // exit status 1.
        ++g_session.resets;
        std::printf("host message: reset request\n");
        break;
    case kAsioResyncRequest:
        ++g_session.resyncs;
        std::printf("host message: resync request\n");
        break;
    case kAsioLatenciesChanged:
        ++g_session.latencyChanges;
        std::printf("host message: latencies changed\n");
        break;
    default:
        return 0;
    }
    std::fflush(stdout);
    g_session.changed.notify_all();
    return 1;
}

void usage()
{
    std::fprintf(stderr, "usage: kestrovan-asiohost [--list] [--driver NAME] [--periods N] [--buffer FRAMES]\n"
                         "                          [--rate HZ] [--value SAMPLE] [--timeout-ms MS]\n"
                         "                          [--until-signal | --idle]\n"
                         "                          [--hold-switch N [--hold-ms MS] [--hold-until-usr1]]\n"
                         "  --list       lists the registered drivers and ends\n"
                         "  --driver     the driver's registered name (default: the first registered)\n"
                         "  --periods    buffer switches to stream (default 16)\n"
                         "  --buffer     frames per buffer half (default: the driver's preferred size)\n"
                         "  --rate       sample rate to set before streaming\n"
                         "  --value      the sample written to every output (default 1000)\n"
                         "  --until-signal  streams until SIGINT or SIGTERM (or a reset request)\n"
                         "  --idle       only initialises the driver and holds it until SIGINT or SIGTERM\n"
                         "  --hold-switch  holds the N-th buffer switch (from 1) up inside the callback\n"
                         "  --hold-ms    for at least MS ms (default 1000)\n"
                         "  --hold-until-usr1  and then until SIGUSR1 comes\n");
}

bool parse(int argc, char** argv, Options& options)
{
    // An option that takes a value is matched only if another argument follows. As the last word,
    // --buffer falls through to the final else and the parse fails.
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--list")
            options.list = true;
        else if (arg == "--driver" && hasValue)
            options.driver = argv[++i];
        else if (arg == "--periods" && hasValue)
            options.periods = std::atoi(argv[++i]);
        else if (arg == "--buffer" && hasValue)
            options.bufferSize = std::atoi(argv[++i]);
        else if (arg == "--rate" && hasValue)
            options.rate = std::atof(argv[++i]);
        else if (arg == "--value" && hasValue)
            options.value = int32_t(std::strtol(argv[++i], nullptr, 0));
        else if (arg == "--timeout-ms" && hasValue)
            options.timeoutMs = std::atoi(argv[++i]);
        else if (arg == "--until-signal")
            options.untilSignal = true;
        else if (arg == "--idle")
            options.idle = true;
        else if (arg == "--hold-switch" && hasValue)
            options.holdSwitch = std::atoi(argv[++i]);
        else if (arg == "--hold-ms" && hasValue)
            options.holdMs = std::atoi(argv[++i]);
        else if (arg == "--hold-until-usr1")
            options.holdUntilUsr1 = true;
        else
            return false;
    }
    // std::atoi gives 0 for text without a number, so `--periods abc` is refused here. The count
    // has to be positive even with --until-signal, which does not use it.
    return options.periods > 0 && !(options.untilSignal && options.idle) && options.holdSwitch >= 0 &&
           options.holdMs >= 0;
}

// Waits for SIGINT or SIGTERM, or with `orReset` for a reset request too.
void waitForStop(bool orReset)
{
    // The condition is tested before the first sleep, so a signal that came earlier, while the
    // driver was starting, ends the wait at once.
    std::unique_lock lock(g_session.mutex);
    g_session.changed.wait(lock, [&] { return g_session.stopRequested || (orReset && g_session.resets > 0); });
}

const char* errorName(AsioError error)
{
    switch (error)
    {
    case ASE_OK:
        return "ASE_OK";
    case ASE_SUCCESS:
        return "ASE_SUCCESS";
    case ASE_NotPresent:
        return "ASE_NotPresent";
    case ASE_HWMalfunction:
        return "ASE_HWMalfunction";
    case ASE_InvalidParameter:
        return "ASE_InvalidParameter";
    case ASE_InvalidMode:
        return "ASE_InvalidMode";
    case ASE_NoClock:
        return "ASE_NoClock";
    case ASE_NoMemory:
        return "ASE_NoMemory";
    default:
        return "error";
    }
}

int run(IAsio& driver, const Options& options)
{
    char text[128] = {};
    if (!driver.init(nullptr))
    {
        driver.getErrorMessage(text);
        std::printf("init failed: %s", text);
        return 1;
    }
    // Ends before any buffers exist, so there is nothing to stop or dispose of; the driver stays
    // initialised until main() releases it.
    if (options.idle)
    {
        std::printf("initialised: waiting for a signal\n");
        std::fflush(stdout);
        waitForStop(false);
        std::printf("released\n");
        return 0;
    }
    driver.getDriverName(text);
    std::printf("driver: %s\nversion: 0x%08x\n", text, uint32_t(driver.getDriverVersion()));
    int32_t inputs = 0, outputs = 0;
    if (driver.getChannels(&inputs, &outputs) != ASE_OK)
    {
        std::printf("no channels\n");
        return 1;
    }
    std::printf("channels: %d in, %d out\n", inputs, outputs);
    for (int32_t direction = 1; direction >= 0; --direction)
        for (int32_t n = 0; n < (direction ? inputs : outputs); ++n)
        {
            AsioChannelInfo info;
            info.channel = n;
            info.isInput = direction;
            if (driver.getChannelInfo(&info) == ASE_OK)
                std::printf("  %s %d: %s\n", direction ? "input" : "output", n, info.name);
        }
    if (options.rate != 0)
    {
        const AsioError result = driver.setSampleRate(options.rate);
        std::printf("set sample rate %.0f: %s\n", options.rate, errorName(result));
    }
    AsioSampleRate rate = 0;
    driver.getSampleRate(&rate);
    std::printf("sample rate: %.0f\n", rate);
    AsioClockSource clocks[4];
    int32_t clockCount = 4;
    if (driver.getClockSources(clocks, &clockCount) == ASE_OK)
        for (int32_t i = 0; i < clockCount; ++i)
            std::printf("clock source %d: %s%s\n", clocks[i].index, clocks[i].name,
                        clocks[i].isCurrentSource ? " (current)" : "");
    int32_t minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    if (driver.getBufferSize(&minimum, &maximum, &preferred, &granularity) == ASE_OK)
        std::printf("buffer sizes: min %d max %d preferred %d granularity %d\n", minimum, maximum, preferred,
                    granularity);
    int32_t inputLatency = 0, outputLatency = 0;
    driver.getLatencies(&inputLatency, &outputLatency);
    std::printf("latencies: %d in, %d out\n", inputLatency, outputLatency);

    // These fields are set before start() because the callbacks read them without the mutex once
    // the stream runs. The size is not compared with the limits printed above: createBuffers()
    // decides, and its error ends the run.
    g_session.bufferSize = options.bufferSize != 0 ? options.bufferSize : preferred;
    g_session.value = options.value;
    g_session.holdSwitch = options.holdSwitch;
    g_session.holdTime = std::chrono::milliseconds(options.holdMs);
    g_session.holdUntilUsr1 = options.holdUntilUsr1;
    for (int32_t n = 0; n < inputs; ++n)
        g_session.buffers.push_back({kAsioTrue, n, {nullptr, nullptr}});
    for (int32_t n = 0; n < outputs; ++n)
        g_session.buffers.push_back({kAsioFalse, n, {nullptr, nullptr}});
    // Static, so the table outlives this call for a driver that keeps the pointer instead of a
    // copy.
    static AsioCallbacks callbacks{bufferSwitch, sampleRateDidChange, asioMessage, bufferSwitchTimeInfo};
    AsioError result = driver.createBuffers(g_session.buffers.data(), int32_t(g_session.buffers.size()),
                                            g_session.bufferSize, &callbacks);
    std::printf("create buffers (%d frames): %s\n", g_session.bufferSize, errorName(result));
    if (result != ASE_OK)
        return 1;
    result = driver.start();
    std::printf("start: %s\n", errorName(result));
    std::fflush(stdout);
    if (result != ASE_OK)
    {
        // Buffers exist by now, so they are given back before leaving; stop() is not called
        // because the stream did not start.
        driver.disposeBuffers();
        return 1;
    }
    bool done = false;
    if (options.untilSignal)
    {
        waitForStop(true);
        done = true;
    }
    else
    {
        std::unique_lock lock(g_session.mutex);
        // Returns the condition's last value, so done is false only when the time ran out with too
        // few switches and no reset request. Switches can go on until stop(), so the count printed
        // may exceed --periods: 16 asked for, 17 reported.
        done = g_session.changed.wait_for(lock, std::chrono::milliseconds(options.timeoutMs), [&] {
            return g_session.switches >= options.periods || g_session.resets > 0;
        });
    }
    std::printf("stop: %s\n", errorName(driver.stop()));
    AsioSamples position;
    AsioTimeStamp stamp;
    driver.getSamplePosition(&position, &stamp);
    // The position comes in two 32-bit words: hi 1 and lo 0x10 make 0x100000010, printed as
    // 4294967312.
    std::printf("switches: %d\nsample position: %llu\nfirst capture sample: %d\nreset requests: %d\n",
                g_session.switches.load(), static_cast<unsigned long long>((uint64_t(position.hi) << 32) | position.lo),
                g_session.firstCapture.load(), g_session.resets.load());
    // The stream is stopped: the switch thread's figures are settled.
    std::printf("capture breaks: %d\nlongest gap: %.1f ms\n", g_session.captureBreaks,
                std::chrono::duration<double, std::milli>(g_session.longestGap).count());
    std::printf("dispose buffers: %s\n", errorName(driver.disposeBuffers()));
    if (!done)
        std::printf("timed out waiting for %d switches\n", options.periods);
    // 0 needs both a finished stream and no reset request: 16 of 16 switches with one reset
    // request still give 1. Capture breaks are printed but leave the status alone.
    return done && g_session.resets == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
    {
        usage();
        return 2;
    }
    // Before the driver starts its threads, so that they leave the signals
    // to this one.
    std::unique_ptr<platform::SignalThread> signals;
    const auto onSignal = [](int signal) {
        std::lock_guard lock(g_session.mutex);
        if (signal == SIGUSR1)
            g_session.holdReleased = true;
        else
            g_session.stopRequested = true;
        g_session.changed.notify_all();
    };
    // SIGUSR1 is claimed only when a hold waits for it. Without these options no signal thread is
    // made, and SIGINT keeps whatever effect it had before.
    if (options.holdUntilUsr1)
        signals =
            std::make_unique<platform::SignalThread>(std::initializer_list<int>{SIGINT, SIGTERM, SIGUSR1}, onSignal);
    else if (options.untilSignal || options.idle)
        signals = std::make_unique<platform::SignalThread>(std::initializer_list<int>{SIGINT, SIGTERM}, onSignal);
    const auto names = reg::subKeyNames(reg::Hive::LocalMachine, "SOFTWARE\\ASIO");
    if (options.list)
    {
        for (const auto& name : names)
            std::printf("%s\n", name.c_str());
        return 0;
    }
    std::string chosen = options.driver;
    if (chosen.empty() && !names.empty())
        chosen = names.front();
    // A missing CLSID value and one that does not parse as a GUID both leave clsid empty, so one
    // test covers both. With no driver named or registered, chosen is empty too; that is tested as
    // well, because the key path then ends without a driver's name.
    const auto clsidText = reg::getValue(reg::Hive::LocalMachine, "SOFTWARE\\ASIO\\" + chosen, "CLSID");
    const auto clsid = clsidText ? platform::deviceio::parseGuid(clsidText->asString()) : std::nullopt;
    if (chosen.empty() || !clsid)
    {
        std::fprintf(stderr, "kestrovan-asiohost: no registered driver%s%s\n", chosen.empty() ? "" : " named ",
                     chosen.c_str());
        return 1;
    }
    void* object = nullptr;
    std::string error;
    // Hosts ask for the driver interface with the class id as its id.
    if (com::createInstance(*clsid, nullptr, *clsid, &object, &error) != com::kSOk)
    {
        std::fprintf(stderr, "kestrovan-asiohost: cannot create %s: %s\n", chosen.c_str(), error.c_str());
        return 1;
    }
    auto* driver = static_cast<IAsio*>(object);
    const int status = run(*driver, options);
    // The object goes before its library: while the host holds it, the library is in use and must
    // not be unloaded.
    driver->Release();
    com::freeUnusedLibraries();
    return status;
}
