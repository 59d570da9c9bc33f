#pragma once

// The size limits of a resizable top-level window, as the window manager
// reads them. On X11, JUCE writes the window's size hints afresh whenever it
// moves or resizes the window, with its position and size only: the minimum
// and maximum it gave the window manager are gone, and a user could drag the
// window smaller than its minimum. Calling this after each move or resize
// gives them back. JUCE also writes them on every configure event the window
// manager sends, changed or not, with the frame taken off the limits, for a
// window whose peer holds a constrainer: this takes the constrainer off the
// peer (JUCE gives it back on each move and resize, so this is called after
// those), and the limits are read from the window's own.

#include <juce_gui_basics/juce_gui_basics.h>

void restoreWindowSizeLimits(juce::ResizableWindow& window);
