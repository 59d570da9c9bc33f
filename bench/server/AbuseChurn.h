#pragma once

// The abuse benchmark's cases of identities that change or repeat, and of a
// large approval list at the start.

#include "bench/server/BenchSupport.h"

namespace serverbench {

// The options these cases read, for the program's option list.
std::vector<std::pair<std::string, std::pair<std::string, std::string>>> churnOptions();

// CHURN: peers on --churn-addresses loopback addresses (127.0.0.2 on) each
// present a new identity and subscribe, as fast as they are answered,
// reconnecting when closed; REPEAT: --repeaters connections send the same
// client details over and over. Meanwhile a local client subscribed to an
// interface sets its nickname and waits for the echo: its echo times
// against the same run with nobody attacking.
void identityChurn(const Options& options);

// LIST: auth.csv of each of --list-records records not approved (and three
// approved): the time from the start to listening, and from Ctrl-C during
// the load to the exit, against the same with no auth.csv.
void largeApprovalList(const Options& options);

} // namespace serverbench
