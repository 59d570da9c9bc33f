// Faults the fuzz targets of tests/fuzz found, kept as unit tests.

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "server/ClientProtocol.h"

namespace robustness {
namespace {

// A character reference to code 0 ("&#0;", and "&#;" without digits) puts a
// zero byte into a parsed attribute value. Values end there, as payloads
// do, so no zero reaches a host name, an item value or a message written
// from them.
TEST(FuzzFinding, ACharacterReferenceToZeroEndsTheValue)
{
    for (const char* reference : {"&#0;", "&#;", "&#x0;"})
    {
        SCOPED_TRACE(reference);
        const std::string value = std::string("host") + reference + "tail";

        const ApprovalRequest approval =
            ParseApproval("<approval hostname=\"" + value + "\" id=\"7\" authorised=\"true\"/>");
        EXPECT_EQ(approval.hostname, "host");

        // The approval message written from it reads back the same.
        ApprovalMessage message;
        message.hostname = approval.hostname;
        message.id = approval.id;
        message.authorised = true;
        std::ostringstream written;
        WriteApprovalMessage(written, message);
        EXPECT_EQ(written.str().find('\0'), std::string::npos);
        EXPECT_EQ(ParseApproval(written.str()), approval);

        const SetRequest set = ParseSetCommand("<set devid=\"1\"><item id=\"2\" value=\"" + value + "\"/></set>");
        ASSERT_EQ(set.items.size(), 1u);
        EXPECT_EQ(set.items[0].value, "host");
    }
}

} // namespace
} // namespace robustness
