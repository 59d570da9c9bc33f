#pragma once

// The abuse benchmark's case of giant snapshot loads, run twice on a rig of
// its own: with nobody attacking, then attacked.

#include <string>
#include <utility>
#include <vector>

#include "bench/server/BenchSupport.h"

namespace serverbench {

// The options this case reads, for the program's option list.
std::vector<std::pair<std::string, std::pair<std::string, std::string>>> giantSnapshotOptions();
// Runs the case unless --giant-loads is 0.
void giantSnapshotLoads(const Options& options);

} // namespace serverbench
