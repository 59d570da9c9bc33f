/*
 * Checks the base that the model's XML elements share: writing with escapes, dirty marks that
 * climb to the parents, enum lists, and the helpers that walk attributes and children.
 * Descriptions are read through rapidxml nodes and snapshots through tinyxml2, and the two differ
 * in how strictly they read numbers. `TestElement` gives the tests a tree they can fill by hand,
 * while the escaping test has its output read back by a strict parser.
 */
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>
#include <tinyxml2.h>

#include "ModelTestSupport.h"
#include "server/model/XmlElement.h"
#include "tests/support/StrictXml.h"

namespace {

using modeltest::errorOf;
using modeltest::ParsedXml;

// A small tree: a root with attributes and a child list.
class TestElement : public XmlElement
{
public:
    TestElement(XmlElement* parent, const char* name) : XmlElement(parent), m_name(name) {}

    const char* ElementName() const override { return m_name; }
    void WriteAttributes(std::ostream& stream) const override
    {
        for (const auto& [name, value] : attributes)
            writeXmlAttribute(stream, name.c_str(), value);
    }
    // The result tells `Write` whether there was any content; with false the element ends as one
    // empty tag, such as `<clocking/>`.
    bool WriteChildren(std::ostream& stream) const override
    {
        for (const auto* child : children)
            child->Write(stream, true);
        return !children.empty();
    }

