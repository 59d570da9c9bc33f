#pragma once

// The program's connection to the display. Without one (no X server, or one
// still starting or resetting) JUCE builds no window and would fail on the
// first use of it; a connection that breaks later makes Xlib end the
// process from within whatever call noticed it, other threads running. Both
// end the program with an error line and an exit code instead.

#include <string>

// Whether the window system has a display; when not, says why in the
// error log ("Unable to open the display ...").
bool displayIsOpen();

// From here on a broken display connection is logged ("Lost the connection
// to the display ...") and ends the process at once with exit code 1,
// running no destructors: the other threads still use what they would
// tear down.
void endOnLostDisplay();
