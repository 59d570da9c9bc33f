// JUCE's X11 layer, which it declares for code like this that needs its
// display connection; kept to this file, as the X headers define many
// short macros. Set before anything includes JUCE's GUI header.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "tests/gui/support/JuceWindows.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <juce_events/native/juce_linux_EventLoopInternal.h>

namespace guitest {

namespace {

::Display* juceDisplay()
{
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    return system && system->isX11Available() ? system->getDisplay() : nullptr;
}

// The X server has handled every request JUCE made so far, and every event
// it sent JUCE before that is in JUCE's queue.
void roundTrip(::Display* display)
{
    juce::XWindowSystemUtilities::ScopedXLock lock;
    juce::X11Symbols::getInstance()->xSync(display, False);
}

// JUCE's handler of its connection, which reads events until none is left:
// the round trip has read them from the socket, so the message loop would
// not wake for them.
void dispatchQueued(::Display* display)
{
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(
        juce::X11Symbols::getInstance()->xConnectionNumber(display));
}

} // namespace

bool roundTripOnly()
{
    auto* display = juceDisplay();
    if (!display)
        return false;
    roundTrip(display);
    return true;
}

bool catchUp(clienttest::MessageLoop& loop)
{
    auto* display = juceDisplay();
    if (!display)
        return false;
    // Twice: what the first messages did (a window shown, a menu opened)
    // has events of its own.
    for (int round = 0; round < 2; ++round)
    {
        roundTrip(display);
        dispatchQueued(display);
        if (!loop.runPosted())
            return false;
    }
    return true;
}

bool paintNow(clienttest::MessageLoop& loop)
{
    if (!catchUp(loop))
        return false;
    auto* display = juceDisplay();
    auto* system = juce::XWindowSystem::getInstance();
    // A window with a paint still on its way to the server skips the next
    // one; after the round trip the server has answered every paint sent.
    roundTrip(display);
    dispatchQueued(display);
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
    {
        auto* peer = juce::ComponentPeer::getPeer(i);
        const auto window = reinterpret_cast<::Window>(peer->getNativeHandle());
        system->processPendingPaintsForWindow(window);
        if (system->getNumPaintsPendingForWindow(window) > 0)
            return false;
        peer->performAnyPendingRepaintsNow();
    }
    // The server holds the pixels once it has handled the paints.
    roundTrip(display);
    dispatchQueued(display);
    return true;
}

::testing::AssertionResult paintAtRest(clienttest::MessageLoop& loop)
{
    if (!loop.runUntil([] { return !juce::Desktop::getInstance().getAnimator().isAnimating(); }))
        return ::testing::AssertionFailure() << "still sliding or fading";
    if (!paintNow(loop))
        return ::testing::AssertionFailure() << "the windows did not paint";
    return ::testing::AssertionSuccess();
}

} // namespace guitest
