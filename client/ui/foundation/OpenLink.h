#pragma once

// Opens a web link in the user's browser, or says in the error log why it
// did not: a click that opens nothing leaves the user, and whoever reads
// the log afterwards, a reason.

#include <string>

// `what` names the link in the log lines ("quick start", "online help"):
// "<What> link refused: not a plain http or https link" for a link that is
// not opened on principle (its text is not logged), and "Unable to open the
// <what> link: " with the link when no browser could be started for it.
// True when the link was handed to the browser.
bool openLink(const std::string& url, const std::string& what);
