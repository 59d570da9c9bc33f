// JUCE's X11 layer, which it declares for code like this; kept to this file,
// whose JUCE GUI header is its own (not the precompiled one): the X headers
// define many short macros.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "client/ui/foundation/QueuedWindowEvents.h"

#include <juce_gui_basics/juce_gui_basics.h>

#if JUCE_LINUX
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <dlfcn.h>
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

#if JUCE_LINUX
namespace {

using AfterFunction = int (*)(Display*);
using SetAfterFunction = AfterFunction (*)(Display*, AfterFunction);

QueuedWindowEventsWatch* g_watch = nullptr; // message thread only, as Xlib's calls
AfterFunction g_previous = nullptr;

// Xlib calls it after each request of the window's: a reply read meanwhile
// may have moved events into its queue, where nothing on the connection
// tells JUCE of them.
int afterRequest(Display* display)
{
    if (QLength(display) > 0 && g_watch != nullptr)
        g_watch->eventsQueued();
    return g_previous != nullptr ? g_previous(display) : 0;
}

// Xlib's own, from the library JUCE loaded (none when it loaded none).
SetAfterFunction setAfterFunction()
{
    static const SetAfterFunction function = [] {
        void* library = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
        return library != nullptr ? reinterpret_cast<SetAfterFunction>(dlsym(library, "XSetAfterFunction")) : nullptr;
    }();
    return function;
}

} // namespace
#endif

QueuedWindowEventsWatch::QueuedWindowEventsWatch()
{
#if JUCE_LINUX
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    const auto set = setAfterFunction();
    if (system == nullptr || !system->isX11Available() || system->getDisplay() == nullptr || set == nullptr ||
        g_watch != nullptr)
        return;
    m_display = system->getDisplay();
    g_watch = this;
    g_previous = set(static_cast<Display*>(m_display), afterRequest);
#endif
}

QueuedWindowEventsWatch::~QueuedWindowEventsWatch()
{
#if JUCE_LINUX
    if (m_display != nullptr)
    {
        setAfterFunction()(static_cast<Display*>(m_display), g_previous);
        g_previous = nullptr;
        g_watch = nullptr;
    }
#endif
    cancelPendingUpdate();
}

void QueuedWindowEventsWatch::handleAsyncUpdate()
{
    dispatchQueuedWindowEvents();
}
