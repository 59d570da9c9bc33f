#pragma once

// Keeps the toolkit's window images in use while the windows rest.
//
// On X11, JUCE drops a window's image after 3 s without a paint, and the
// paint that makes it anew also sets the window's bounds again, unchanged.
// A window manager answers that with a configure event, and JUCE takes any
// configure event of a window with a title bar for its title bar being
// dragged: it closes the menu or drop-down list open over the window. A
// click that opened one on a window left still for a few seconds (with no
// hover paint before it) so closed it again at once: the title lit and
// nothing opened. Touching the images once a second costs one timer call;
// the images stay allocated as while the window paints.
//
// One lives at a time (the main window's), on the message thread; it keeps
// every window with a title bar, dialogs included.

#include <juce_events/juce_events.h>

class WindowImageKeeper : private juce::Timer
{
public:
    WindowImageKeeper();
    ~WindowImageKeeper() override;
    WindowImageKeeper(const WindowImageKeeper&) = delete;
    WindowImageKeeper& operator=(const WindowImageKeeper&) = delete;

private:
    static constexpr int kTouchPeriodMs = 1000; // well inside the toolkit's 3 s

    void timerCallback() override;
};
