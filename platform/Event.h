#pragma once

// Events: the stand-in for Win32 event objects (CreateEvent, SetEvent,
// ResetEvent, WaitForSingleObject, WaitForMultipleObjects).
//
// An ordinary event is an eventfd of this process. A machine-wide event is a
// FIFO under <system root>/run/events/ that another process (the emulated
// kernel driver) can signal knowing only the event's handle value, as a
// kernel driver signals an event whose handle a request carried. Both kinds
// can be waited for together with other file descriptors through fd().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {

class Event
{
public:
    enum class Reset
    {
        Manual, // stays signalled until reset()
        Auto    // a wait that sees it signalled resets it
    };
    enum class Scope
    {
        Process,
        Machine // signalable from another process through signalByHandle
    };

    explicit Event(Reset reset, bool initiallySignalled = false, Scope scope = Scope::Process);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // False when the event could not be created (no descriptors left).
    bool valid() const { return m_fd >= 0; }

    void set();
    void reset();

    // Waits until signalled (auto-reset events are reset by the wait); false
    // on time-out. Without a time-out it waits for ever.
    bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // The descriptor that polls readable while the event is signalled.
    int fd() const { return m_fd; }
    // Called after a poll saw fd() readable: resets an auto-reset event.
    void consumed();

    // The number another process passes to signalByHandle; 0 for an event
    // of Scope::Process.
    uint64_t handleValue() const { return m_handleValue; }
    // Signals a machine-wide event by its handle value; false when no such
    // event exists (any more).
    static bool signalByHandle(uint64_t handleValue);

private:
    void drain();

    int m_fd = -1;
    Reset m_reset;
    uint64_t m_handleValue = 0;
};

// WaitForMultipleObjects for "any": the index of the first signalled event
// (auto-reset ones are reset by it), `count` on time-out, -1 on failure.
int waitForAnyEvent(Event* const* events, size_t count, std::optional<std::chrono::milliseconds> timeout);

} // namespace platform
