// Opening web links: which links are handed to the browser, and that the
// browser gets the link as one argument, byte for byte, without a shell.

#include "platform/UrlOpener.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Two tests swap the launch for a lambda and see which links reach it and how its result comes
// back; the last leaves the real launch in place and puts its own xdg-open first on PATH. PATH
// belongs to the whole process, so that test restores it before its later checks can end it early.
struct UrlCase
{
    std::string url;
    bool openable;
};

TEST(UrlOpener, OpensOnlyPlainWebLinks)
{
    // Non-ASCII text passes (c3 a9) but control characters do not, even encoded in UTF-8 (c2 85 is
    // U+0085). The link holding a NUL gives its length, 27, as the literal would otherwise be cut
    // at the NUL.
    const std::vector<UrlCase> cases = {
        {"https://example.invalid/start", true},
        {"http://example.invalid", true},
        {"HTTPS://example.invalid/a?b=1&c=%22", true},
        {"https://example.invalid/AB?source=sv&upn=AB123&utm_source=sonavir", true},
        {"https://example.invalid/caf\xc3\xa9", true},
        {"", false},
        {"https://", false},
        {"ftp://example.invalid/file", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"-https://example.invalid", false},
        {" https://example.invalid", false},
        {"example.invalid", false},
        {"https://example.invalid/\"quoted\"", false},
        {"https://example.invalid/it's", false},
        {"https://example.invalid/`id`", false},
        {"https://example.invalid/a\\b", false},
        {"https://example.invalid/a b", false},
        {"https://example.invalid/a\nb", false},
        {"https://example.invalid/a\tb", false},
        {std::string("https://example.invalid/a\0b", 27), false},
        {"https://example.invalid/\x7f", false},
        {"https://example.invalid/\xc2\x85", false},
    };
    // Declared before the launcher, whose lambda refers to it, so it outlives the launcher.
    std::vector<std::string> launched;
    platform::ScopedUrlLauncher launcher([&](const std::string& url) {
        launched.push_back(url);
        return true;
    });
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(platform::isOpenableUrl(c.url), c.openable);
        // Emptied for each link, so an earlier launch cannot count for this one.
        launched.clear();
        EXPECT_EQ(platform::openUrl(c.url), c.openable);
        if (c.openable)
            EXPECT_EQ(launched, std::vector<std::string>{c.url});
        else
            EXPECT_TRUE(launched.empty());
    }
}

TEST(UrlOpener, ALauncherThatFailsReportsIt)
{
    platform::ScopedUrlLauncher launcher([](const std::string&) { return false; });
    EXPECT_FALSE(platform::openUrl("https://example.invalid/"));
}

// xdg-open is found on PATH; a stand-in there records what it was given.
TEST(UrlOpener, HandsTheLinkToXdgOpenAsOneArgumentWithoutAShell)
{
    testsupport::TempDir dir("url-opener");
    const auto record = dir.path() / "argv";
    const auto script = dir.path() / "xdg-open";
    // printf repeats its format for each argument, so one argument X is recorded as "1|X|" and a
    // split link would raise the count. The mv gives the record its final name only once it is
    // whole.
    testsupport::writeFile(script, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                                       record.string() + ".tmp' '" + record.string() + "'\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const char* oldPath = std::getenv("PATH");
    // Copied because setenv may invalidate the pointer from getenv.
    const std::string savedPath = oldPath ? oldPath : "";
    ::setenv("PATH", (dir.str() + ":" + savedPath).c_str(), 1);

    // Shell syntax in a link stays text when no shell is involved.
    const std::string url = "https://example.invalid/x?a=1&b=$(touch%20pwned);c=${HOME}|d";
    const bool opened = platform::openUrl(url);
    ::setenv("PATH", savedPath.c_str(), 1);
    ASSERT_TRUE(opened);
    // The script is a process of its own and may still be running when openUrl returns.
    ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(record); }));
    EXPECT_EQ(testsupport::readFile(record), "1|" + url + "|");
}

} // namespace
