#pragma once

// The one timer all meters share: it exists exactly while at least one meter
// exists; its 43 ms tick repaints the meters that moved (only the pixels that
// change) and lets the others fall. It ticks only while a meter moves: a tick
// that finds every meter still (silent and drawn) stops it, and a meter whose
// level changes starts it again.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <vector>

class Meter;

// The shared timer of every meter. Not owned by the meters: the first meter
// creates it and the last one destroys it.
class MeterManager : private juce::Timer
{
public:
    static constexpr int kIntervalMilliseconds = 43;
    using Clock = std::int64_t (*)();

    ~MeterManager() override;

    static void addMeter(Meter* meter);
    static void removeMeter(Meter* meter);
    // "Clear All Meters": every meter's peak reset.
    static void resetAllPeaks();
    // Every meter's clip indicator cleared and repainted.
    static void clearAllClips();

    // The manager while a meter exists, else null.
    static MeterManager* getInstance();
    int meterCount() const { return static_cast<int>(m_meters.size()); }
    bool isRunning() const { return isTimerRunning(); }

    // Milliseconds of the clock meters are measured with: a monotonic
    // clock, or the one given (tests step time by hand). Null restores it.
    static std::int64_t now();
    static void setClock(Clock clock);

    // One tick at `now`, as the timer runs it: repaint the meters that
    // moved, let the others fall; the timer stops when none moves.
    void tick(std::int64_t now);
    // A meter's level changed: the timer runs (again).
    static void wake();

private:
    MeterManager();
    void timerCallback() override;

    std::vector<Meter*> m_meters;
};
