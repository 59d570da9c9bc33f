#pragma once

#include <chrono>

namespace testsupport {

// Whether this build runs under AddressSanitizer or ThreadSanitizer.
inline constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// A bound on how soon the programs answer, for the build at hand: a
// sanitized server, emulator and test peers, run beside a suite's other
// tests, take up to three times as long.
constexpr std::chrono::milliseconds answeredWithin(std::chrono::milliseconds plain)
{
    return kSanitizedBuild ? 3 * plain : plain;
}

} // namespace testsupport
