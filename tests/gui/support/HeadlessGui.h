#pragma once

// The JUCE message loop for headless tests of widgets and controllers,
// with no X display at all: JUCE would otherwise connect to DISPLAY, or to
// ":0" when it is unset, and so to whatever server another test or person
// runs there. Components are painted into images instead.

#include "tests/client/ClientTestSupport.h"

#include <cstdlib>

namespace guitest {

// A display name no X server answers on; JUCE then runs without windows.
inline constexpr const char* kNoDisplayName = ":65535";

struct NoDisplay
{
    NoDisplay() { ::setenv("DISPLAY", kNoDisplayName, 1); }
};

// Construct before anything of JUCE's: the display is chosen first.
class HeadlessGui : private NoDisplay, public clienttest::MessageLoop
{};

} // namespace guitest
