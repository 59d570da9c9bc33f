/*
 * Checks how the text of a class list becomes name and model pairs, and how the list is written
 * out again. Tests that need a parsed list build a `ClassesParse`, which parses in its constructor
 * and keeps both the list and the returned pointer. Null means success; otherwise the pointer lies
 * in the buffer that was parsed, so it is of use only while that buffer lives.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/model/XmlDeviceClasses.h"

namespace {

struct ClassesParse
{
    explicit ClassesParse(const std::string& text) : buffer(text.begin(), text.end())
    {
        // `Parse` is given no length, so the text must end in a zero.
        buffer.push_back('\0');
        error = classes.Parse(buffer.data());
    }
    std::vector<std::pair<std::string, std::string>> entries() const
    {
        std::vector<std::pair<std::string, std::string>> result;
        for (const auto& c : classes.Classes())
            result.emplace_back(c.Name(), c.Model());
        return result;
    }
    // Only meaningful after a failed parse, so the tests assert that `error` is not null first.
    size_t errorOffset() const { return static_cast<size_t>(error - buffer.data()); }

    std::vector<char> buffer;
    XmlDeviceClasses classes;
    const char* error = nullptr;
};

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(XmlDeviceClassesTest, ReadsClassesInFileOrder)
{
    ClassesParse parse("<?xml version=\"1.0\"?>\n<classes>\n"
                       "  <class name=\"Velk\">X</class>\n"
                       "  <other>ignored</other>\n"
                       "  <class name=\"Quindel\" extra=\"1\">X</class>\n"
                       "  <class name=\"Moravel\">Moravel MC (2nd Gen) &amp; co</class>\n"
                       "</classes>");
    EXPECT_EQ(parse.error, nullptr);
    EXPECT_EQ(parse.entries(), (Entries{{"Velk", "X"}, {"Quindel", "X"}, {"Moravel", "Moravel MC (2nd Gen) & co"}}));
}

TEST(XmlDeviceClassesTest, OtherRootReadsNothingButSucceeds)
{
    ClassesParse parse("<devices><class name=\"Velk\">X</class></devices>");
    EXPECT_EQ(parse.error, nullptr);
    EXPECT_TRUE(parse.entries().empty());
}

TEST(XmlDeviceClassesTest, InvalidClassFailsTheWholeList)
{
    // In turn: another attribute before the name (one after it is accepted above), an empty name,
    // an empty model, and an element where the model text belongs.
    for (const char* bad : {"<class id=\"1\" name=\"Velk\">X</class>", "<class name=\"\">X</class>",
                            "<class name=\"Velk\"></class>", "<class name=\"Velk\"><b>X</b></class>"})
    {
        SCOPED_TRACE(bad);
        // A valid class comes first, so the empty result below shows that entries already read are
        // dropped too.
        const std::string text = std::string("<classes><class name=\"Quindel\">Q</class>") + bad + "</classes>";
        ClassesParse parse(text);
        ASSERT_NE(parse.error, nullptr);
        EXPECT_EQ(parse.classes.ErrorText(), "Invalid element");
        EXPECT_EQ(text.substr(parse.errorOffset(), 5), "class") << "the error points at the bad node";
        EXPECT_TRUE(parse.entries().empty());
    }
}

TEST(XmlDeviceClassesTest, MalformedXmlReportsPosition)
{
    ClassesParse parse("<classes><class name=\"Velk\">X</clas></classes>");
    ASSERT_NE(parse.error, nullptr);
    EXPECT_FALSE(parse.classes.ErrorText().empty());
    EXPECT_LT(parse.errorOffset(), parse.buffer.size());
}

TEST(XmlDeviceClassesTest, WritesItself)
{
    // The entities are decoded on reading, so getting the same text back shows that writing
    // escapes them again.
    ClassesParse parse("<classes><class name=\"Q &quot;1&quot;\">A&lt;B</class></classes>");
    std::ostringstream stream;
    parse.classes.Write(stream, true);
    EXPECT_EQ(stream.str(), "<classes><class name=\"Q &quot;1&quot;\">A&lt;B</class></classes>");

    XmlDeviceClasses empty;
    std::ostringstream emptyStream;
    empty.Write(emptyStream, true);
    EXPECT_EQ(emptyStream.str(), "<classes/>");
}

} // namespace
