#pragma once

// Opening a web address in the user's default browser, through `xdg-open`
// started directly (never through a shell). Only plain http and https
// addresses are opened: text from a server or a settings file must not be
// able to start a program, open a local file or smuggle arguments.

#include <string>

namespace platform {

// An absolute http:// or https:// address with a host, without blanks,
// quotes, backslashes or control characters, at most 2048 bytes.
bool isOpenableUrl(const std::string& url);

// Starts the browser for `url` and returns at once; false when the address
// is refused or the launcher could not be started. Launchers that have
// ended are reaped on the next call.
bool openUrl(const std::string& url);

} // namespace platform
