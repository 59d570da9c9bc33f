// The GUI's client core under a studio's load: one server, three emulated
// interfaces whose meters move all the time, every device subscribed.
// Prints the CPU the client core's threads use (message thread, receive,
// keep-alive and discovery threads) as a share of one core, and the delay
// from a server message's arrival on its receive thread to the model holding
// its values on the message thread (p50, p99).

#include "bench/server/BenchSupport.h"
#include "bench/server/MeterLoad.h"
#include "client/model/AudioSystemModel.h"
#include "client/model/Device.h"
#include "common/Settings.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

using namespace serverbench;
using Clock = std::chrono::steady_clock;

namespace {

// CPU seconds of the client core's threads (named "kvx-...") and of the
// main (message) thread.
double clientThreadsCpu()
{
    double total = 0;
    for (const auto& [name, seconds] : threadCpuSeconds())
        if (name == "main" || name.rfind("kvx-", 0) == 0)
            total += seconds;
    return total;
}

// Notes when each server event reached the networking (receive thread).
class ArrivalClock : public ServerEventConsumer
{
public:
    void consume(const ServerEvent&) override
    {
        std::lock_guard lock(m_mutex);
        m_arrivals.push_back(Clock::now());
    }
    // The arrivals up to `before`, taken out.
    std::vector<Clock::time_point> takeUntil(Clock::time_point before)
    {
        std::lock_guard lock(m_mutex);
        std::vector<Clock::time_point> taken;
        while (!m_arrivals.empty() && m_arrivals.front() <= before)
        {
            taken.push_back(m_arrivals.front());
            m_arrivals.pop_front();
        }
        return taken;
    }

private:
    std::mutex m_mutex;
    std::deque<Clock::time_point> m_arrivals;
};

class Processor : public AudioSystemModelListener
{
public:
    Processor(AudioSystemModel& model, ArrivalClock& arrivals) : m_model(model), m_arrivals(arrivals) {}
    void eventsPending() override
    {
        const auto start = Clock::now();
        m_model.processEvents();
        const auto done = Clock::now();
        const auto arrived = m_arrivals.takeUntil(start);
        if (!recording)
            return;
        for (const auto& arrival : arrived)
            delays.push_back(std::chrono::duration<double, std::micro>(done - arrival).count());
    }
    void modelChanged() override {}
    void devicesChanged() override {}
    bool recording = false;
    std::vector<double> delays;

private:
    AudioSystemModel& m_model;
    ArrivalClock& m_arrivals;
};

} // namespace

int main(int argc, char** argv)
{
    Options options(argc, argv, "The client core's CPU use and hand-off delay under moving meters.",
                    {{"seconds", {"10", "length of the measurement"}}});
    printMachine();
    BenchRig rig("bench-client-core");
    rig.startEmulator(kReferenceModels);
    rig.startServer();
    ::setenv("KESTROVAN_SYSROOT", rig.root().c_str(), 1);
    DiscoveryPorts = {rig.discoveryPort(), 0};

    juce::ScopedJuceInitialiser_GUI juce;
    auto* messages = juce::MessageManager::getInstance();
    auto networking = std::make_shared<kvx::ClientNetworkingImpl>();
    ArrivalClock arrivals;
    networking->addServerEventConsumer(&arrivals);
    auto model = createAudioSystemModel(networking);
    Processor processor(*model, arrivals);
    model->addListener(&processor);
    model->start();

    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (model->getDevices().size() < kReferenceModels.size() && Clock::now() < deadline)
        messages->runDispatchLoopUntil(10);
    if (model->getDevices().size() < kReferenceModels.size())
    {
        std::cerr << "devices did not arrive\n";
        return 1;
    }
    for (const auto& [key, device] : model->getDevices().getDevices())
        device->subscribe();

    MeterDriver meters(rig);
    messages->runDispatchLoopUntil(1000); // settle: full bundles in
    const double cpuStart = clientThreadsCpu();
    const auto start = Clock::now();
    processor.recording = true;
    // The program's own loop blocks between messages (runDispatchLoopUntil
    // would poll every millisecond and be measured too).
    juce::Timer::callAfterDelay(static_cast<int>(options.number("seconds") * 1000),
                                [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    messages->runDispatchLoop();
    processor.recording = false;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = clientThreadsCpu() - cpuStart;

    const auto delays = distributionOf(processor.delays);
    std::printf("client core CPU: %.2f %% of one core over %.1f s\n", 100.0 * cpu / wall, wall);
    std::printf("server messages applied: %zu, hand-off delay p50 %s, p99 %s, max %s\n", delays.count,
                durationText(delays.p50).c_str(), durationText(delays.p99).c_str(), durationText(delays.max).c_str());
    std::printf("meter driver: %zu failed steps, %zu late steps\n", meters.failures(), meters.lateSteps());

    model->removeListener(&processor);
    model->stop();
    model.reset();
    networking.reset();
    ::unsetenv("KESTROVAN_SYSROOT");
    return 0;
}
