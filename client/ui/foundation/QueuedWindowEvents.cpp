// JUCE's X11 layer, which it declares for code like this; kept to this file,
// whose JUCE GUI header is its own (not the precompiled one): the X headers
// define many short macros.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "client/ui/foundation/QueuedWindowEvents.h"

#include <juce_gui_basics/juce_gui_basics.h>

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

QueuedWindowEventsWatch::QueuedWindowEventsWatch()
{
    startTimer(kIntervalMs);
}

QueuedWindowEventsWatch::~QueuedWindowEventsWatch()
{
    stopTimer();
    cancelPendingUpdate();
}

void QueuedWindowEventsWatch::timerCallback()
{
    if (windowEventsQueued())
        triggerAsyncUpdate();
}

void QueuedWindowEventsWatch::handleAsyncUpdate()
{
    dispatchQueuedWindowEvents();
}
