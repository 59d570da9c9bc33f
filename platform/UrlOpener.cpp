/*
 * Checks a link and hands it to the replaceable launcher or, when none is set, to xdg-open.
 * openUrl applies the check before either, so a launcher sees only links that passed. The launcher
 * and the list of started children are shared between threads, each under its own mutex.
 */
#include "platform/UrlOpener.h"

#include "platform/RealTime.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

namespace platform {

namespace {

bool startsWithScheme(std::string_view url, std::string_view scheme)
{
    if (url.size() < scheme.size())
        return false;
    return std::equal(scheme.begin(), scheme.end(), url.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// xdg-open returns once the browser has taken the link; the children that
// have ended are collected on the next call, so none lingers for long and
// the caller never waits.
class XdgOpen
{
public:
    bool launch(const std::string& url)
    {
        std::lock_guard lock(m_mutex);
        // Runs before the new start, so a child is looked at again only when another link is
        // opened.
        std::erase_if(m_children, [](int pid) { return reapProgram(pid); });
        const int pid = startProgram("xdg-open", url.c_str());
        if (pid < 0)
            return false;
        m_children.push_back(pid);
        return true;
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_children;
};

struct LauncherSlot
{
    std::mutex mutex;
    UrlLauncher launcher;
};

LauncherSlot& launcherSlot()
{
    // Built on first use, which C++ makes thread-safe.
    static LauncherSlot slot;
    return slot;
}

bool launchWithXdgOpen(const std::string& url)
{
    static XdgOpen opener;
    return opener.launch(url);
}

} // namespace

bool isOpenableUrl(std::string_view url)
{
    std::size_t schemeLength = 0;
    if (startsWithScheme(url, "https://"))
        schemeLength = 8;
    else if (startsWithScheme(url, "http://"))
        schemeLength = 7;
    else
        return false;
    if (url.size() == schemeLength)
        return false;
    for (std::size_t i = 0; i < url.size(); ++i)
    {
        const auto c = static_cast<unsigned char>(url[i]);
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '`' || c == '\\')
            return false;
        // U+0080 to U+009F, the C1 controls, are 0xC2 0x80..0x9F in UTF-8.
        if (c == 0xc2 && i + 1 < url.size())
        {
            const auto next = static_cast<unsigned char>(url[i + 1]);
            if (next >= 0x80 && next <= 0x9f)
                return false;
        }
    }
    return true;
}

bool openUrl(const std::string& url)
{
    if (!isOpenableUrl(url))
        return false;
    // The launcher is copied under the lock and called after its release, so it may itself call
    // setUrlLauncher without a deadlock.
    UrlLauncher launcher;
    {
        auto& slot = launcherSlot();
        std::lock_guard lock(slot.mutex);
        launcher = slot.launcher;
    }
    return launcher ? launcher(url) : launchWithXdgOpen(url);
}

UrlLauncher setUrlLauncher(UrlLauncher launcher)
{
    auto& slot = launcherSlot();
    std::lock_guard lock(slot.mutex);
    // The swap leaves the previous launcher in the parameter, ready to be returned.
    std::swap(slot.launcher, launcher);
    return launcher;
}

} // namespace platform
