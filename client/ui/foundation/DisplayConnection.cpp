// JUCE's X11 layer, declared for code like this; kept to this file, whose
// JUCE GUI header is its own (not the precompiled one): the X headers define
// many short macros.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "client/ui/foundation/DisplayConnection.h"

#include "common/Logging.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

namespace {

std::string displayName()
{
    const char* name = std::getenv("DISPLAY");
    return name != nullptr && *name != '\0' ? name : "(DISPLAY not set)";
}

#if JUCE_LINUX
int lostDisplay(::Display*)
{
    LogError("Lost the connection to the display ", displayName(), ": the window ends");
    std::_Exit(1);
}
#endif

} // namespace

bool displayIsOpen()
{
#if JUCE_LINUX
    auto* system = juce::XWindowSystem::getInstance();
    if (system == nullptr || !system->isX11Available() || system->getDisplay() == nullptr)
    {
        LogError("Unable to open the display ", displayName(), ": no window can be shown");
        return false;
    }
#endif
    return true;
}

void endOnLostDisplay()
{
#if JUCE_LINUX
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    if (system == nullptr || !system->isX11Available())
        return;
    juce::X11Symbols::getInstance()->xSetIOErrorHandler(lostDisplay);
#endif
}
