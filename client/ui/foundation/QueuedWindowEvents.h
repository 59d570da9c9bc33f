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

// Whether Xlib holds events JUCE has not read, without a round trip.
bool windowEventsQueued();

// Hands the events Xlib holds to JUCE's reading, without a round trip; false
// when there were none (or no X display).
bool dispatchQueuedWindowEvents();

// Looks for such events after every request the window makes to the X
// server (Xlib calls it back then, a round trip of JUCE's own among them),
// without a timer or a thread: nothing wakes the window while nothing waits.
// What it finds it hands on from a message of its own: an event handled
// inside a timer's callback could open a modal dialog there, and JUCE calls
// no timer until that callback returns. One lives at a time (the main
// window's), on the message thread.
class QueuedWindowEventsWatch : private juce::AsyncUpdater
{
public:
    QueuedWindowEventsWatch();
    ~QueuedWindowEventsWatch() override;
    QueuedWindowEventsWatch(const QueuedWindowEventsWatch&) = delete;
    QueuedWindowEventsWatch& operator=(const QueuedWindowEventsWatch&) = delete;

    // Xlib's queue holds events: hand them on soon. Any thread.
    void eventsQueued() { triggerAsyncUpdate(); }

private:
    void handleAsyncUpdate() override;

    void* m_display = nullptr; // the X display watched, none without X
};
