#pragma once

#include <string_view>

namespace platform {

// The debugger output: standard error, or appended to the file named by the
// environment variable KESTROVAN_DEBUG_OUTPUT when it is set. The text is
// written as it is (the caller supplies line feeds). Never fails.
void debugOutput(std::string_view text);

constexpr const char* kDebugOutputVariable = "KESTROVAN_DEBUG_OUTPUT";

} // namespace platform