    std::vector<std::pair<std::string, std::string>> attributes;
    // Not owned: the children must outlive each write of this element.
    std::vector<const XmlElement*> children;

private:
    const char* m_name;
};

std::string written(const XmlElement& element, bool withChildren = true)
{
    std::ostringstream stream;
    element.Write(stream, withChildren);
    return stream.str();
}

std::string escaped(std::string_view text)
{
    std::ostringstream stream;
    writeXmlEscaped(text, stream);
    return stream.str();
}

TEST(XmlElementWrite, ElementWithAndWithoutContent)
{
    TestElement root(nullptr, "device");
    root.attributes = {{"id", "3"}, {"model", "A \"B\" & <C>"}};
    TestElement child(&root, "clocking");
    root.children = {&child};

    EXPECT_EQ(written(child), "<clocking/>");
    EXPECT_EQ(written(root), "<device id=\"3\" model=\"A &quot;B&quot; &amp; &lt;C&gt;\"><clocking/></device>");
    // Without children an element with content is written as one empty tag.
    EXPECT_EQ(written(root, false), "<device id=\"3\" model=\"A &quot;B&quot; &amp; &lt;C&gt;\"/>");
}

// Every text goes out so that a conforming parser reads it back: the
// specials as entities, tab and line breaks as references (an attribute value
// keeps them), what XML cannot carry as U+FFFD, one for each ill-formed part.
TEST(XmlElementWrite, EscapingGivesTextsEveryParserReads)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case
    {
        const char* name;
        std::string text;
        std::string written;
        bool carried; // isXmlText
    };
    // A sequence that starts well but is cut short gives one U+FFFD: E2 82 is a valid start. A
    // byte that cannot continue the one before it counts on its own: E0 must be followed by A0 to
    // BF, so E0 80 AF gives three, and with C0 AF before it the row expects five. The surrogate ED
    // A0 80 gives three for the same reason.
    const Case cases[] = {
        {"specials", "a\"b&c<d>e'f", "a&quot;b&amp;c&lt;d&gt;e'f", true},
        {"repeated", "&&", "&amp;&amp;", true},
        {"empty", "", "", true},
        {"tab and line breaks", "a\tb\nc\rd", "a&#9;b&#10;c&#13;d", true},
        {"UTF-8 of 2, 3 and 4 bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5\xEF\xBF\xBD",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5\xEF\xBF\xBD", true},
        {"C1 controls and DEL, which XML allows", "\x7F\xC2\x85", "\x7F\xC2\x85", true},
        {"control characters", std::string("a\x01") + "b\x1F" + '\0', "a" + fffd + "b" + fffd + fffd, false},
        {"bytes that are not UTF-8", std::string("\xFF") + "a\xFE\x80", fffd + "a" + fffd + fffd, false},
        {"overlong form", "\xC0\xAF\xE0\x80\xAF", fffd + fffd + fffd + fffd + fffd, false},
        {"sequence cut short", "a\xE2\x82", "a" + fffd, false},
        {"sequence cut by another character", "\xE2\x82<", fffd + "&lt;", false},
        {"encoded surrogate", "\xED\xA0\x80x", fffd + fffd + fffd + "x", false},
        {"U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", fffd + fffd, false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80\xF5", fffd + fffd + fffd + fffd + fffd, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string out = escaped(c.text);
        EXPECT_EQ(out, c.written);
        EXPECT_EQ(isXmlText(c.text), c.carried);
        // `xmlCarriedText` must leave a text unchanged exactly when `isXmlText` accepts it, so the
        // two cannot drift apart.
        EXPECT_EQ(xmlCarriedText(c.text) == c.text, c.carried);
        // The same output goes into an attribute and into element text, since one escaped form has
        // to be well-formed in both places. This holds for the texts XML cannot carry as well.
        const std::string document = "<item value=\"" + out + "\">" + out + "</item>";
        EXPECT_EQ(testsupport::strictXmlError(document), "");
        // Read back, a text XML carries is the text itself.
        if (c.carried)
        {
            const auto items = testsupport::strictElements(document, "item");
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(items[0].at("value"), c.text);
        }
    }
}

// Marking climbs from the element to the root and stops at the first one already marked. The rule
// this sets for callers: a mark left on a middle element keeps later changes below it from
// reaching the root.
TEST(XmlElementTree, MarkDirtyUpwardStopsAtMarkedAncestor)
{
    TestElement root(nullptr, "device");
    TestElement feature(&root, "outputs");
    TestElement channel(&feature, "output");
    TestElement sibling(&feature, "output");

    XmlElement::MarkDirtyUpward(&channel);
    EXPECT_TRUE(channel.IsDirty());
    EXPECT_TRUE(feature.IsDirty());
    EXPECT_TRUE(root.IsDirty());

    // The update pass clears the root only; a second mark below an already
    // marked parent sets only the child.
    ASSERT_TRUE(root.TestAndClearDirty());
    // `feature` is still marked from the first call, so the climb ends there and the cleared root
    // stays clear.
    sibling.MarkChanged();
    EXPECT_TRUE(sibling.IsDirty());
    EXPECT_FALSE(root.IsDirty());

    // A marked element leaves its ancestors alone.
    XmlElement::MarkDirtyUpward(&channel);
    // Here `channel` itself is still marked, so the climb ends before it reaches any parent.
    EXPECT_FALSE(root.IsDirty());
}

// Unlike the elements above, an enum list without entries keeps separate start and end tags. The
// option of an entry is not written: "3" does not show up in the output.
TEST(EnumListTest, WritesIdAndEntriesEvenWhenEmpty)
{
    EnumList list(nullptr, "preset");
    list.SetId(9);
    EXPECT_EQ(written(list), "<preset id=\"9\"></preset>");
    list.Append("Live \"A\"", "3");
    list.Append("Studio");
    EXPECT_EQ(written(list), "<preset id=\"9\"><enum value=\"Live &quot;A&quot;\"/><enum value=\"Studio\"/></preset>");
}

TEST(EnumListTest, ReadsEntriesFromDescription)
{
    // The unknown attribute `other` is passed over without an error, and `value` is given twice to
    // show which one counts.
    ParsedXml xml("<preset><enum value=\"Mix &amp; Match\" option=\"2\" other=\"x\"/>"
                  "<enum option=\"7\" value=\"first\" value=\"second\"/></preset>");
    EnumList list(nullptr, "preset");
    list.ReadDeviceXml(xml.root());
    ASSERT_EQ(list.Size(), 2u);
    EXPECT_EQ(list.Entries()[0].Value(), "Mix & Match");
    EXPECT_EQ(list.Entries()[0].Option(), "2");
    EXPECT_EQ(list.Entries()[1].Value(), "second") << "a later attribute of the same name wins";
    EXPECT_EQ(list.Entries()[0].Parent(), &list);

    // Reading again appends.
    list.ReadDeviceXml(xml.root());
    // The list is not emptied first, so two entries read twice make four. A caller who wants fresh
    // entries needs a fresh list.
    EXPECT_EQ(list.Size(), 4u);
}

// A child of the wrong type has its own message, while an entry without a value fails with the
// general "XML error".
TEST(EnumListTest, DescriptionErrors)
{
    ParsedXml wrongChild("<preset><enum value=\"a\"/><item value=\"b\"/></preset>");
    EnumList list(nullptr, "preset");
    EXPECT_EQ(errorOf([&] { list.ReadDeviceXml(wrongChild.root()); }), "Invalid element type in enum list");

    ParsedXml noValue("<preset><enum option=\"1\"/></preset>");
    EnumList other(nullptr, "preset");
    EXPECT_THROW(other.ReadDeviceXml(noValue.root()), XmlElement::Exception);
    try
    {
        other.ReadDeviceXml(noValue.root());
    }
    catch (const XmlElement::Exception& error)
    {
        EXPECT_STREQ(error.what(), "XML error");
    }
}

// `Find` compares the value text, case included. `FindByNumber` compares the option as a number,
// or the value if the entry has no option, and goes through the entries in order, so an entry that
// is not a number matters only if no match comes before it.
TEST(EnumListTest, FindAndFindByNumber)
{
    EnumList list(nullptr, "mode");
    list.Append("Line", "1");
    list.Append("Inst", "x");
    list.Append("Mic", "3");
    list.Append("0x10");

    ASSERT_NE(list.Find("Inst"), nullptr);
    EXPECT_EQ(list.Find("Inst")->Option(), "x");
    EXPECT_EQ(list.Find("inst"), nullptr);

    ASSERT_NE(list.FindByNumber(1), nullptr);
    EXPECT_EQ(list.FindByNumber(1)->Value(), "Line");
    // The entry "x" stops the search before "Mic" is reached.
    EXPECT_EQ(errorOf([&] { list.FindByNumber(3); }), "Enum does not evaluate to uint");

    EnumList numbers(nullptr, "mode");
    numbers.Append("0x10");
    numbers.Append("5");
    // "0x10" has no option, so its value is read, as hexadecimal: 16.
    ASSERT_NE(numbers.FindByNumber(16), nullptr);
    // With every entry a number, a missing one gives null rather than an error.
    EXPECT_EQ(numbers.FindByNumber(4), nullptr);
}

// Each entry points to its list as parent. Copied as they are, the entries would still point to
// the first list and mark or follow the wrong one, so copying must set the parent anew.
TEST(EnumListTest, CopyKeepsEntriesParentedToTheCopy)
{
    EnumList list(nullptr, "mode");
    list.Append("A");
    EnumList copy(list);
    EXPECT_EQ(copy.Entries()[0].Parent(), &copy);
}

TEST(XmlIteration, AttributesThenChildrenInDocumentOrder)
{
    ParsedXml xml("<routing num=\"0x40\" num-m=\"32\" bad=\"12 \"><a/><b/>text</routing>");
    std::vector<std::string> seen;
    forEachAttributeAndChild(
        xml.root(), [&](XmlAttribute* a) { seen.push_back("@" + std::string(a->name())); },
        [&](XmlNode* n) { seen.push_back(nodeName(n)); });
    // The text after `<b/>` is a child node too and comes last, with an empty name, so child
    // callbacks must expect nodes that are not elements.
    EXPECT_EQ(seen, (std::vector<std::string>{"@num", "@num-m", "@bad", "a", "b", ""}));

    XmlAttribute* num = xml.root()->first_attribute();
    EXPECT_TRUE(attributeNameIs(num, "num"));
    // A prefix is not a match, nor is another case: the whole name is compared.
    EXPECT_FALSE(attributeNameIs(num, "nu"));
    EXPECT_FALSE(attributeNameIs(num, "NUM"));
    EXPECT_EQ(attributeAsUint(num), 64u);
    XmlAttribute* bad = xml.root()->first_attribute("bad");
    // Description numbers must be used up to the last character, so one trailing space is an
    // error. Snapshot values are more lenient: "12abc" reads as 12.
    EXPECT_EQ(errorOf([&] { attributeAsUint(bad); }), "XML unsigned integer parsing error: 12 ");
}

TEST(XmlIteration, SnapshotAttributesAndChildren)
{
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse("<mix nickname=\"A\" talkback=\"true\"><input/><input gain=\"1\"/></mix>"),
              tinyxml2::XML_SUCCESS);
    std::vector<std::string> seen;
    forEachSnapshotAttributeAndChild(
        document.RootElement(), [&](const tinyxml2::XMLAttribute* a) { seen.push_back(a->Name()); },
        [&](const tinyxml2::XMLElement* e) { seen.push_back(std::string("<") + e->Name()); });
    EXPECT_EQ(seen, (std::vector<std::string>{"nickname", "talkback", "<input", "<input"}));
}

} // namespace

