// JUCE's X11 layer, which it declares for code like this; kept to this file,
// whose JUCE GUI header is its own (not the precompiled one): the X headers
// define many short macros.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "client/ui/screens/WindowSizeHints.h"

#include <algorithm>

void restoreWindowSizeLimits(juce::ResizableWindow& window)
{
#if JUCE_LINUX
    auto* peer = window.getPeer();
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    if (peer == nullptr || system == nullptr || !system->isX11Available() || system->getDisplay() == nullptr)
        return;
    const auto handle = reinterpret_cast<::Window>(peer->getNativeHandle());
    auto* constrainer = window.getConstrainer();
    if (constrainer == nullptr || (peer->getStyleFlags() & juce::ComponentPeer::windowIsResizable) == 0)
    {
        // Writes the peer's own limits as the hints.
        system->updateConstraints(handle);
        return;
    }
    // Without a constrainer the peer leaves the hints to this function on
    // configure events; nothing else of JUCE's on X11 reads it.
    peer->setConstrainer(nullptr);
    // The limits are the window's own size, which is what the hints give:
    // JUCE's writing of them takes a window manager's frame off, and the
    // window manager would then let the window be made smaller than its
    // minimum by the frame's size.
    auto* x = juce::X11Symbols::getInstance();
    juce::XWindowSystemUtilities::ScopedXLock lock;
    auto* hints = x->xAllocSizeHints();
    if (hints == nullptr)
        return;
    const auto scaled = [factor = peer->getPlatformScaleFactor()](int size) {
        return std::max(1, static_cast<int>(factor * size));
    };
    hints->min_width = scaled(constrainer->getMinimumWidth());
    hints->min_height = scaled(constrainer->getMinimumHeight());
    hints->max_width = scaled(constrainer->getMaximumWidth());
    hints->max_height = scaled(constrainer->getMaximumHeight());
    hints->flags = PMinSize | PMaxSize;
    x->xSetWMNormalHints(system->getDisplay(), handle, hints);
    x->xFree(hints);
#else
    juce::ignoreUnused(window);
#endif
}
