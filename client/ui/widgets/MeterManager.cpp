/*
 * Owns the one timer object that drives the registered meters. The first addMeter creates it and
 * starts the timer, and the removeMeter that empties the list destroys it. In between, a tick in
 * which no meter reports movement stops the timer, and wake starts it again. With no manager, the
 * static calls that act on meters do nothing.
 */
#include "client/ui/widgets/MeterManager.h"

#include "client/ui/widgets/Meter.h"

#include <algorithm>
#include <chrono>
#include <memory>

namespace {

// The one manager; a remaining one goes at process exit.
std::unique_ptr<MeterManager>& managerSlot()
{
    static std::unique_ptr<MeterManager> manager;
    return manager;
}

std::int64_t steadyMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

MeterManager::Clock& clockSlot()
{
    static MeterManager::Clock clock = nullptr;
    return clock;
}

} // namespace

MeterManager::MeterManager() = default;

MeterManager::~MeterManager()
{
    stopTimer();
}

MeterManager* MeterManager::getInstance()
{
    return managerSlot().get();
}

void MeterManager::addMeter(Meter* meter)
{
    auto& manager = managerSlot();
    if (!manager)
    {
        manager.reset(new MeterManager());
        manager->startTimer(kIntervalMilliseconds);
    }
    // A meter added twice is listed once, so it gets one tick per round. Joining an existing
    // manager does not restart a stopped timer; that takes wake.
    if (std::find(manager->m_meters.begin(), manager->m_meters.end(), meter) == manager->m_meters.end())
        manager->m_meters.push_back(meter);
}

void MeterManager::removeMeter(Meter* meter)
{
    auto& manager = managerSlot();
    if (!manager)
        return;
    auto& meters = manager->m_meters;
    meters.erase(std::remove(meters.begin(), meters.end(), meter), meters.end());
    if (meters.empty())
        manager.reset(); // stops the timer
}

void MeterManager::resetAllPeaks()
{
    // resetPeak tells listeners, so the loop indexes and reads the size anew each round: a meter
    // added meanwhile could invalidate an iterator.
    if (auto* manager = getInstance())
        for (std::size_t i = 0; i < manager->m_meters.size(); ++i)
            manager->m_meters[i]->resetPeak();
}

void MeterManager::clearAllClips()
{
    if (auto* manager = getInstance())
        for (Meter* meter : manager->m_meters)
            meter->clearClip();
}

std::int64_t MeterManager::now()
{
    const Clock clock = clockSlot();
    return clock ? clock() : steadyMilliseconds();
}

void MeterManager::setClock(Clock clock)
{
    clockSlot() = clock;
}

void MeterManager::tick(std::int64_t now)
{
    Meter::WindowStates windows;
    bool moving = false;
    // The meter's tick stands left of the ||, so it runs even when an earlier meter has already
    // reported movement.
    for (std::size_t i = 0; i < m_meters.size(); ++i)
        moving = m_meters[i]->tick(now, windows) || moving;
    if (!moving)
        stopTimer();
}

void MeterManager::wake()
{
    // Starting a running JUCE timer restarts its countdown, so frequent level changes could keep
    // putting the tick off.
    if (auto* manager = getInstance(); manager && !manager->isTimerRunning())
        manager->startTimer(kIntervalMilliseconds);
}

void MeterManager::timerCallback()
{
    tick(now());
}
