// A replaced launcher: what reaches it, and that the previous one returns.

#include "platform/OpenUrl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UrlLauncher, GetsOnlyAcceptedAddressesWhileItIsInstalled)
{
    // Declared outside the block because the launcher keeps a reference to it and must not outlive
    // it.
    std::vector<std::string> launched;
    {
        platform::ScopedUrlLauncher launcher([&](const std::string& url) {
            launched.push_back(url);
            return true;
        });
        EXPECT_TRUE(platform::openUrl("https://example.com/start?upn=AB12&utm_source=sonavir"));
        EXPECT_FALSE(platform::openUrl("javascript:alert(1)"));
        // C2 85 is the UTF-8 form of the control character U+0085 and is refused, while the C3 A9
        // of an accented letter passes below.
        EXPECT_FALSE(platform::openUrl("https://example.com/\xc2\x85next"));
        EXPECT_TRUE(platform::openUrl("https://example.com/caf\xc3\xa9"));
        {
            // Covers the recording launcher until the inner block ends, so this address never
            // reaches launched, and its false becomes the result of openUrl.
            platform::ScopedUrlLauncher failing([](const std::string&) { return false; });
            EXPECT_FALSE(platform::openUrl("https://example.com/failing"));
        }
        EXPECT_TRUE(platform::openUrl("http://example.com/again"));
    }
    EXPECT_EQ(launched, (std::vector<std::string>{"https://example.com/start?upn=AB12&utm_source=sonavir",
                                                  "https://example.com/caf\xc3\xa9", "http://example.com/again"}));
    // Restored: the default launcher is back (no replacement reports it).
    EXPECT_FALSE(platform::setUrlLauncher({}));
}

} // namespace
