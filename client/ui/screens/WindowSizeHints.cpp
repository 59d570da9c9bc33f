// JUCE's X11 layer, which it declares for code like this; kept to this file,
// whose JUCE GUI header is its own (not the precompiled one): the X headers
// define many short macros.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "client/ui/screens/WindowSizeHints.h"

void restoreWindowSizeLimits(juce::Component& window)
{
#if JUCE_LINUX
    auto* peer = window.getPeer();
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    if (peer == nullptr || system == nullptr || !system->isX11Available())
        return;
    // Writes the peer's constrainer's minimum and maximum as the hints.
    system->updateConstraints(reinterpret_cast<::Window>(peer->getNativeHandle()));
#else
    juce::ignoreUnused(window);
#endif
}
