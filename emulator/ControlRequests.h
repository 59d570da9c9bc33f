#pragma once

// The control requests: what kestrovan-emuctl sends (one line, its fields
// split at tabs) and Emulator::control answers, with text that ends "ok" or
// starts "error: ".
//
// Each request is one row of the table in ControlRequests.cpp: its name (one
// word, or two for a family such as "fault status"), its arguments as the
// usage shows them, one line of help, and its handler, which works through
// Emulator's public interface. The usage text, the "help" request and the
// check for missing arguments all come from the row, so adding a request is
// adding a row.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

class Emulator;

struct ControlRequest
{
    std::string_view name;      // "plug", "fault status"
    std::string_view arguments; // "MODEL [SERIAL]": words in brackets may be left out
    std::string_view help;      // one line
    // Gets the fields after the name, at least as many as `arguments`
    // requires; writes its answer lines (before the final "ok") to `out` and
    // throws std::exception with the error text.
    void (*handler)(Emulator& emulator, const std::vector<std::string>& arguments, std::ostream& out);
};

// Every control request, in the order the usage lists them.
const std::vector<ControlRequest>& controlRequests();

// The usage text: one entry per request (name, arguments, help), then what
// the argument words mean. With a topic, only the requests whose name starts
// with that word.
std::string controlUsage(std::string_view topic = {});

// Runs one request (its fields, the name first) against the emulator.
std::string runControlRequest(Emulator& emulator, const std::vector<std::string>& request);

} // namespace emulator
