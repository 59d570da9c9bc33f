#pragma once

// Opening a web address in the user's default browser, through `xdg-open`
// started directly (never through a shell). Only plain http and https
// addresses are opened: text from a server or a settings file must not be
// able to start a program, open a local file or smuggle arguments.

#include <functional>
#include <string>

namespace platform {

// An absolute http:// or https:// address with a host, without blanks,
// quotes, backslashes or control characters (C1 controls in UTF-8 too), at
// most 2048 bytes.
bool isOpenableUrl(const std::string& url);

// Starts the browser for `url` and returns at once; false when the address
// is refused or the launcher could not be started. Launchers that have
// ended are reaped on the next call.
bool openUrl(const std::string& url);

// What starts the browser for an address that passed the test; true when it
// was handed on. Tests replace it so that no browser starts.
using UrlLauncher = std::function<bool(const std::string& url)>;

// Replaces the launcher and returns the previous one; an empty launcher
// restores xdg-open.
UrlLauncher setUrlLauncher(UrlLauncher launcher);

// While it lives, addresses go to `launcher` instead of the browser.
class ScopedUrlLauncher
{
public:
    explicit ScopedUrlLauncher(UrlLauncher launcher) : m_previous(setUrlLauncher(std::move(launcher))) {}
    ~ScopedUrlLauncher() { setUrlLauncher(std::move(m_previous)); }
    ScopedUrlLauncher(const ScopedUrlLauncher&) = delete;
    ScopedUrlLauncher& operator=(const ScopedUrlLauncher&) = delete;

private:
    UrlLauncher m_previous;
};

} // namespace platform
