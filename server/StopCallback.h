#pragma once

#include <functional>

// Handed to each worker's run operation: a worker that fails calls it with
// its exit code, which asks the whole server to stop.
using StopCallback = std::function<void(unsigned int exitCode)>;

// Process exit codes of a run that a failing worker ended.
constexpr int ExitDeviceManagerFailed = 5000;
constexpr int ExitDiscoveryFailed = 5001;
constexpr int ExitClientManagerFailed = 5002;
