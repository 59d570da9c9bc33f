#pragma once

#include "bench/server/BenchSupport.h"

namespace serverbench {

// WARNINGS: a server that logs to its files; a few error lines of its
// history first, then peers from `warnings-addresses` source addresses send
// malformed client details for `warnings-seconds`, each a warning that names
// its address. Prints the warnings made, the lines and bytes they added to
// the log files (per second), against the same time with nobody attacking,
// and whether the history is still in the log files after the attack.
// Needs a network namespace of its own (root): it skips and says so
// elsewhere.
void warningsFromManyAddresses(const Options& options);

} // namespace serverbench
