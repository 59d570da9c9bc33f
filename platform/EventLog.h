#pragma once

#include <string_view>

namespace platform {

// The system event log: syslog (facility daemon), one message per entry, with
// the event source as the syslog identity.
//
// When the environment variable KESTROVAN_EVENTLOG_FILE names a file, entries
// are appended to that file instead, one per line:
//     <kind> <source>: <text>
// with kind "information", "warning" or "error" and one trailing line feed of
// the text dropped. Tests use this to read what a program reported.

enum class EventKind
{
    Information = 0,
    Warning = 1,
    Error = 2
};

// Writes one entry. Never fails: an entry that cannot be written is dropped.
void reportEvent(std::string_view source, std::string_view text, EventKind kind);

constexpr const char* kEventLogFileVariable = "KESTROVAN_EVENTLOG_FILE";

} // namespace platform
