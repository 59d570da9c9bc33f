#pragma once

// The abuse benchmark's cases of peers that are not approved, played from
// other machines' addresses (a network namespace of the benchmark's own, as
// the robustness tests make one): large frames and silent connections.

#include "bench/server/BenchSupport.h"

namespace serverbench {

// A connection from `source` to the server on loopback; -1 when it failed.
int connectFrom(std::uint16_t port, const char* source);
bool sendAll(int fd, const std::string& bytes);
// Whether the server has closed the connection (what it sent is dropped).
bool closedByServer(int fd);

// One connection of the approved remote client "trusted-pc" (listed in
// auth.csv as approved) from the last of the other remote addresses:
// admitted when its details are answered and its keep-alive echoed.
bool admitOnce(std::uint16_t port, Admission& admission);

// The options these cases read, for the program's option list.
std::vector<std::pair<std::string, std::pair<std::string, std::string>>> peerOptions();

// UNAPPROVED FRAMES: peers that are not approved send frames of
// --frame-mib MiB, reconnecting as soon as they are closed, for --peer-seconds;
// the server's peak resident size and a local client's keep-alive echo,
// against the same run with nobody attacking.
// SILENT CONNECTIONS: twelve silent connections from one address that is not
// approved, reopened as soon as they close; an approved remote client from
// another machine connects again and again: how often it is admitted, and
// in how long, against the same run with nobody attacking; then, every
// place taken, whether it still gets in.
// Both print why they were skipped where no network of the benchmark's own
// can be made (not root).
void unapprovedPeers(const Options& options);

} // namespace serverbench
