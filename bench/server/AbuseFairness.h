#pragma once

// The abuse benchmark's cases of several clients at once: floods of sets
// from many clients, a flood of snapshot loads and presets, a flood of
// snapshot saves. Each runs twice, on a rig of its own: with nobody
// attacking, then attacked.

#include <string>
#include <utility>
#include <vector>

#include "bench/server/BenchSupport.h"

namespace serverbench {

// The options these cases read, for the program's option list.
std::vector<std::pair<std::string, std::pair<std::string, std::string>>> fairnessOptions();
// Runs the cases named by --fair-cases.
void fairness(const Options& options);

} // namespace serverbench
