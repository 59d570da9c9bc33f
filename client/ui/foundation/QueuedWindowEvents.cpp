// JUCE's X11 layer, which it declares for code like this; kept to this file,
// whose JUCE GUI header is its own (not the precompiled one): the X headers
// define many short macros.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "client/ui/foundation/QueuedWindowEvents.h"

#include "platform/ThreadName.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>

#if JUCE_LINUX
#include <juce_events/native/juce_linux_EventLoopInternal.h>
#endif

bool windowEventsQueued()
{
#if JUCE_LINUX
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    if (system == nullptr || !system->isX11Available() || system->getDisplay() == nullptr)
        return false;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    return juce::X11Symbols::getInstance()->xEventsQueued(system->getDisplay(), QueuedAlready) > 0;
#else
    return false;
#endif
}

bool dispatchQueuedWindowEvents()
{
#if JUCE_LINUX
    if (!windowEventsQueued())
        return false;
    // JUCE's own reading of its connection, as when it has data.
    auto* display = juce::XWindowSystem::getInstanceWithoutCreating()->getDisplay();
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(
        juce::X11Symbols::getInstance()->xConnectionNumber(display));
    return true;
#else
    return false;
#endif
}

QueuedWindowEventsWatch::QueuedWindowEventsWatch() : m_thread([this] { watch(); }) {}

QueuedWindowEventsWatch::~QueuedWindowEventsWatch()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    cancelPendingUpdate();
}

void QueuedWindowEventsWatch::watch()
{
    platform::setCurrentThreadName("kvx-xwatch");
    for (;;)
    {
        {
            std::unique_lock lock(m_mutex);
            if (m_wake.wait_for(lock, std::chrono::milliseconds(kIntervalMs), [this] { return m_stop; }))
                return;
        }
        // Xlib's queue is read under its display lock, which any thread may
        // take (and nothing of ours is held meanwhile): nothing wakes the
        // message thread while nothing waits.
        if (windowEventsQueued())
            triggerAsyncUpdate();
    }
}

void QueuedWindowEventsWatch::handleAsyncUpdate()
{
    dispatchQueuedWindowEvents();
}
