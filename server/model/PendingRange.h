#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <set>

// One recorded write of the image, to be sent at the next flush.
struct PendingRange
{
    size_t offset = 0;
    size_t length = 0;
    uint32_t command = 0; // notification sent after the write; 0 none

    auto operator<=>(const PendingRange&) const = default;
};
using PendingRanges = std::set<PendingRange>; // by offset, then length, then command
