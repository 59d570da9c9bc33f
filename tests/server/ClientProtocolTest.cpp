/*
 * Checks how client messages are told apart, parsed and written, by calling the protocol functions
 * directly with literal text, with no socket or running server. Most tests walk a table of inputs
 * and expected results. Parser calls go through FailureOf, which turns an exception into a
 * comparable string, and writer calls go through Written, which collects the output as text. The
 * shared fixture holds standard error captured from before each test body until Errors() is first
 * called or the test is torn down, so parses whose log lines matter must come before that call.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include <rapidxml/rapidxml.hpp>

#include "common/Logging.h"
#include "server/ClientProtocol.h"
#include "tests/support/StrictXml.h"

namespace {

// What a parser call raised: the runtime error's text, "<xml syntax>" for
// XML that does not parse, or "" when it returned normally.
std::string FailureOf(const std::function<void()>& call)
{
    // The parser's own wording is dropped, so the tables don't depend on it, while a runtime
    // error's text is kept because the tests compare it exactly. Any other exception type passes
    // through and fails the test.
    try
    {
        call();
    }
    catch (const rapidxml::parse_error&)
    {
        return "<xml syntax>";
    }
    catch (const std::runtime_error& error)
    {
        return error.what();
    }
    return "";
}

// The error lines that ThrowError writes go to standard error in console
// mode; tests keep them out of their output.
class ClientProtocolTest : public ::testing::Test
{
protected:
    // Console mode is what sends the error lines to standard error, so both steps are needed
    // before the test body runs. Googletest allows one capture of standard error at a time, so
    // each capture begun here has to be ended before the next test's SetUp.
    void SetUp() override
    {
        LoggingMode = LoggingConsole;
        ::testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        // Called for its effect: it ends the capture if the test body has not done so, and does
        // nothing more if it has. The text is thrown away.
        Errors();
        ResetLogging();
    }
    // Ends the capture on the first call and keeps the text, since the captured output can be
    // fetched just once. Later calls, including the one in TearDown, return the saved text, so
    // anything logged after the first call is not in it.
    std::string Errors()
    {
        if (!m_capturing)
            return m_errors;
        m_capturing = false;
        m_errors = ::testing::internal::GetCapturedStderr();
        return m_errors;
    }

private:
    // True from construction because SetUp starts the capture before anything can call Errors().
    // Each test gets a fresh fixture, so it need not be set back.
    bool m_capturing = true;
    std::string m_errors;
};

// Recognition compares the start of the text and does not parse it. A keep-alive must match whole,
// so one trailing space spoils it; "<client-details" needs nothing after it, not even a closing
// bracket. The set, device-subscribe and approval names must be followed by a space, which is why
// "<settings />" and a set followed by a tab are not recognised. Case and leading blanks count.
TEST_F(ClientProtocolTest, RecognisesPayloadsInDispatchOrder)
{
    struct Case
    {
        const char* payload;
        ClientMessageKind kind;
    };
    const Case cases[] = {
        {"<keep-alive/>", ClientMessageKind::KeepAlive},
        {"<keep-alive/> ", ClientMessageKind::Unrecognised},
        {"<keep-alive/>x", ClientMessageKind::Unrecognised},
        {"<keep-alive />", ClientMessageKind::Unrecognised},
        {"<client-details hostname='a' client-key='b'/>", ClientMessageKind::ClientDetails},
        {"<client-detailsfoo/>", ClientMessageKind::ClientDetails},
        {"<client-details", ClientMessageKind::ClientDetails},
        {"<set devid='1'><item id='2' value='3'/></set>", ClientMessageKind::Set},
        {"<set\tdevid='1'/>", ClientMessageKind::Unrecognised},
        {"<settings />", ClientMessageKind::Unrecognised},
        {"<device-subscribe devid='1'/>", ClientMessageKind::DeviceSubscribe},
        {"<device-subscribe/>", ClientMessageKind::Unrecognised},
        {"<approval hostname='h'/>", ClientMessageKind::Approval},
        {"<Approval hostname='h'/>", ClientMessageKind::Unrecognised},
        {" <set devid='1'/>", ClientMessageKind::Unrecognised},
        {"", ClientMessageKind::Unrecognised},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RecogniseClientMessage(c.payload), c.kind) << "payload: " << c.payload;
}

TEST_F(ClientProtocolTest, ParsesSetCommands)
{
    struct Case
    {
        const char* text;
        // Written as the device number, then the list of item id and value pairs in document
        // order.
        SetRequest expected;
    };
    // A leading zero means octal, so '010' is item 8, and 0x means hexadecimal, so '0x10' is
    // device 16. Leading blanks and a plus sign are accepted. A minus sign wraps within 32 bits:
    // '-1' becomes 0xFFFFFFFF, the same number as 4294967295, the largest that fits.
    const Case cases[] = {
        {"<set devid=\"3\"><item id=\"17\" value=\"true\"/></set>", {3, {{17, "true"}}}},
        {"<set devid='1'>\n  <item id='2' value='-6.5'/>\n  <item id='9' value=''/>\n</set>",
         {1, {{2, "-6.5"}, {9, ""}}}},
        // Further attributes of the root (after devid) and of items (after value) are ignored.
        {"<set devid='4' extra='x'><item id='5' value='a' more='b'/></set>", {4, {{5, "a"}}}},
        // Numbers take their base from their form; an empty devid is device 0.
        {"<set devid='0x10'><item id='010' value='v'/></set>", {16, {{8, "v"}}}},
        {"<set devid=''><item id=' +7' value='v'/></set>", {0, {{7, "v"}}}},
        {"<set devid='4294967295'><item id='-1' value='v'/></set>", {0xFFFFFFFFu, {{0xFFFFFFFFu, "v"}}}},
        // Entity references are resolved; the value is taken whole.
        {"<set devid='2'><item id='3' value='a &amp; &lt;b&gt; &quot;c&quot; &#65;'/></set>",
         {2, {{3, "a & <b> \"c\" A"}}}},
        // The root's name is not examined.
        {"<whatever devid='6'><item id='7' value='x'/></whatever>", {6, {{7, "x"}}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        // Made anew for each case, so items of an earlier command cannot show up in a later one.
        // The ASSERT below leaves the test on a failed parse, before an unfilled request could be
        // compared.
        SetRequest request;
        ASSERT_EQ(FailureOf([&] { request = ParseSetCommand(c.text); }), "");
        EXPECT_EQ(request, c.expected);
    }
}

// One refused input and the exact string FailureOf must give for it. Both members are plain
// pointers, so whatever they point to, including the local shape strings, has to outlive the
// table.
struct FailureCase
{
    const char* text;
    const char* failure;
};

TEST_F(ClientProtocolTest, RefusesMalformedSetCommands)
{
    // Holds the shape error as a terminated string whose c_str() the table can borrow. It is
    // declared before the table and must stay unchanged while the table is in use.
    const std::string shape = std::string(kSetParseFailure);
    // The shape is strict about position: devid is the root's first attribute, id and value are an
    // item's first two in that order, there is at least one item, and nothing but items may stand
    // inside the root. Numbers must be used up to their last character, so '1 ' fails although a
    // leading blank is fine, and 4294967296 fails for being one past 32 bits. The error quotes the
    // value as it was given.
    const FailureCase cases[] = {
        {"<set devid='1'/>", shape.c_str()},
        {"<set devid='1'></set>", shape.c_str()},
        {"<set id='1'><item id='2' value='3'/></set>", shape.c_str()},
        {"<set other='0' devid='1'><item id='2' value='3'/></set>", shape.c_str()},
        {"<set devid='1'><item value='3' id='2'/></set>", shape.c_str()},
        {"<set devid='1'><item id='2'/></set>", shape.c_str()},
        {"<set devid='1'><item id='2' other='x' value='3'/></set>", shape.c_str()},
        {"<set devid='1'><thing id='2' value='3'/></set>", shape.c_str()},
        {"<set devid='1'><item id='2' value='3'/><thing id='2' value='3'/></set>", shape.c_str()},
        {"<set devid='1'>text</set>", shape.c_str()},
        {"<set devid='1'><item id='2' value='3'/>text</set>", shape.c_str()},
        {"<set devid='abc'><item id='2' value='3'/></set>", "XML unsigned integer parsing error: abc"},
        {"<set devid='1 '><item id='2' value='3'/></set>", "XML unsigned integer parsing error: 1 "},
        {"<set devid='1'><item id='4294967296' value='3'/></set>", "XML unsigned integer parsing error: 4294967296"},
        {"<set devid='1'><item id='0x' value='3'/></set>", "XML unsigned integer parsing error: 0x"},
        {"<set devid='1'><item id='2' value='3'></set>", "<xml syntax>"},
        {"<set devid='1'><item id='2' value='3'/></set", "<xml syntax>"},
        {"<set devid=1><item id='2' value='3'/></set>", "<xml syntax>"},
    };
    for (const FailureCase& c : cases)
        EXPECT_EQ(FailureOf([&] { ParseSetCommand(c.text); }), c.failure) << "text: " << c.text;
}

// Reserves the full size first, so the long texts built here are not copied again and again as
// they grow. The count must not be negative, as it is converted to an unsigned size; zero gives an
// empty string.
std::string Repeat(const std::string& piece, int count)
{
    std::string text;
    text.reserve(piece.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

// The parser descends recursively into nested elements: a deeply nested
// command must be refused as bad XML, never overflow the receiving thread's
// stack. Comments, DOCTYPE sections and attribute values must not hide levels.
TEST_F(ClientProtocolTest, RefusesDeeplyNestedCommands)
{
    // Enough levels to exhaust an ordinary thread's stack if the parser went down one call per
    // level.
    const int deep = 100000;
    // Most pieces open one element and also hold something that looks like an end tag but closes
    // nothing. A depth count that took "<a x='</>'>" for one opening and one closing would stay
    // level while the real nesting grew by one each time. The "<!x </a>" text is also given its
    // real end tags, so it does not rely on missing ones to be refused.
    const std::string cases[] = {
        "<set devid='1'>" + Repeat("<a>", deep),
        "<set devid='1'>" + Repeat("<a x='</>'>", deep),
        "<set devid='1'>" + Repeat("<a><!DOCTYPE x [</></>]>", deep),
        "<set devid='1'>" + Repeat("<a><!-- </a> -->", deep),
        "<set devid='1'>" + Repeat("<a><![CDATA[</a>]]>", deep),
        "<set devid='1'>" + Repeat("<a><?pi </a> ?>", deep),
        "<set devid='1'>" + Repeat("<a><!x </a>", deep) + Repeat("</a>", deep) + "</set>",
        "<set devid='1'>" + Repeat("<a/x='/>'>", deep),
        "<set devid='1'>" + Repeat("<a\"b='/>'>", deep),
    };
    for (const std::string& text : cases)
    {
        // The texts run to some 2.4 million characters. The first 40 take in the 15-character root
        // tag and the start of the repeated piece, which is enough to tell the cases apart.
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_EQ(FailureOf([&] { ParseSetCommand(text); }), "<xml syntax>");
    }
    // Every parser of client text is guarded.
    EXPECT_EQ(FailureOf([&] { ParseApproval("<approval>" + Repeat("<a>", deep)); }), "<xml syntax>");
    EXPECT_EQ(FailureOf([&] { ParseDeviceSubscribe("<device-subscribe>" + Repeat("<a>", deep)); }), "<xml syntax>");
    // Reports the refusal as false where the other parsers throw, so no FailureOf is needed. The
    // app and version are acceptable ones, which leaves the nested tail as the reason for refusal.
    EXPECT_FALSE(IsDiscoveryRequest("<client-discovery app='BRISANE-CONTROL' version='4'>" + Repeat("<a>", deep)));

    // FailureOf gives one string for every parse error, and an unclosed text is bad XML at any
    // depth. This text is balanced and its message is read directly, which shows that the depth
    // limit itself refused it. With the root it is 101 levels deep, while the 61-level text below
    // gets past the limit and fails on its shape instead.
    try
    {
        ParseSetCommand("<set devid='1'>" + Repeat("<a>", 100) + Repeat("</a>", 100) + "</set>");
        FAIL() << "nesting was accepted";
    }
    catch (const rapidxml::parse_error& error)
    {
        EXPECT_STREQ(error.what(), "elements nested too deeply");
    }

    // Nesting short of the limit is left to the command's own rules.
    EXPECT_EQ(
        FailureOf([&] { ParseSetCommand("<set devid='1'>" + Repeat("<a>", 60) + Repeat("</a>", 60) + "</set>"); }),
        kSetParseFailure);
    // Many items side by side are no nesting.
    SetRequest many;
    // Each item closes before the next one opens, so the depth stays at two however many there
    // are. The escaped brackets in the values must not be counted as tags either.
    ASSERT_EQ(FailureOf([&] {
                  many =
                      ParseSetCommand("<set devid='1'>" + Repeat("<item id='2' value='&lt;x&gt;'/>", 5000) + "</set>");
              }),
              "");
    // All the items have id 2, and each is kept: repeated ids are neither merged nor refused.
    EXPECT_EQ(many.items.size(), 5000u);
}

TEST_F(ClientProtocolTest, NumberErrorsAreLoggedAsExceptions)
{
    EXPECT_EQ(FailureOf([] { ParseSetCommand("<set devid='zz'><item id='1' value='1'/></set>"); }),
              "XML unsigned integer parsing error: zz");
    // An approval's id is read as a size_t and a device number as an unsigned integer, and the
    // message names the type, so both kinds are checked.
    EXPECT_EQ(FailureOf([] { ParseApproval("<approval id='1x'/>"); }), "XML size_t parsing error: 1x");
    // Shape failures are not logged here: the command handler logs them.
    EXPECT_EQ(FailureOf([] { ParseSetCommand("<set devid='1'/>"); }), kSetParseFailure);

    // Read after the three parses, because this call ends the capture and lines logged later would
    // be missed.
    const std::string errors = Errors();
    EXPECT_NE(errors.find(" -ERROR- Exception: XML unsigned integer parsing error: zz\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find(" -ERROR- Exception: XML size_t parsing error: 1x\n"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("Failed to parse"), std::string::npos) << errors;
}

TEST_F(ClientProtocolTest, ParsesDeviceSubscribe)
{
    struct Case
    {
        const char* text;
        SubscribeRequest expected;
    };
    // Unlike in a set command, the attributes may come in any order. Leaving out subscribe means
    // true, and both the words and the digits 1 and 0 are accepted.
    const Case cases[] = {
        {"<device-subscribe devid='2'/>", {2, true}},
        {"<device-subscribe devid='2' subscribe='true'/>", {2, true}},
        {"<device-subscribe devid='2' subscribe='false'/>", {2, false}},
        {"<device-subscribe subscribe='0' devid='0x20'/>", {32, false}},
        {"<device-subscribe devid='7' subscribe='1' extra='x'/>", {7, true}},
        {"<device-subscribe devid=''/>", {0, true}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        SubscribeRequest request;
        ASSERT_EQ(FailureOf([&] { request = ParseDeviceSubscribe(c.text); }), "");
        EXPECT_EQ(request, c.expected);
    }
}

TEST_F(ClientProtocolTest, RefusesMalformedDeviceSubscribe)
{
    const std::string shape = std::string(kSubscribeParseFailure);
    // A missing devid is a shape failure, while a present one that is not a number is a number
    // error. An empty subscribe is refused, although an empty devid reads as 0, and the boolean
    // words must be in lower case.
    const FailureCase cases[] = {
        {"<device-subscribe />", shape.c_str()},
        {"<device-subscribe subscribe='true'/>", shape.c_str()},
        {"<device-subscribe dev='1'/>", shape.c_str()},
        {"<device-subscribe devid='1' subscribe='yes'/>", "XML boolean parsing error: yes"},
        {"<device-subscribe devid='1' subscribe='True'/>", "XML boolean parsing error: True"},
        {"<device-subscribe devid='1' subscribe=''/>", "XML boolean parsing error: "},
        {"<device-subscribe devid='x1'/>", "XML unsigned integer parsing error: x1"},
        {"<device-subscribe devid='1'", "<xml syntax>"},
    };
    for (const FailureCase& c : cases)
        EXPECT_EQ(FailureOf([&] { ParseDeviceSubscribe(c.text); }), c.failure) << "text: " << c.text;
}

TEST_F(ClientProtocolTest, ParsesApproval)
{
    struct Case
    {
        const char* text;
        ApprovalRequest expected;
    };
    // Expected values are in the order id, host name, authorised, remove. No attribute is
    // required: an absent one gives 0, an empty name or false. The type attribute has no effect on
    // the result. The id has the full 64-bit range, so '-1' wraps to 18446744073709551615.
    const Case cases[] = {
        {"<approval hostname='h' id='123' authorised='true'/>", {123, "h", true, false}},
        {"<approval remove='1' authorised='0' id='18446744073709551615' type='request' hostname='x y'/>",
         {18446744073709551615ull, "x y", false, true}},
        {"<approval />", {0, "", false, false}},
        {"<approval id='0x10'/>", {16, "", false, false}},
        {"<approval id='-1'/>", {18446744073709551615ull, "", false, false}},
        {"<approval hostname='a&amp;b' id=''/>", {0, "a&b", false, false}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        ApprovalRequest request;
        ASSERT_EQ(FailureOf([&] { request = ParseApproval(c.text); }), "");
        EXPECT_EQ(request, c.expected);
    }
}

TEST_F(ClientProtocolTest, RefusesMalformedApproval)
{
    // The first id is one past the largest 64-bit number. As with device numbers, trailing blanks
    // are refused.
    const FailureCase cases[] = {
        {"<approval id='18446744073709551616'/>", "XML size_t parsing error: 18446744073709551616"},
        {"<approval id='12 '/>", "XML size_t parsing error: 12 "},
        {"<approval id='abc'/>", "XML size_t parsing error: abc"},
        {"<approval authorised='yes'/>", "XML boolean parsing error: yes"},
        {"<approval remove='TRUE'/>", "XML boolean parsing error: TRUE"},
        {"<approval hostname='h'>", "<xml syntax>"},
    };
    for (const FailureCase& c : cases)
        EXPECT_EQ(FailureOf([&] { ParseApproval(c.text); }), c.failure) << "text: " << c.text;
}

TEST_F(ClientProtocolTest, ReadsClientDetails)
{
    // The line break after the root element does no harm, and the entity in the key comes back
    // resolved.
    ClientDetails both = ParseClientDetails("<client-details hostname=\"pc-1\" client-key=\"k&amp;1\" other='x'/>\n");
    EXPECT_TRUE(both.parsed);
    EXPECT_EQ(both.hostname, "pc-1");
    EXPECT_EQ(both.clientKey, "k&1");

    // Absent attributes leave the stored value alone; names are case-sensitive.
    ClientDetails hostOnly = ParseClientDetails("<client-details hostname='pc-2' Client-Key='x'/>");
    EXPECT_TRUE(hostOnly.parsed);
    EXPECT_EQ(hostOnly.hostname, "pc-2");
    EXPECT_FALSE(hostOnly.clientKey.has_value());

    // Any root element name is read; what does not parse changes nothing.
    EXPECT_EQ(ParseClientDetails("<client-detailsX client-key='k'/>").clientKey, "k");
    // The host name is complete before the text breaks off, yet it is not handed back: a failed
    // parse yields no values at all. The failure shows in the parsed flag and not as an exception.
    ClientDetails broken = ParseClientDetails("<client-details hostname='pc-3'");
    EXPECT_FALSE(broken.parsed);
    EXPECT_FALSE(broken.hostname.has_value());
    // A repeated attribute makes the whole text count as not parsed, so neither of the two names
    // is picked.
    EXPECT_FALSE(ParseClientDetails("<client-details hostname='a' hostname='b'/>").parsed);
}

TEST_F(ClientProtocolTest, AcceptsOnlyValidDiscoveryRequests)
{
    struct Case
    {
        const char* payload;
        bool valid;
    };
    // Here app must come first and version second; further attributes may follow. Versions 1 to 4
    // are accepted. Only the leading number is read, so '4 and more' passes as 4, which is looser
    // than the reading of ids, but an empty or overflowing number is refused. The element name and
    // the app text must match exactly, including case.
    const Case cases[] = {
        {"<client-discovery app='BRISANE-CONTROL' version='4'/>", true},
        {"<client-discovery app=\"BRISANE-CONTROL\" version=\"1\"></client-discovery>", true},
        {"<client-discovery app='BRISANE-CONTROL' version='3' extra='x'/>", true},
        {"<client-discovery app='BRISANE-CONTROL' version=' +2'/>", true},
        {"<client-discovery app='BRISANE-CONTROL' version='4 and more'/>", true},
        {"<client-discovery app='BRISANE-CONTROL' version='5'/>", false},
        {"<client-discovery app='BRISANE-CONTROL' version='0'/>", false},
        {"<client-discovery app='BRISANE-CONTROL' version='-1'/>", false},
        {"<client-discovery app='BRISANE-CONTROL' version=''/>", false},
        {"<client-discovery app='BRISANE-CONTROL' version='99999999999999999999999'/>", false},
        {"<client-discovery version='4' app='BRISANE-CONTROL'/>", false},
        {"<client-discovery app='brisane-control' version='4'/>", false},
        {"<client-discovery app='BRISANE-CONTROL' other='1' version='4'/>", false},
        {"<client-discovery app='BRISANE-CONTROL'/>", false},
        {"<server-announcement app='BRISANE-CONTROL' version='4'/>", false},
        {"<client-discovery app='BRISANE-CONTROL' version='4'>", false},
        {"client-discovery", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsDiscoveryRequest(c.payload), c.valid) << "payload: " << c.payload;
}

// The request a client sends is the one the server answers, for every version
// the server accepts.
TEST_F(ClientProtocolTest, SharedDiscoveryRequestIsAccepted)
{
    EXPECT_EQ(protocol::DiscoveryRequestText(), "<client-discovery app=\"BRISANE-CONTROL\" version=\"4\"/>");
    // Takes both ends of the range from the shared constants, so widening the range on the sending
    // side alone makes this fail. The check after the loop pins the upper end by going one past
    // it.
    for (int version = protocol::kDiscoveryMinVersion; version <= protocol::kDiscoveryMaxVersion; ++version)
        EXPECT_TRUE(IsDiscoveryRequest(protocol::DiscoveryRequestText(version))) << "version " << version;
    EXPECT_FALSE(IsDiscoveryRequest(protocol::DiscoveryRequestText(protocol::kDiscoveryMaxVersion + 1)));
}

// Collects what a writer puts on a stream. With the stream set to hexadecimal, a writer that left
// the number format alone would give port 40123 as 9cbb and device 12 as c, and the exact
// comparisons would fail.
std::string Written(const std::function<void(std::ostream&)>& write)
{
    std::ostringstream out;
    out << std::hex; // the writers must not depend on the caller's stream flags
    write(out);
    return out.str();
}

TEST_F(ClientProtocolTest, WritesServerMessages)
{
    EXPECT_EQ(Written([](std::ostream& o) { WriteServerAnnouncement(o, "studio-pc", 40123); }),
              "<server-announcement app='BRISANE-CONTROL' version='4' hostname='studio-pc' port='40123'/>");
    EXPECT_EQ(Written([](std::ostream& o) { WriteServerAnnouncement(o, "", 1); }),
              "<server-announcement app='BRISANE-CONTROL' version='4' hostname='' port='1'/>");
    EXPECT_EQ(Written([](std::ostream& o) { WriteClientDetailsReply(o, 18446744073709551615ull); }),
              "<client-details id=\"18446744073709551615\" />");
    EXPECT_EQ(Written([](std::ostream& o) { WriteKeepAlive(o); }), "<keep-alive/>");
    // The device text goes in as it is, without escaping, and so do the items of a value bundle
    // below. The caller must therefore pass well-formed XML.
    EXPECT_EQ(Written([](std::ostream& o) { WriteDeviceArrival(o, "<device id=\"1\"/>"); }),
              "<device-arrival><device id=\"1\"/></device-arrival>");
    EXPECT_EQ(Written([](std::ostream& o) { WriteDeviceRemoval(o, 12); }), "<device-removal id=\"12\"/>");
    EXPECT_EQ(Written([](std::ostream& o) { WriteValueBundle(o, 10, "<item id=\"2\" value=\"1\"/>"); }),
              "<set devid=\"10\"><item id=\"2\" value=\"1\"/></set>");
}

// The machine's name in an announcement: between apostrophes, so those too
// are escaped, and what XML cannot carry becomes U+FFFD; a conforming parser
// reads the name back.
TEST_F(ClientProtocolTest, AnnouncementCarriesAnyMachineNameSoEveryParserReadsIt)
{
    // The last character is one XML 1.0 forbids even as a character reference, so escaping cannot
    // save it. It is replaced by the three UTF-8 bytes EF BF BD, which is why the name read back
    // below differs from the original in that one place.
    const std::string announcement = Written([](std::ostream& o) { WriteServerAnnouncement(o, "o'h&<\"\x01", 7); });
    EXPECT_EQ(announcement, "<server-announcement app='BRISANE-CONTROL' version='4' "
                            "hostname='o&apos;h&amp;&lt;&quot;\xEF\xBF\xBD' port='7'/>");
    EXPECT_EQ(testsupport::strictXmlError(announcement), "");
    const auto elements = testsupport::strictElements(announcement, "server-announcement");
    // Stops the test here if the element was not found, since the next line indexes the first
    // entry.
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements[0].at("hostname"), "o'h&<\"\xEF\xBF\xBD");
}

TEST_F(ClientProtocolTest, WritesApprovalMessagesAsRapidxmlPrintsThem)
{
    struct Case
    {
        ApprovalMessage message;
        const char* expected;
    };
    // The quote mark depends on the value: double quotes normally, apostrophes when the host name
    // itself holds a double quote, and then its apostrophes are escaped instead. The remove
    // attribute is written only when true, authorised always. The two line breaks come from
    // rapidxml's printer, one after the element and one after the document.
    const Case cases[] = {
        {{"pc-2", 42, ApprovalMessageType::Request, false, false},
         "<approval hostname=\"pc-2\" id=\"42\" type=\"request\" authorised=\"false\"/>\n\n"},
        {{"pc-2", 42, ApprovalMessageType::Response, true, false},
         "<approval hostname=\"pc-2\" id=\"42\" type=\"response\" authorised=\"true\"/>\n\n"},
        {{"pc-2", 18446744073709551615ull, ApprovalMessageType::Response, false, true},
         "<approval hostname=\"pc-2\" id=\"18446744073709551615\" type=\"response\" authorised=\"false\" "
         "remove=\"true\"/>\n\n"},
        {{"a&b<c>'d", 1, ApprovalMessageType::Response, false, false},
         "<approval hostname=\"a&amp;b&lt;c&gt;'d\" id=\"1\" type=\"response\" authorised=\"false\"/>\n\n"},
        {{"say \"hi\" o'clock", 1, ApprovalMessageType::Response, false, false},
         "<approval hostname='say \"hi\" o&apos;clock' id=\"1\" type=\"response\" authorised=\"false\"/>\n\n"},
        {{"", 0, ApprovalMessageType::Request, false, false},
         "<approval hostname=\"\" id=\"0\" type=\"request\" authorised=\"false\"/>\n\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Written([&](std::ostream& o) { WriteApprovalMessage(o, c.message); }), c.expected);
}

// What the server writes in an approval message reads back to the same
// decision (the GUI answers with the host name and id it was sent).
TEST_F(ClientProtocolTest, ApprovalMessageReadsBack)
{
    // The name mixes both quote marks with markup characters, and the id is larger than 32 bits
    // can hold, so a fault in quoting, escaping or number width on either side would show.
    const ApprovalMessage message{"o'neil & \"co\" <pc>", 9876543210123ull, ApprovalMessageType::Response, true, true};
    const ApprovalRequest request = ParseApproval(Written([&](std::ostream& o) { WriteApprovalMessage(o, message); }));
    EXPECT_EQ(request, (ApprovalRequest{9876543210123ull, message.hostname, true, true}));
}

TEST_F(ClientProtocolTest, MakesFramedMessages)
{
    const std::string removal = MakeDeviceRemovalMessage(3);
    // The header gives the payload's length in six hexadecimal digits and does not count itself:
    // this payload is 24 characters, hence 000018, and the keep-alive is 13, hence 00000d.
    EXPECT_EQ(removal, "Length=000018 <device-removal id=\"3\"/>");
    EXPECT_EQ(MakeKeepAliveMessage(), "Length=00000d <keep-alive/>");

    struct Case
    {
        std::string framed;
        std::string payload;
    };
    // Pairs each framed message with the output of the matching writer, so the two ways of making
    // a message cannot drift apart.
    const Case cases[] = {
        {MakeServerAnnouncementMessage("h", 5), Written([](std::ostream& o) { WriteServerAnnouncement(o, "h", 5); })},
        {MakeClientDetailsReplyMessage(7), Written([](std::ostream& o) { WriteClientDetailsReply(o, 7); })},
        {MakeDeviceArrivalMessage("<d/>"), Written([](std::ostream& o) { WriteDeviceArrival(o, "<d/>"); })},
        {MakeValueBundleMessage(1, "<i/>"), Written([](std::ostream& o) { WriteValueBundle(o, 1, "<i/>"); })},
        {MakeApprovalMessage({"h", 1, ApprovalMessageType::Request, false, false}), Written([](std::ostream& o) {
             WriteApprovalMessage(o, {"h", 1, ApprovalMessageType::Request, false, false});
         })},
    };
    for (const Case& c : cases)
    {
        // Exactly enough: seven characters for "Length=", six digits, a space and the terminator.
        // A payload above 0xFFFFFF bytes would need a seventh digit and be cut short here.
        char header[15];
        std::snprintf(header, sizeof header, "Length=%06zx ", c.payload.size());
        EXPECT_EQ(c.framed, header + c.payload);
    }
}

} // namespace
