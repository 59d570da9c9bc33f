#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/PairId.h"
#include "server/AddressEvents.h"

// What the local clients have been told of the approval list, and what waits
// to be told. A client that is not approved asks again with every
// subscription; its request goes to the local clients once, and again only
// after something about it changed (a decision on it, its record dropped or
// removed). A record dropped to make room is told of as removed only when
// the local clients may know it (its request was told, or a local client's
// handshake listed it); a request dropped before it was told is never told.
//
// The messages are bounded, not the requests: every request listed is told
// as soon as a budget of kMessagesPerSecond messages a second (kBurst at
// once) allows, removals and requests alike: removals first (the local
// clients drop a record before they hear of another, so they never hold more
// records than the list keeps), then requests in the order made, but the
// addresses in turn (the next is of the address told of least lately). A
// request of an address never told of goes before the removals while each
// local client holds fewer than kMaxHeld records, so a machine that asks
// once is heard of within a few messages however many addresses churn. What
// a local client may hold is counted for each connected one: what a client
// that went was shown or told costs neither removals nor a place. Identities
// are remembered newest first up to kCapacity (more than the approval list
// keeps records that are not approved), and what waits is at most one
// message per identity, so the memory stays bounded whoever asks; one that
// falls out is merely told once more, or a removal of it not told.
//
// Not thread-safe: its owner (ApprovalAnnouncer) guards it with its lock.
class AnnouncedRequests
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kCapacity = 128;
    static constexpr double kMessagesPerSecond = 6;
    static constexpr double kBurst = 8;
    // As many records as the approval list keeps that are not approved.
    static constexpr std::size_t kMaxHeld = 64;

    // A local client that got a handshake list (its id).
    using Holder = std::uint32_t;

    struct Announcement
    {
        std::string hostname;
        PairId id = 0;
        bool removal = false;        // the record went; else a request waits
        std::uint32_t address = 0;   // whose it is (IPv4; 0 when not known)
        std::uint64_t queued = 0;    // its place in the order of all queued, from 1
        std::vector<Holder> holders; // of a removal: the local clients that may hold the record
    };

    // A request is on the list: it waits to be told unless the local clients
    // heard of it since it last changed.
    void Requested(const std::string& hostname, PairId id, std::uint32_t address = 0);
    // The record went to make room.
    void Dropped(const std::string& hostname, PairId id, std::uint32_t address = 0);
    // The local clients were told of a decision on the record (`removed`: it
    // was erased): nothing about it waits, and its next request is told.
    void Decided(const std::string& hostname, PairId id, bool removed);
    // A local client's handshake listed these records to `to`. Returns the
    // place of the last message queued so far: what waits up to it is older
    // than that handshake, which told the same or more, so that client needs
    // none of it.
    std::uint64_t Shown(const std::vector<Holder>& to, const std::vector<std::pair<std::string, PairId>>& records);
    // The local client has gone: it holds nothing any more.
    void Gone(Holder holder);

    // The messages the budget pays for now, in order; `nextDue` is when the
    // next one waiting is paid for (Clock::time_point::max() when none waits).
    std::vector<Announcement> TakeDue(Clock::time_point now, Clock::time_point& nextDue);
    bool Waiting() const;

private:
    struct Identity
    {
        std::string hostname;
        PairId id = 0;
        bool heard = false;          // its request was told since it last changed
        std::vector<Holder> holders; // the local clients that may hold its record
    };
    Identity* Find(const std::string& hostname, PairId id);
    Identity& Remember(const std::string& hostname, PairId id);
    void Forget(const std::string& hostname, PairId id);
    // Drops what waits for the identity; true when something did.
    bool Unqueue(const std::string& hostname, PairId id);

    // Every local client that got a list now may hold the record.
    void HeldByAll(Identity& identity) const { identity.holders = m_holders; }
    // The most records a connected local client may hold.
    std::size_t MostHeld() const;

    // When each address was last told of, as a count of messages.
    std::uint64_t ToldAt(std::uint32_t address) const;

    // When each address was last told of, as a count of messages; at most
    // kCapacity addresses, never forgotten for age.
    AddressEvents<std::uint64_t> m_toldAt{kCapacity, std::numeric_limits<std::uint64_t>::max()};
    std::uint64_t m_told = 0;
    std::vector<Holder> m_holders;      // the local clients that got a list
    std::deque<Identity> m_identities;  // newest last
    std::deque<Announcement> m_waiting; // in order
    std::uint64_t m_queued = 0;         // messages queued so far
    double m_budget = kBurst;
    Clock::time_point m_budgetAt{};
};
