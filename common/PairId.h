#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A client's identity as the protocol carries it: the 64-bit FNV-1a hash of
// its host name XOR that of its client key. Approval messages name a client by
// this number (with its host name), so a decision can be matched to a record of
// the approval list without the key itself going over the wire again.
using PairId = std::uint64_t;

// The published 64-bit FNV-1a hash of the bytes of `text`.
std::uint64_t Fnv1a64(std::string_view text);

// FNV-1a-64 (host name) XOR FNV-1a-64 (client key). Two empty texts give 0.
PairId MakePairId(std::string_view hostname, std::string_view clientKey);

// The id as every message writes it: unsigned decimal.
std::string PairIdText(PairId id);
