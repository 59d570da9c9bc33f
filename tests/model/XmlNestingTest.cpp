// Local XML files are parsed with a recursive parser too: a file nested deeply
// enough must be refused, not overflow the stack.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/XmlNesting.h"
#include "server/model/DeviceDescription.h"
#include "server/model/XmlDeviceClasses.h"

namespace {

// The outer element counts as a level as well, so the deepest point is depth + 1: `nested("r", 2)`
// gives `<r><a><a></a></a></r>`.
std::string nested(const std::string& outer, int depth)
{
    std::string text = "<" + outer + ">";
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    return text + "</" + outer + ">";
}

// Deep enough to overflow a thread's stack inside the parser.
constexpr int kOverflowDepth = 300000;

TEST(XmlNesting, DescriptionFileNestedTooDeeplyIsRefused)
{
    DeviceDescriptionFile file;
    EXPECT_THROW(file.Parse(nested("device", kOverflowDepth)), std::exception);
    DeviceDescriptionFile shallow;
    // The same shape at a small depth must pass, which shows that it is the depth that gets the
    // first text refused.
    EXPECT_NO_THROW(shallow.Parse(nested("device", 3)));
}

TEST(XmlNesting, ClassListNestedTooDeeplyIsRefused)
{
    std::string text = nested("classes", kOverflowDepth);
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    XmlDeviceClasses classes;
    // The class list reports the refusal through its returned pointer, where the description file
    // throws.
    EXPECT_NE(classes.Parse(buffer.data()), nullptr);
}

TEST(XmlNesting, CountsOnlyWhatTheParserOpens)
{
    struct Case
    {
        const char* name;
        std::string text;
        bool deeper;
    };
    // With the outer element added, `kMaxXmlElementDepth - 1` inner ones reach exactly the limit,
    // which is still allowed; one more is too deep. Siblings do not add up, and tags inside a
    // comment, CDATA or an attribute value are plain characters that open nothing.
    const std::vector<Case> cases = {
        {"at the limit", nested("r", kMaxXmlElementDepth - 1), false},
        {"one past", nested("r", kMaxXmlElementDepth), true},
        {"empty elements", "<r>" + std::string(1000, ' ') + "<a/><a/><a/></r>", false},
        {"tags in a comment", "<r><!--" + nested("c", 100) + "--></r>", false},
        {"tags in CDATA", "<r><![CDATA[" + nested("c", 100) + "]]></r>", false},
        {"tags in an attribute", "<r x=\"" + nested("c", 100) + "\"/>", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NestsDeeperThan(c.text.c_str(), kMaxXmlElementDepth), c.deeper) << c.name;
}

} // namespace
