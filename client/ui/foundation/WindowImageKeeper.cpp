#include "client/ui/foundation/WindowImageKeeper.h"

#include <juce_gui_basics/juce_gui_basics.h>

WindowImageKeeper::WindowImageKeeper()
{
#if JUCE_LINUX
    startTimer(kTouchPeriodMs);
#endif
}

WindowImageKeeper::~WindowImageKeeper()
{
    stopTimer();
}

void WindowImageKeeper::timerCallback()
{
    // With nothing to repaint this only marks the image as used; with a
    // repaint pending it paints now what the next frame would have.
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        if (auto* peer = juce::ComponentPeer::getPeer(i);
            peer != nullptr && (peer->getStyleFlags() & juce::ComponentPeer::windowHasTitleBar) != 0)
            peer->performAnyPendingRepaintsNow();
}
