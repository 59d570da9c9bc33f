/*
 * Hashes two texts byte by byte and merges the results into one number, printed in decimal.
 */
#include "common/PairId.h"

namespace {
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
} // namespace

std::uint64_t Fnv1a64(std::string_view text)
{
    std::uint64_t hash = kFnvOffsetBasis;
    for (const char c : text)
    {
        // Without the cast, a signed char of 0x80 or above would sign-extend and flip the upper 56
        // bits.
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime; // wraps modulo 2^64, as the hash defines
    }
    return hash;
}

PairId MakePairId(std::string_view hostname, std::string_view clientKey)
{
    return Fnv1a64(hostname) ^ Fnv1a64(clientKey);
}

std::string PairIdText(PairId id)
{
    return std::to_string(id);
}
