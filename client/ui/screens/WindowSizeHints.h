#pragma once

// The size limits of a resizable top-level window, as the window manager
// reads them. On X11, JUCE writes the window's size hints afresh whenever it
// moves or resizes the window, with its position and size only: the minimum
// and maximum it gave the window manager are gone, and a user could drag the
// window smaller than its minimum. Calling this after each move or resize
// gives them back.

#include <juce_gui_basics/juce_gui_basics.h>

void restoreWindowSizeLimits(juce::Component& window);