namespace {

// One snapshot value text and what each typed reader makes of it
// (nullopt: does not read).
struct SnapshotValueCase
{
    const char* text;
    std::optional<int64_t> asInt;
    std::optional<uint32_t> asUint;
    std::optional<bool> asBool;
    std::optional<float> asFloat;
};

// Each type has its own limits. "-2.5" is cut to -2 as an integer, refused as unsigned, and true
// as a boolean because it is not zero. 4294967296 is one more than 32 bits hold, so only the
// unsigned reader refuses it, and the row of twenty nines is too large for all but the float.
// Words are accepted in the forms true, True and TRUE, but not tRUE. "nan" and "inf" are refused
// even as floats.
const SnapshotValueCase kSnapshotValueCases[] = {
    // Trailing text after a number: the number counts, for every type.
    {"12abc", 12, 12u, true, 12.0f},
    {"0x1F", 31, 31u, true, 31.0f},
    {"0X1f", 31, 31u, true, 31.0f},
    {"  7", 7, 7u, true, 7.0f},
    {"0", 0, 0u, false, 0.0f},
    {"-3", -3, std::nullopt, true, -3.0f},
    {"2", 2, 2u, true, 2.0f},
    {"-2.5", -2, std::nullopt, true, -2.5f},
    {"4294967295", 4294967295LL, 4294967295u, true, 4294967295.0f},
    {"4294967296", 4294967296LL, std::nullopt, true, 4294967296.0f},
    {"99999999999999999999", std::nullopt, std::nullopt, std::nullopt, 1e20f},
    {"true", std::nullopt, std::nullopt, true, std::nullopt},
    {"True", std::nullopt, std::nullopt, true, std::nullopt},
    {"TRUE", std::nullopt, std::nullopt, true, std::nullopt},
    {"False", std::nullopt, std::nullopt, false, std::nullopt},
    {"tRUE", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"yes", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"abc", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"nan", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"inf", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
};

TEST(SnapshotValues, OneRulePerTypeForEveryText)
{
    for (const SnapshotValueCase& c : kSnapshotValueCases)
    {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        EXPECT_EQ(snapshotInt(c.text), c.asInt);
        EXPECT_EQ(snapshotUint(c.text), c.asUint);
        EXPECT_EQ(snapshotBool(c.text), c.asBool);
        // Exact comparison works here because expected and read values round to the same float:
        // 4294967295 has no float of its own and becomes 4294967296, like the row after it.
        EXPECT_EQ(snapshotFloat(c.text), c.asFloat);
    }
}

TEST(SnapshotValues, NamedAndAbsentAttributes)
{
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse("<input mute=\"1\" gain=\"x\"/>"), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* element = document.RootElement();
    EXPECT_EQ(snapshotBool(firstSnapshotAttribute(element, "mute")), true);
    EXPECT_EQ(snapshotBool(lastSnapshotAttribute(element, "mute")), true);
    // An attribute that is there but unreadable gives the same empty result as one that is
    // missing, so a caller who must tell them apart has to check the pointer.
    EXPECT_EQ(snapshotFloat(firstSnapshotAttribute(element, "gain")), std::nullopt);
    EXPECT_EQ(firstSnapshotAttribute(element, "solo"), nullptr);
    EXPECT_EQ(lastSnapshotAttribute(element, "solo"), nullptr);
    EXPECT_EQ(snapshotBool(firstSnapshotAttribute(element, "solo")), std::nullopt);
    // The cast picks the reader that takes a text, and a null text reads as nothing rather than
    // being followed.
    EXPECT_EQ(snapshotUint(static_cast<const char*>(nullptr)), std::nullopt);
}

} // namespace
