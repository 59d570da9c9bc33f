#include "platform/OpenUrl.h"

#include "platform/Program.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

namespace platform {

namespace {

constexpr std::size_t kMaxUrlLength = 2048;

bool startsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char expected, char actual) {
               return std::tolower(static_cast<unsigned char>(actual)) == expected;
           });
}

// The launcher may keep running as long as the browser does (some desktops'
// xdg-open waits for it), so it is never waited for; ended ones are reaped.
std::mutex g_childrenMutex;
std::vector<int> g_children;

std::mutex g_launcherMutex;
UrlLauncher g_launcher;

} // namespace

bool isOpenableUrl(const std::string& url)
{
    if (url.empty() || url.size() > kMaxUrlLength)
        return false;
    std::size_t hostStart = 0;
    if (startsWithNoCase(url, "http://"))
        hostStart = 7;
    else if (startsWithNoCase(url, "https://"))
        hostStart = 8;
    else
        return false;
    for (std::size_t i = 0; i < url.size(); ++i)
    {
        const auto c = static_cast<unsigned char>(url[i]);
        if (c < 0x21 || c == 0x7f || c == '"' || c == '\'' || c == '`' || c == '\\')
            return false;
        // U+0080 to U+009F, the C1 controls, are 0xC2 0x80..0x9F in UTF-8.
        if (c == 0xc2 && i + 1 < url.size() && (static_cast<unsigned char>(url[i + 1]) & 0xe0) == 0x80)
            return false;
    }
    // A host must follow the scheme.
    return hostStart < url.size() && url[hostStart] != '/' && url[hostStart] != '?' && url[hostStart] != '#';
}

bool openUrl(const std::string& url)
{
    if (!isOpenableUrl(url))
        return false;
    UrlLauncher launcher;
    {
        std::lock_guard lock(g_launcherMutex);
        launcher = g_launcher;
    }
    if (launcher)
        return launcher(url);
    std::lock_guard lock(g_childrenMutex);
    std::erase_if(g_children, reapProgram);
    const int pid = spawnProgram({"xdg-open", url});
    if (pid < 0)
        return false;
    g_children.push_back(pid);
    return true;
}

UrlLauncher setUrlLauncher(UrlLauncher launcher)
{
    std::lock_guard lock(g_launcherMutex);
    std::swap(g_launcher, launcher);
    return launcher;
}

} // namespace platform
