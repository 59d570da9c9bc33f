#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "common/PairId.h"

// The approval requests the local clients have been told of. A client that
// is not approved asks again with every subscription; its request goes to
// the local clients once, and again only after something about it changed
// (a decision on it, its record dropped or removed). Identities are kept
// newest first up to kCapacity (more than the approval list keeps records
// that are not approved), so the memory stays bounded whoever asks; one that
// falls out is merely announced once more.
//
// Thread-safe; its mutex is a leaf.
class AnnouncedRequests
{
public:
    static constexpr std::size_t kCapacity = 128;

    // True when the request of this identity is to be announced now: it was
    // not, or changed since. It then counts as announced.
    bool TakeFirst(const std::string& hostname, PairId id);
    // Something about the identity changed: its next request is announced.
    void Forget(const std::string& hostname, PairId id);

private:
    std::mutex m_mutex;
    std::deque<std::pair<std::string, PairId>> m_announced; // newest last
};
