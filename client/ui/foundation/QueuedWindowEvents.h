#pragma once

// Window events that wait in Xlib's queue with nothing to wake JUCE for them.
//
// JUCE reads its X events when its connection has data to read. A round trip
// made outside that reading moves the events that came meanwhile from the
// connection into Xlib's queue, where they wait for the next data on the
// connection. JUCE makes one itself every second or so, from a timer (its
// focus check asks the X server who has the focus): a key tapped at that
// moment, its press and release both queued, was handled only at the next
// input, and a tap typed by a tool was never handled at all.

#include <juce_events/juce_events.h>

#include <condition_variable>
#include <mutex>
#include <thread>

// Whether Xlib holds events JUCE has not read, without a round trip.
bool windowEventsQueued();

// Hands the events Xlib holds to JUCE's reading, without a round trip; false
// when there were none (or no X display).
bool dispatchQueuedWindowEvents();

// Looks for such events every few milliseconds while it lives, from a
// thread of its own ("kvx-xwatch"), which wakes the message thread only when
// some wait, and hands them on from a message of their own: an event handled
// inside a timer's callback could open a modal dialog there, and JUCE calls
// no timer until that callback returns.
class QueuedWindowEventsWatch : private juce::AsyncUpdater
{
public:
    QueuedWindowEventsWatch();
    ~QueuedWindowEventsWatch() override;

private:
    void watch();
    void handleAsyncUpdate() override;

    // A tap waits at most this long; the look costs no request to the X
    // server, and only Xlib's lock.
    static constexpr int kIntervalMs = 25;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};
