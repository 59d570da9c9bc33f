#pragma once

// The abuse benchmark's case of a peer that reconnects: one remote peer that
// is not approved connects, says who it is, reads once (waiting up to 50 ms
// for something to read) and leaves, over and over, in a network of the benchmark's own (as the robustness tests
// make one).

#include "bench/server/BenchSupport.h"

namespace serverbench {

// The options this case reads, for the program's option list.
std::vector<std::pair<std::string, std::pair<std::string, std::string>>> reconnectOptions();

// RECONNECTING PEER: "Quindel QA USB" and "Quindel QB" plugged; for
// --reconnect-seconds the peer reconnects while a local client sets a
// nickname and waits for the echo, again and again, an approved remote
// client connects every 100 ms, and the "Quindel QB" is unplugged and
// plugged again every second (a listening local client times each plug to
// its arrival); then Ctrl-C, the peer still at it. Prints the peer's
// connections and the handshakes it was given, the warnings naming it, the
// echo (p50, p99, max), the admissions, plug to arrival, the server's peak
// and final resident size and Ctrl-C to exit, against the same run with
// nobody attacking. Prints why it was skipped where no network of the
// benchmark's own can be made (not root).
void reconnectingPeer(const Options& options);

} // namespace serverbench
