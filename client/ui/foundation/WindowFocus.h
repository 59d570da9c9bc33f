#pragma once

// Gives the keyboard focus back to a window once a menu or a dialog that
// had it has closed.
//
// On X11 a closing menu or dialog leaves the focus wherever the X server
// reverts it (the root window, when no window manager hands it on), and
// JUCE asks for it back stamped with the window's last input time, which
// the server ignores as older than the closing window's own request: keys
// then reach nobody until the user clicks into the window. This asks for it
// as of now, which the server honours, and tells the window manager, where
// there is one, too.

#include <juce_gui_basics/juce_gui_basics.h>

// The window of `component` (itself, when it is on the desktop) takes the
// keyboard focus, and `component` JUCE's; nothing when it is not showing, or
// when a menu or dialog it is not part of is open.
void takeKeyboardFocus(juce::Component& component);

// Later on the message thread, once the closing window is gone: the same for
// `to` (the component the menu or dialog came from) while it is showing,
// else for the showing component that holds the keyboard focus, else the
// first showing top-level window, whose menu bar unlights a title the
// pointer has left meanwhile; then the window events that the closing
// brought are handled (what the closed window covered is painted again).
// Every menu and dialog calls it as it closes.
void returnKeyboardFocusLater(juce::Component* to = nullptr);
