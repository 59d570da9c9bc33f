/*
 * GoogleTest cases that pin how a device description becomes usable data: the class name picks a
 * family, the XML text must have a "device" root, its child elements are handed to registered
 * readers, and section readers turn attributes into sizes, groups and fields. Most cases parse a
 * short literal document and pass its root or a child to the code under test, so the nodes are
 * used only while that document is in scope. Failures are checked by exception, by message text or
 * by captured log, so changing the wording of those messages breaks tests here.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "server/model/AppSpaceFields.h"
#include "server/model/DeviceDescription.h"
#include "tests/support/TempDir.h"

namespace {

using modeltest::countOf;
using modeltest::ErrorCapture;
using modeltest::errorOf;
using modeltest::ParsedXml;

TEST(DeviceFamilies, ClassNamesAreExact)
{
    EXPECT_EQ(deviceFamilyForClass("Moravel"), DeviceFamily::Moravel);
    EXPECT_EQ(deviceFamilyForClass("Quindel"), DeviceFamily::Quindel);
    EXPECT_EQ(deviceFamilyForClass("Quindel USB"), DeviceFamily::QuindelUSB);
    EXPECT_EQ(deviceFamilyForClass("Velk"), DeviceFamily::Velk);
    // Near misses have to yield no family: wrong case, a trailing blank, a missing blank, the
    // empty string, and a full model name where a class name is expected.
    for (const char* other : {"velk", "Velk ", "QuindelUSB", "", "Moravel MC (2nd Gen)"})
        EXPECT_FALSE(deviceFamilyForClass(other).has_value()) << other;

    EXPECT_STREQ(protocolForFamily(DeviceFamily::Moravel), "USB");
    EXPECT_STREQ(protocolForFamily(DeviceFamily::QuindelUSB), "USB");
    EXPECT_STREQ(protocolForFamily(DeviceFamily::Quindel), "Thunderbolt");
    EXPECT_STREQ(protocolForFamily(DeviceFamily::Velk), "Thunderbolt");
}

TEST(DeviceDescriptionFileTest, RootMustBeDevice)
{
    DeviceDescriptionFile file;
    file.Parse("<?xml version=\"1.0\"?>\n<device>\n  <appspace appspace-size=\"16\"/>\n</device>");
    // Fatal on purpose, since the next line reads the name of this node.
    ASSERT_NE(file.Root(), nullptr);
    EXPECT_EQ(nodeName(file.Root()), "device");

    // The first two texts hold no root element at all; the last two are well formed but their root
    // is not exactly "device", the comparison being case-sensitive.
    for (const char* text : {"", "   ", "<devices/>", "<Device/>"})
    {
        SCOPED_TRACE(text);
        DeviceDescriptionFile other;
        EXPECT_THROW(other.Parse(text), XmlElement::Exception);
    }
    DeviceDescriptionFile broken;
    // Malformed XML is only required to raise something derived from std::exception, unlike the
    // wrong root above. The same object is parsed twice, so a failed Parse has to leave it
    // callable.
    EXPECT_THROW(broken.Parse("<device><inputs></outputs></device>"), std::exception);
    EXPECT_THROW(broken.Parse("<device><inputs>"), std::exception);
}

TEST(DeviceDescriptionFileTest, ModelNamesStayInTheDevicesFolder)
{
    const auto path = DeviceDescriptionFile::PathForModel("Quindel QA USB");
    EXPECT_EQ(path.filename(), "Quindel QA USB.xml");
    EXPECT_EQ(path.parent_path().filename(), "Devices");
    EXPECT_EQ(path.parent_path().parent_path().filename(), "Resources");
    // Each name is empty or could lead out of the Devices folder. The backslash is refused as well
    // as the slash, whichever one the platform uses as separator.
    for (const char* bad : {"", "..", "../Classes", "a/b", "a\\b"})
        EXPECT_THROW(DeviceDescriptionFile::PathForModel(bad), std::runtime_error) << bad;
}

TEST(DeviceDescriptionFileTest, LoadAndBuildLogsEveryFailure)
{
    testsupport::TempDir dir;
    const auto good = dir.path() / "Good.xml";
    testsupport::writeFile(good, "<device><preset><enum value=\"A &amp; B\"/></preset></device>");
    std::string seen;
    EXPECT_TRUE(DeviceDescriptionFile::LoadAndBuild(good, [&](XmlNode* root) {
        // The chain has no null checks and relies on the document above having a preset with a
        // child and an attribute. The &amp; entity must arrive decoded, as "A & B".
        seen = attributeValue(root->first_node("preset")->first_node()->first_attribute());
    }));
    EXPECT_EQ(seen, "A & B");

    const auto badRoot = dir.path() / "BadRoot.xml";
    testsupport::writeFile(badRoot, "<classes/>");
    const auto malformed = dir.path() / "Malformed.xml";
    testsupport::writeFile(malformed, "<device><a></device>");
    const auto missing = dir.path() / "Missing.xml";

    // Created after the successful load, so the log holds just the four failures below.
    ErrorCapture errors;
    EXPECT_FALSE(DeviceDescriptionFile::LoadAndBuild(missing, [](XmlNode*) {}));
    EXPECT_FALSE(DeviceDescriptionFile::LoadAndBuild(badRoot, [](XmlNode*) {}));
    EXPECT_FALSE(DeviceDescriptionFile::LoadAndBuild(malformed, [](XmlNode*) {}));
    // The file itself is fine here; the builder's exception must be caught, turned into a false
    // result and logged with its what() text.
    EXPECT_FALSE(DeviceDescriptionFile::LoadAndBuild(good, [](XmlNode*) { throw std::out_of_range("stoul"); }));
    const std::string log = errors.Take();
    EXPECT_EQ(countOf(log, ": file could not be loaded or is invalid. "), 4u) << log;
    EXPECT_NE(log.find(badRoot.string() + ": file could not be loaded or is invalid. XML error"), std::string::npos)
        << log;
    EXPECT_NE(log.find(good.string() + ": file could not be loaded or is invalid. stoul"), std::string::npos);
    EXPECT_NE(log.find("Failed to load " + missing.string()), std::string::npos);
}

TEST(DeviceSectionDispatcherTest, EverySectionReachesItsReader)
{
    // Besides the known sections, the document has an attribute on the root, an unknown element
    // and trailing text, which must reach no reader, and a second "inputs", which must reach its
    // reader again.
    ParsedXml xml("<device id=\"ignored\">"
                  "<mixer/><nickname/><inputs/><outputs/><record-outputs/><monitoring/><clocking/>"
                  "<settings/><appspace/><routing/><firmware/><dante/><state/><quick-start/>"
                  "<halo-settings/><pairable-devices><a/><b/></pairable-devices><preset/><notifications/>"
                  "<unknown/><inputs/>text</device>");
    DeviceSectionDispatcher dispatcher;
    std::vector<std::string> seen;
    // "pairable-devices" is skipped because it gets a child reader below, which is called for a
    // and b instead of for the section itself.
    for (const char* name : kDeviceSectionNames)
        if (std::string(name) != "pairable-devices")
            dispatcher.SetReader(name, [&seen](XmlNode* node) { seen.push_back(nodeName(node)); });
    dispatcher.SetChildReader("pairable-devices", [&seen](XmlNode* node) { seen.push_back("pair:" + nodeName(node)); });
    dispatcher.DispatchAll(xml.root());

    EXPECT_EQ(seen, (std::vector<std::string>{"mixer",      "nickname", "inputs",   "outputs",       "record-outputs",
                                              "monitoring", "clocking", "settings", "appspace",      "routing",
                                              "firmware",   "dante",    "state",    "quick-start",   "halo-settings",
                                              "pair:a",     "pair:b",   "preset",   "notifications", "inputs"}));
    // Registering a name that is not a known section throws, so a misspelt one cannot go
    // unnoticed.
    EXPECT_THROW(dispatcher.SetReader("mixers", [](XmlNode*) {}), std::invalid_argument);
}

TEST(DeviceSectionDispatcherTest, SectionsWithoutReaderArePassedOver)
{
    ParsedXml xml("<device><dante/><state/></device>");
    DeviceSectionDispatcher dispatcher;
    int states = 0;
    dispatcher.SetReader("state", [&](XmlNode*) { ++states; });
    // The result tells whether a reader took the node; a known section without one is no error.
    EXPECT_FALSE(dispatcher.Dispatch(xml.root()->first_node("dante")));
    EXPECT_TRUE(dispatcher.Dispatch(xml.root()->first_node("state")));
    EXPECT_EQ(states, 1);
}

TEST(RoutingSectionTest, SizesCascadeInDocumentOrder)
{
    struct Case
    {
        const char* xml;
        std::array<uint32_t, 3> sizes;
    };
    // Attributes apply in document order: num sets all three sizes, num-m the last two, num-h only
    // the last. In the third case that gives 64,64,64, then 64,64,16, then 64,32,32, so the late
    // num-m overwrites num-h.
    const Case cases[] = {
        {"<routing num=\"64\" num-m=\"32\"/>", {64, 32, 32}},
        {"<routing num-h=\"16\" num=\"64\"/>", {64, 64, 64}},
        {"<routing num=\"64\" num-h=\"16\" num-m=\"32\"/>", {64, 32, 32}},
        {"<routing num=\"0x20\" other=\"x\"/>", {32, 32, 32}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.xml);
        ParsedXml xml(c.xml);
        RoutingTableSizes sizes;
        sizes.ReadDeviceXml(xml.root());
        EXPECT_EQ(sizes.sizes, c.sizes);
    }
    // num is required even when another size is given.
    ParsedXml noNum("<routing num-m=\"32\"/>");
    RoutingTableSizes sizes;
    EXPECT_EQ(errorOf([&] { sizes.ReadDeviceXml(noNum.root()); }), "Missing num='xx' attribute in <routing>");
    ParsedXml badNum("<routing num=\"sixty\"/>");
    EXPECT_EQ(errorOf([&] { sizes.ReadDeviceXml(badNum.root()); }), "XML unsigned integer parsing error: sixty");
}

TEST(NotificationsSectionTest, GroupsByMask)
{
    // Mask 4 occurs twice, once as 0x4, and the later name wins. A missing value counts as 0 and a
    // missing name as empty, and the element name does not matter, as g shows.
    ParsedXml xml("<notifications><group name=\"monitor\" value=\"0x4\"/><g value=\"1\" name=\"dim-mute\"/>"
                  "<group name=\"input-gain\" value=\"4\"/><group value=\"8\"/><group name=\"none\"/></notifications>");
    NotificationGroups groups;
    readNotificationGroups(xml.root(), groups);
    EXPECT_EQ(groups, (NotificationGroups{{0, "none"}, {1, "dim-mute"}, {4, "input-gain"}, {8, ""}}));

    ParsedXml bad("<notifications><group name=\"x\" value=\"-\"/></notifications>");
    EXPECT_EQ(errorOf([&] { readNotificationGroups(bad.root(), groups); }), "XML unsigned integer parsing error: -");
}

TEST(FieldReaders, BitAndByteFields)
{
    ParsedXml bits("<field offset-bytes=\"0x10\" offset-bits=\"3\" bits=\"4\" command=\"2\" name=\"x\"/>");
    const AppSpaceField field = readAppSpaceField(bits.root());
    EXPECT_EQ(field.offset, 16u);
    EXPECT_EQ(field.bitOffset, 3);
    EXPECT_EQ(field.bitCount, 4);
    EXPECT_EQ(field.command, 2u);
    // Bits 3 to 6 are used, 3 + 4 = 7 bits, so one byte is enough.
    EXPECT_EQ(field.ByteCount(), 1u);

    ParsedXml bytes("<nickname offset-bytes=\"100\" bytes=\"32\"/>");
    const AppSpaceByteField range = readAppSpaceByteField(bytes.root());
    EXPECT_EQ(range.offset, 100u);
    EXPECT_EQ(range.length, 32u);
    // A field without a command attribute reads as command 0.
    EXPECT_EQ(range.command, 0u);

    // Offset 8 plus 32 bits reaches bit 40, five bytes from the field's offset, and has to be
    // refused.
    ParsedXml tooWide("<field offset-bytes=\"0\" offset-bits=\"8\" bits=\"32\"/>");
    EXPECT_THROW(readAppSpaceField(tooWide.root()), std::runtime_error);
}

} // namespace
