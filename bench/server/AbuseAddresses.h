#pragma once

// The abuse benchmark's cases of peers from many addresses, in a network of
// the benchmark's own (as the robustness tests make one): silent connections
// from several addresses, and one address or many churning identities
// beside a colleague's approval request.

#include "bench/server/BenchSupport.h"

namespace serverbench {

// The options these cases read, for the program's option list.
std::vector<std::pair<std::string, std::pair<std::string, std::string>>> addressOptions();

// SILENT FROM MANY ADDRESSES: for each count of --silent-addresses, three
// silent connections from each address, reopened as soon as they close,
// while an approved remote client connects every 100 ms for
// --address-seconds: how often it was admitted and in how long, against the
// same run with nobody attacking.
// CHURN: one address sends fresh client details and a subscription
// --churn-rate times a second for --address-seconds while a colleague on
// another machine waits for approval: the approval messages a second the
// local client hears, and whether the local user's approval of the colleague
// counts at the end, against the same run with nobody churning.
// CHURN FROM MANY ADDRESSES: for each count of --churn-addresses-list, peers
// on that many addresses send fresh client details and a subscription as
// fast as their connections take them, for --address-seconds, while a
// colleague on another machine waits for approval: the approval messages a
// second the local client hears, the identities told their request waits
// that the local client never heard of, and whether the colleague's request
// stayed and its approval counts, against the same run with nobody churning.
void manyAddresses(const Options& options);

// NEWCOMERS DURING A CHURN (case "admission"): for each of --admission-shares (the server's
// share of a core, 0 the whole machine) and each count of
// --admission-addresses, peers on that many addresses churn identities
// (--admission-per-address connections each, a new identity once the last
// is answered, at most --admission-cap connections a second) while a
// colleague asks to be approved, an approved remote client and a new local
// window come in turn every 250 ms, another local client's set is echoed
// and an interface is unplugged and plugged every second: the time until the
// local client hears of the colleague, the admissions, the echo p99 and the
// plug-to-arrival times, each beside the same run with nobody churning.
// Then, for each share, the same run during each flood of --admission-floods
// (tests/support/FirstFrameFlood.h): three connections from each of
// --admission-flood-addresses addresses that never say who they are, each
// opening that way: the newcomers' times to their handshake and the accept
// thread's share of a core, each beside the run with nobody attacking.
// All print why they were skipped where no network of the benchmark's own
// can be made (not root).
void newcomersDuringChurn(const Options& options);

} // namespace serverbench
