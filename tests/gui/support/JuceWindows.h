#pragma once

// Waits on the X server, never on time, for the JUCE windows a test shows
// in its own process (the test's thread being JUCE's message thread).
//
// An xdotool command that has ended has had its input delivered by the X
// server; JUCE reads it from its own connection later, on the message
// thread. A round trip on that connection brings every event the server
// sent before it into JUCE's queue, and JUCE's own handler then dispatches
// them, so no marker input and no pause is needed.

#include "tests/client/ClientTestSupport.h"

#include <gtest/gtest.h>

namespace guitest {

// Every X event the server has sent this process's windows so far (the
// input of an xdotool command that has ended, exposes, mappings) has been
// dispatched, and the messages that posted in turn have run. False without
// an X display, or when the posted messages did not run in time.
bool catchUp(clienttest::MessageLoop& loop);

// A round trip on JUCE's connection and nothing else, as JUCE's own focus
// check makes one: the events the server sent before it wait in Xlib's
// queue, with nothing on the connection to wake the message loop for them.
// False without an X display.
bool roundTripOnly();

// catchUp, then every window paints what it has pending, and the X server
// holds the pixels: a screenshot taken after this shows the windows as
// they are now.
bool paintNow(clienttest::MessageLoop& loop);

// Once nothing slides or fades any more, paintNow: what a screenshot of a
// window at rest needs; the failure says which of the two did not happen.
::testing::AssertionResult paintAtRest(clienttest::MessageLoop& loop);

} // namespace guitest
