// JUCE's X11 layer, which it declares for code like this; kept to this file,
// whose JUCE GUI header is its own (not the precompiled one): the X headers
// define many short macros.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "client/ui/foundation/WindowFocus.h"

#include "client/ui/foundation/QueuedWindowEvents.h"

namespace {

#if JUCE_LINUX
// A round trip made outside JUCE's reading of its X connection (JUCE asks
// who has the focus as a menu closes) leaves the events that came meanwhile
// (the exposures of what the closed window covered, the focus it hands back)
// in Xlib's queue: the closed window stayed painted on the window below until
// the next input. This reads the events the server has sent so far, whatever
// holds them, as JUCE's reading would.
void dispatchPendingWindowEvents()
{
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    if (system == nullptr || !system->isX11Available() || system->getDisplay() == nullptr)
        return;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        juce::X11Symbols::getInstance()->xSync(system->getDisplay(), False);
    }
    dispatchQueuedWindowEvents();
}

// The X focus for the desktop window, as of now (not of its last input).
void setInputFocusNow(juce::ComponentPeer& peer)
{
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    if (system == nullptr || !system->isX11Available())
        return;
    auto* display = system->getDisplay();
    const auto window = reinterpret_cast<::Window>(peer.getNativeHandle());
    if (display == nullptr || window == 0)
        return;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    auto* x = juce::X11Symbols::getInstance();
    XWindowAttributes attributes{};
    if (!x->xGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
        return;
    x->xSetInputFocus(display, window, RevertToParent, CurrentTime);
    x->xFlush(display);
}
#endif

// A menu bar lights the title of the menu a command came from (picked there
// or by its key) and unlights it when the pointer moves over the bar; while a
// dialog holds the pointer the bar never hears it go, and the title stayed
// lit after the dialog closed. An empty command message makes the bar look
// at the pointer again.
void refreshMenuBars(juce::Component& in)
{
    if (auto* bar = dynamic_cast<juce::MenuBarComponent*>(&in))
    {
        bar->postCommandMessage(0);
        return;
    }
    for (auto* child : in.getChildren())
        refreshMenuBars(*child);
}

juce::Component* windowToFocus()
{
    if (auto* focused = juce::Component::getCurrentlyFocusedComponent(); focused && focused->isShowing())
        return focused;
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = desktop.getComponent(i); dynamic_cast<juce::TopLevelWindow*>(window) && window->isShowing())
            return window;
    return nullptr;
}

} // namespace

void takeKeyboardFocus(juce::Component& component)
{
    if (!component.isShowing())
        return;
    if (auto* modal = juce::Component::getCurrentlyModalComponent();
        modal != nullptr && modal != &component && !modal->isParentOf(&component))
        return; // a menu or dialog still open keeps it
    auto* top = component.getTopLevelComponent();
    if (auto* peer = top->getPeer())
    {
        // Tells a window manager (the window becomes the active one); then
        // takes the focus from the X server directly.
        peer->toFront(true);
#if JUCE_LINUX
        setInputFocusNow(*peer);
#endif
    }
    if (!component.hasKeyboardFocus(true))
        component.grabKeyboardFocus();
}

void returnKeyboardFocusLater(juce::Component* to)
{
    juce::MessageManager::callAsync([to = juce::Component::SafePointer<juce::Component>(to)] {
        auto* component = to && to->isShowing() ? to.getComponent() : windowToFocus();
        if (component)
        {
            takeKeyboardFocus(*component);
            refreshMenuBars(*component->getTopLevelComponent());
        }
#if JUCE_LINUX
        dispatchPendingWindowEvents();
#endif
    });
}
