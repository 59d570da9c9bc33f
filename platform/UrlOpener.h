#pragma once

// Opening a web link in the user's default browser (ShellExecute with a URL):
// `xdg-open` started with posix_spawnp, never through a shell. Only plain
// http and https links are opened; anything else is refused, so a link that
// came over the network cannot start another program or smuggle in options.

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// True for a link that starts with "http://" or "https://" (scheme in any
// case), has something after it, and holds no quotes, backslashes, blanks
// or control characters (C0, DEL, and C1 written as UTF-8).
bool isOpenableUrl(std::string_view url);

// What actually starts the browser: given a link that passed the test, true
// when it was handed on.
using UrlLauncher = std::function<bool(const std::string& url)>;

// Opens the link when it is openable; false when it was refused or could not
// be handed on. Children started by earlier calls that have ended are
// collected here.
bool openUrl(const std::string& url);

// Replaces the launcher (tests, so that no browser starts) and returns the
// previous one; an empty launcher restores xdg-open. Message thread.
UrlLauncher setUrlLauncher(UrlLauncher launcher);

// While it lives, links go to `launcher` instead of the browser.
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
