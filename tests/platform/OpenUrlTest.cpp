/*
 * Checks which addresses isOpenableUrl accepts and that openUrl passes an accepted one unchanged
 * to the xdg-open found on PATH. The launcher tests put a recording script at the front of PATH,
 * then wait for its output file, because the script may still be running when openUrl returns.
 * PATH is shared by the whole process, so whoever changes it puts it back.
 */
#include "platform/OpenUrl.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

TEST(OpenUrl, AcceptsOnlyPlainHttpAndHttpsAddresses)
{
    struct Case
    {
        const char* url;
        bool openable;
    };
    const Case cases[] = {
        {"https://support.example.com/article?id=12#top", true},
        {"HTTP://example.com", true},
        {"http://127.0.0.1:8080/x", true},
        {"", false},
        {"https://", false},
        {"https:///etc/passwd", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com", false},
        {"--help", false},
        {"https://example.com/a b", false},
        {"https://example.com/\"x", false},
        {"https://example.com/'x", false},
        {"https://example.com/`id`", false},
        {"https://example.com/\\x", false},
        {"https://example.com/\nx", false},
        {"https://example.com/\x7f", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::isOpenableUrl(c.url), c.openable) << c.url;
    // 2120 characters, each acceptable by itself, so length alone is the reason for refusal.
    EXPECT_FALSE(platform::isOpenableUrl("https://example.com/" + std::string(2100, 'a')));
}

// A stand-in launcher on PATH records the arguments it was given.
class OpenUrlLauncherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Kept for TearDown, and also appended after the script's folder, since the script itself
        // needs mv from the old PATH.
        m_savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        const auto script = m_dir.path() / "xdg-open";
        // Writes one argument per line to a temporary name and then renames it, so once the .args
        // file exists it is complete and waiting for its existence is enough. $0 is the script's
        // own path, which puts the file where argsFile() looks.
        testsupport::writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                                       "mv \"$0.args.tmp\" \"$0.args\"\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        ::setenv("PATH", (m_dir.str() + ":" + m_savedPath).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", m_savedPath.c_str(), 1); }

    std::filesystem::path argsFile() const { return m_dir.path() / "xdg-open.args"; }

    testsupport::TempDir m_dir{"open-url"};
    std::string m_savedPath;
};

TEST_F(OpenUrlLauncherTest, PassesTheAddressAsOneArgumentWithoutAShell)
{
    // A shell would split this at the semicolon and the ampersand, run touch and expand $(id). One
    // unchanged line in the record proves it arrived as a single argument.
    const std::string url = "https://example.com/a;touch${IFS}pwned&b=$(id)";
    ASSERT_TRUE(platform::openUrl(url));
    ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(argsFile()); }));
    EXPECT_EQ(testsupport::readFile(argsFile()), url + "\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

TEST_F(OpenUrlLauncherTest, RefusedAddressesStartNothing)
{
    EXPECT_FALSE(platform::openUrl("file:///etc/passwd"));
    EXPECT_FALSE(platform::openUrl(""));
    // A later good address proves the launcher works, so nothing ran before.
    ASSERT_TRUE(platform::openUrl("http://example.com/"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(argsFile()); }));
    EXPECT_EQ(testsupport::readFile(argsFile()), "http://example.com/\n");
}

TEST(OpenUrlWithoutLauncher, ReportsFailure)
{
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    // PATH names only an empty folder and the address is a good one, so the failure can only come
    // from the missing launcher.
    testsupport::TempDir empty{"open-url-empty"};
    ::setenv("PATH", empty.str().c_str(), 1);
    EXPECT_FALSE(platform::openUrl("https://example.com/"));
    ::setenv("PATH", saved.c_str(), 1);
}

} // namespace
