// The device-class list and the device description files shipped in
// resources/Devices: every model name that detection produces has a class,
// and each model's description loads through the section dispatcher with a
// layout whose parts fit together, and mounts as the server's device model
// without an error line.

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>

#include "ModelTestSupport.h"
#include "common/FileLoader.h"
#include "server/model/AppSpace.h"
#include "server/model/AppSpaceFields.h"
#include "server/model/AppStorageBlock.h"
#include "server/model/DeviceDescription.h"
#include "server/model/Dice3Device.h"
#include "server/model/Pal2DeviceDelegate.h"
#include "server/model/XmlDeviceClasses.h"
#include "server/model/XmlValueParsers.h"
#include "tests/model/FakePalDevice.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/TempDir.h"

namespace {

using modeltest::ErrorCapture;

std::filesystem::path shippedDevicesFolder()
{
    return testsupport::sourceDir() / "resources" / "Devices";
}

// Every model name the device adapter can produce, with the class its
// family and protocol call for: Thunderbolt identities name Quindel units,
// USB product ids Moravel and Quindel USB units.
std::map<std::string, std::string> detectableModels()
{
    std::map<std::string, std::string> classOf;
    // Many of the ids tried belong to no model. This capture holds any error lines that naming
    // them gives, and drops them when the function returns.
    ErrorCapture unknownIds;
    // Product id 2 is the one that mount() below also treats as Thunderbolt, where the model comes
    // from the identity bytes and not from the product id.
    FakePalDevice thunderbolt(2);
    for (uint8_t range = 0; range <= 3; ++range)
        for (uint8_t id = 0; id <= 8; ++id)
        {
            // Byte 0 carries the range and byte 4 the id, the same two places that mount() fills
            // for a single model. The loops try 4 ranges of 9 ids, 36 identities in all.
            thunderbolt.identity = {range, 0, 0, 0, id, 0, 0, 0};
            const std::string name = Pal2::DeviceDelegate::ThunderboltModelName(thunderbolt);
            // An empty name means that no model has this identity. Identities that share a name
            // fall together into one map entry, so the map counts names, not ids.
            if (!name.empty())
                classOf[name] = "Quindel";
        }
    for (uint32_t productId = 0x8200; productId <= 0x82FF; ++productId)
    {
        const std::string name = Pal2::DeviceDelegate::UsbModelName(productId);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The space in the prefix keeps a longer first word from matching.
        if (!name.empty())
            classOf[name] = name.rfind("Moravel ", 0) == 0 ? "Moravel" : "Quindel USB";
    }
    return classOf;
}

// Checks both directions: each class entry must be a name that detection gives, and each detected
// name must have an entry of the right class, from which the family and the protocol follow.
TEST(ShippedDeviceClasses, EveryDetectableModelHasTheClassOfItsProtocol)
{
    std::vector<char> text = LoadFileBytes(shippedDevicesFolder() / "Classes.xml", true);
    XmlDeviceClasses classes;
    ASSERT_EQ(classes.Parse(text.data()), nullptr) << classes.ErrorText();

    const auto detectable = detectableModels();
    // Pins the number of distinct names. A model lost from detection and from the class list
    // together would pass both loops below, and only this count would show it. Adding a model
    // means raising it.
    ASSERT_EQ(detectable.size(), 22u);
    std::map<std::string, std::string> classOf;
    for (const auto& entry : classes.Classes())
    {
        // On a repeated model, emplace keeps the first class and returns false, so the repeat is
        // reported here and the loop below judges the first listing.
        EXPECT_TRUE(classOf.emplace(entry.Model(), entry.Name()).second) << entry.Model() << " is listed twice";
        EXPECT_EQ(detectable.count(entry.Model()), 1u) << entry.Model() << " is not a name that detection produces";
    }
    for (const auto& [model, className] : detectable)
    {
        SCOPED_TRACE(model);
        // Has to stop the test, because the operator[] on the next lines would otherwise insert an
        // empty class for a missing model and go on with that.
        ASSERT_EQ(classOf.count(model), 1u);
        EXPECT_EQ(classOf[model], className);
        const auto family = deviceFamilyForClass(classOf[model]);
        ASSERT_TRUE(family.has_value());
        EXPECT_STREQ(protocolForFamily(*family), className == "Quindel" ? "Thunderbolt" : "USB");
    }
}

// A device element standing in for the model that owns the images.
struct Owner : XmlElement
{
    const char* ElementName() const override { return "device"; }
};

// An image that is only read from the description (the temperature image).
struct DescribedImage : AppSpace
{
    // The three overrides report success without touching a device. The tests use nothing of this
    // image but the size that ReadDeviceXml gives it.
    bool RefreshAll(DeviceAppSpace&) override { return true; }
    bool RefreshRegion(DeviceAppSpace&, uint32_t, uint32_t) override { return true; }
    bool WritePending(DeviceAppSpace&) override { return true; }
};

// What the sections of this generation of the server give, read with the
// readers the device model uses.
struct Description
{
    // Members are built in declaration order and destroyed in reverse, so the owner exists before
    // the members that are given its address and outlives them.
    Owner owner;
    PalAppSpace appSpace{&owner};
    std::optional<AppSpaceByteField> nickname;
    EnumList presets{&owner, "preset"};
    NotificationGroups groups;
    // Stays empty when the file has no routing section, which the tests tell apart from a section
    // whose sizes are zero.
    std::optional<RoutingTableSizes> routing;
    bool clocking = false;
    // True unless the file says otherwise, so a model with a single clock source has to state the
    // attribute to pass the clocking test.
    bool supportsLockedStatus = true;
    EnumList clockSources{&owner, "clock-source"};
    EnumList sampleRates{&owner, "sample-rate"};
    // Both mixer counts stay 0 when the file has no mixer section or leaves out a count, and the
    // test for at least 1 then fails.
    uint32_t mixerInputs = 0;
    uint32_t mixes = 0;
    DescribedImage temperature;
    std::map<std::string, AppSpaceField> stateFields;
    std::vector<std::string> sectionNames;
    std::map<std::string, uint32_t> firmwareVersions; // segment name -> version the file lists
};

// Fills the description in two steps: a reader is registered for each section of interest, then
// the dispatcher hands the file's sections to them. The readers hold references to d and to
// nothing else that lasts, and the dispatcher ends with this call.
void readDescription(XmlNode* root, Description& d)
{
    DeviceSectionDispatcher dispatcher;
    dispatcher.SetReader("appspace", [&](XmlNode* node) { d.appSpace.ReadDeviceXml(node); });
    dispatcher.SetReader("nickname", [&](XmlNode* node) { d.nickname = readAppSpaceByteField(node); });
    dispatcher.SetReader("preset", [&](XmlNode* node) { d.presets.ReadDeviceXml(node); });
    dispatcher.SetReader("notifications", [&](XmlNode* node) { readNotificationGroups(node, d.groups); });
    dispatcher.SetReader("routing", [&](XmlNode* node) {
        // Emplacing before reading records that the section is there even if it turns out to hold
        // nothing.
        d.routing.emplace();
        d.routing->ReadDeviceXml(node);
    });
    dispatcher.SetReader("clocking", [&](XmlNode* node) {
        // Set by the presence of the section alone, whatever it contains.
        d.clocking = true;
        forEachAttributeAndChild(
            node,
            [&](XmlAttribute* attribute) {
                if (attributeNameIs(attribute, "supports-locked-status"))
                    d.supportsLockedStatus = attributeAsBool(attribute);
            },
            [&](XmlNode* child) {
                if (nodeNameIs(child, "clock-source"))
                    d.clockSources.ReadDeviceXml(child);
                else if (nodeNameIs(child, "sample-rate"))
                    d.sampleRates.ReadDeviceXml(child);
            });
    });
    dispatcher.SetReader("mixer", [&](XmlNode* node) {
        forEachChild(node, [&](XmlNode* child) {
            // Picks the counter that the child element sets. Any other child gives null and is
            // skipped, so unknown mixer elements leave both counts alone.
            uint32_t* count = nodeNameIs(child, "inputs")  ? &d.mixerInputs
                              : nodeNameIs(child, "mixes") ? &d.mixes
                                                           : nullptr;
            if (count != nullptr)
                forEachAttribute(child, [&](XmlAttribute* attribute) {
                    if (attributeNameIs(attribute, "num"))
                        *count = attributeAsUint(attribute);
                });
        });
    });
    dispatcher.SetReader("state", [&](XmlNode* node) {
        // The state node is read twice: first as the temperature image, for its size, then child
        // by child as fields. The power-mode field lands in the same map although collectExtents
        // places it in the main image.
        d.temperature.ReadDeviceXml(node);
        forEachChild(node, [&](XmlNode* child) { d.stateFields[nodeName(child)] = readAppSpaceField(child); });
    });
    dispatcher.SetReader("firmware", [&](XmlNode* node) {
        forEachChild(node, [&](XmlNode* segment) {
            // Name and version are gathered first and stored after the loop, since the attributes
            // may come in either order. A segment without a version is stored as 0, and one
            // without a name under the empty key, which the profile test then reports as no such
            // segment.
            std::string name;
            uint32_t version = 0;
            forEachAttribute(segment, [&](XmlAttribute* attribute) {
                if (attributeNameIs(attribute, "name"))
                    name = attributeValue(attribute);
                else if (attributeNameIs(attribute, "version"))
                    version = attributeAsUint(attribute);
            });
            d.firmwareVersions[name] = version;
        });
    });
    // Taken from the tree and not from the readers, so a section that has no reader here is still
    // listed and can be checked against the known names.
    forEachChild(root, [&](XmlNode* section) { d.sectionNames.push_back(nodeName(section)); });
    // Runs the readers, so each of them has to be registered by this point.
    dispatcher.DispatchAll(root);
}

// Which image a field of the description addresses.
enum class Image
{
    Main,
    Temperature,
    // Fields of this image are compared with each other for overlap, but no test here checks them
    // against an image size.
    Dante
};

// A field or region as a range of bits of its image.
struct Extent
{
    std::string what;
    Image image = Image::Main;
    uint64_t firstBit = 0;
    uint64_t endBit = 0; // one past the last
    bool region = false; // a range a feature re-reads, holding other fields
};

// Every field that any section of the file declares, found by its
// "offset-bytes" attribute, so sections that later features read are
// checked as well.
void collectExtents(XmlNode* node, const std::string& path, bool underState, bool underDante,
                    std::vector<Extent>& extents)
{
    // Walks the tree depth first. The path is empty only in the outermost call, so there the
    // children are the sections themselves, while deeper calls see elements inside a section.
    forEachChild(node, [&](XmlNode* child) {
        // rapidxml also keeps text as child nodes; these have no name or offset and are passed
        // over.
        if (child->type() != rapidxml::node_element)
            return;
        const std::string name = nodeName(child);
        const std::string childPath = path + "/" + name;
        const bool section = path.empty();
        if (child->first_attribute("offset-bytes") != nullptr)
        {
            Extent extent;
            extent.what = childPath;
            // Everything below the state section lies in the temperature image except power-mode,
            // and everything below dante in the Dante image except available; those two stay in
            // the main image. The flags speak of enclosing sections, so an offset on the state or
            // dante element itself also counts in the main image.
            if (underState && name != "power-mode")
                extent.image = Image::Temperature;
            else if (underDante && name != "available")
                extent.image = Image::Dante;
            // A "bytes" attribute marks a range of whole bytes; without it the element is a bit
            // field.
            if (child->first_attribute("bytes") != nullptr)
            {
                const AppSpaceByteField field = readAppSpaceByteField(child);
                // Widened to 64 bits before the multiplication, since a large 32-bit byte offset
                // would wrap when turned into bits. Offset 64 with length 16 gives bits 512 up to,
                // not including, 640.
                extent.firstBit = uint64_t(field.offset) * 8;
                extent.endBit = extent.firstBit + uint64_t(field.length) * 8;
                // A byte range on a section element spans the fields inside it, so it counts as a
                // region. The nickname section is the exception: its range is the name field
                // itself and takes part in the overlap check.
                extent.region = section && name != "nickname";
            }
            else
            {
                const AppSpaceField field = readAppSpaceField(child);
                // Byte offset 4, bit offset 3 and 2 bits give 35 as the first bit and 37 as the
                // end.
                extent.firstBit = uint64_t(field.offset) * 8 + field.bitOffset;
                extent.endBit = extent.firstBit + field.bitCount;
            }
            extents.push_back(extent);
        }
        // Once set, a flag stays set for all deeper levels, so a nested element keeps the image of
        // the section it stands in.
        collectExtents(child, childPath, underState || (section && name == "state"),
                       underDante || (section && name == "dante"), extents);
    });
}

// Gives the number an enum entry stands for: its option where it has one, otherwise its value, so
// an entry with the value "48000" and no option gives 48000. The check has to be an EXPECT,
// because an ASSERT cannot be used in a function that returns a value.
uint32_t enumNumber(const XmlEnumElement& entry)
{
    uint32_t number = 0;
    const std::string& text = entry.Option().empty() ? entry.Value() : entry.Option();
    EXPECT_TRUE(readXmlUint(text.c_str(), number)) << "enum " << entry.Value() << " is not a number";
    return number;
}

using testsupport::ReferenceModel;

// The notification group names the family's device hook acts on.
std::set<std::string> groupsTheFamilyActsOn(const std::string& className)
{
    // An upper limit on the names a file may use. The notification test demands dim-mute and
    // monitor of every model, so the two further names are allowed for this class but not
    // required.
    if (className == "Moravel")
        return {"dim-mute", "monitor", "monitor-other", "input-other"};
    return {"dim-mute", "monitor"};
}

// Loads the model's description before each test, into the parsed fields and the list of bit
// extents. The tests read these directly or call mount() for the server's own device object. A
// fatal failure in SetUp keeps the test body from running, so the bodies may rely on a loaded
// file.
class ReferenceDescription : public testing::TestWithParam<ReferenceModel>
{
protected:
    void SetUp() override
    {
        m_path = shippedDevicesFolder() / (std::string(GetParam().name) + ".xml");
        ErrorCapture errors;
        // Both readings happen inside the callback, where the parsed tree is at hand; afterwards
        // the tests work from the two members alone.
        const bool loaded = DeviceDescriptionFile::LoadAndBuild(m_path, [this](XmlNode* root) {
            readDescription(root, m_description);
            collectExtents(root, "", false, false, m_extents);
        });
        const std::string log = errors.Take();
        ASSERT_TRUE(loaded) << log;
        // A file that loads may still have caused an error line, and that counts as a failure too.
        EXPECT_EQ(log, "");
    }

    // The server's own device object, over an in-memory device that
    // detection names after the model, loaded from the shipped folder.
    struct Mounted
    {
        // The order matters on destruction: the device goes first, then the delegate it was built
        // on, then the unit underneath. Moving the struct out of mount() leaves the three objects
        // where they are, so the reference given to the device stays good.
        std::shared_ptr<FakePalDevice> pal;
        std::unique_ptr<Pal2::DeviceDelegate> delegate;
        std::unique_ptr<Dice3DeviceImpl> device;
    };
    // Builds the device object but does not load it; the caller still has to call Load and then
    // Initialise. It takes the sizes from m_description, so SetUp must have succeeded.
    Mounted mount()
    {
        const ReferenceModel& model = GetParam();
        Mounted m;
        // The unit's application space gets exactly the size the description gives, so that the
        // two agree.
        m.pal = std::make_shared<FakePalDevice>(model.productId, m_description.appSpace.Size());
        if (model.productId == 2)
            m.pal->identity = {1, 0, 0, 0, uint8_t(model.identityId), 0, 0, 0};
        EXPECT_TRUE(m_description.routing.has_value());
        // The EXPECT above does not stop the function, so the loop condition asks again before the
        // optional is read.
        for (size_t band = 0; band < 3 && m_description.routing; ++band)
            m.pal->routeCounts[band] = uint16_t(m_description.routing->sizes[band]);
        // Firmware newer than every file: the version fields at 0 hold the
        // largest version, and so does the system information word.
        m.pal->appSpace[0] = 0xFF;
        m.pal->appSpace[1] = 0x0F;
        m.pal->infoWord = 0xFFFF;
        m.delegate = std::make_unique<Pal2::DeviceDelegate>(m.pal);
        m.delegate->mount();
        // Shows that the ids set above lead detection to the model under test, and not to some
        // other one.
        EXPECT_EQ(m.delegate->ModelName(), model.name);
        m.device = std::make_unique<Dice3DeviceImpl>(model.className, *m.delegate, shippedDevicesFolder());
        return m;
    }

    std::filesystem::path m_path;
    Description m_description;
    std::vector<Extent> m_extents;
};

TEST_P(ReferenceDescription, HasTheSectionsOfTheDeviceModelAndItsClass)
{
    const Description& d = m_description;
    for (const auto& name : d.sectionNames)
        EXPECT_NE(std::find(kDeviceSectionNames.begin(), kDeviceSectionNames.end(), name), kDeviceSectionNames.end())
            << "unknown section " << name;
    // The count must be exactly one, so a repeated section fails just as a missing one does.
    for (const char* needed : {"appspace", "nickname", "preset", "notifications", "clocking", "routing", "state"})
        EXPECT_EQ(std::count(d.sectionNames.begin(), d.sectionNames.end(), needed), 1) << needed;
    EXPECT_EQ(d.sectionNames.front(), "appspace") << "fields are checked against the image it sizes";

    std::vector<char> text = LoadFileBytes(shippedDevicesFolder() / "Classes.xml", true);
    XmlDeviceClasses classes;
    ASSERT_EQ(classes.Parse(text.data()), nullptr);
    // Stays empty when the model is not listed, and the comparison below then fails.
    std::string className;
    for (const auto& entry : classes.Classes())
        if (entry.Model() == GetParam().name)
            className = entry.Name();
    EXPECT_EQ(className, GetParam().className);
}

TEST_P(ReferenceDescription, ApplicationSpaceHoldsTheAppStorageBlockAndFieldsApart)
{
    const Description& d = m_description;
    const PalAppSpace& image = d.appSpace;
    ASSERT_GT(image.Size(), 0u);
    EXPECT_EQ(image.AppStorageSize(), kAppStorageBlockSize);
    // The sum is made in 64 bits, so a huge offset cannot wrap round and seem to fit.
    EXPECT_LE(uint64_t(image.AppOfs()) + image.AppStorageSize(), image.Size());
    EXPECT_EQ(image.AppOfs() % 4, 0u) << "the block's words are aligned";
    EXPECT_NE(image.FlashCommand(), 0u);

    ASSERT_TRUE(d.nickname.has_value());
    EXPECT_GT(d.nickname->length, 0u);

    const uint64_t storageFirst = uint64_t(image.AppOfs()) * 8;
    const uint64_t storageEnd = storageFirst + uint64_t(image.AppStorageSize()) * 8;
    // Without a temperature image this is 0, and any field that claims to lie in one then fails
    // below.
    const uint64_t temperatureBits = uint64_t(d.temperature.Size()) * 8;
    for (const auto& extent : m_extents)
    {
        SCOPED_TRACE(extent.what);
        EXPECT_LT(extent.firstBit, extent.endBit) << "empty field";
        if (extent.image == Image::Main)
        {
            EXPECT_LE(extent.endBit, uint64_t(image.Size()) * 8) << "outside the application space";
            // The ends are exclusive, so a field may stop right where the block starts or start
            // right where it ends. Regions are held to this as well, although the overlap check
            // below leaves them out.
            EXPECT_TRUE(extent.endBit <= storageFirst || extent.firstBit >= storageEnd)
                << "inside the App Storage block";
        }
        else if (extent.image == Image::Temperature)
        {
            EXPECT_LE(extent.endBit, temperatureBits) << "outside the temperature image";
        }
    }
    // Fields may name the same bits twice (two features showing one switch)
    // but never overlap in part; regions hold fields and are left out.
    for (size_t i = 0; i < m_extents.size(); ++i)
        for (size_t j = i + 1; j < m_extents.size(); ++j)
        {
            const Extent& a = m_extents[i];
            const Extent& b = m_extents[j];
            if (a.region || b.region || a.image != b.image)
                continue;
            // Bits 32 to 40 twice are the same field, and 32 to 40 beside 40 to 48 are apart. A
            // field of bits 36 to 37 inside 32 to 40 is neither, and fails.
            const bool same = a.firstBit == b.firstBit && a.endBit == b.endBit;
            const bool apart = a.endBit <= b.firstBit || b.endBit <= a.firstBit;
            EXPECT_TRUE(same || apart) << a.what << " overlaps " << b.what;
        }
}

TEST_P(ReferenceDescription, NotificationGroupsUseTheUserBitsTheFamilyActsOn)
{
    const NotificationGroups& groups = m_description.groups;
    std::set<std::string> names;
    // Collects the bits of the groups gone through so far. A group may own several bits, but
    // 0x00200000 and 0x00600000 would clash on bit 21.
    uint32_t seen = 0;
    for (const auto& [mask, name] : groups)
    {
        SCOPED_TRACE(name);
        EXPECT_NE(mask, 0u);
        EXPECT_EQ(mask & 0x001FFFFFu, 0u) << "bits 0-20 are the driver's own notifications";
        EXPECT_EQ(mask & seen, 0u) << "groups share a bit";
        seen |= mask;
        EXPECT_TRUE(names.insert(name).second) << "two groups with one name";
    }
    const auto acted = groupsTheFamilyActsOn(GetParam().className);
    // Checks that the file names no group beyond those acted on; the two lines after the loop
    // check the names that must be there.
    for (const auto& name : names)
        EXPECT_EQ(acted.count(name), 1u) << name << ": the family does nothing on this group";
    EXPECT_EQ(names.count("dim-mute"), 1u) << "front-panel dim and mute would go unseen";
    EXPECT_EQ(names.count("monitor"), 1u) << "the monitor knob would go unseen";
}

TEST_P(ReferenceDescription, ClockingRoutingMixerAndPresetsAreUsable)
{
    const Description& d = m_description;

    ASSERT_TRUE(d.clocking);
    ASSERT_GT(d.clockSources.Size(), 0u);
    EXPECT_NE(d.clockSources.Find("Internal"), nullptr) << "the factory restore selects \"Internal\"";
    // Two sources with one number could not be told apart by that number, so each must differ.
    std::set<uint32_t> sources;
    for (const auto& entry : d.clockSources.Entries())
        EXPECT_TRUE(sources.insert(enumNumber(entry)).second) << entry.Value() << ": number used twice";
    if (d.clockSources.Size() == 1)
    {
        EXPECT_FALSE(d.supportsLockedStatus) << "a unit with one clock is always locked";
    }

    // Two rates for each of the three bands, from the lowest band to the highest.
    const std::set<uint32_t> bandRates = {44100, 48000, 88200, 96000, 176400, 192000};
    std::set<uint32_t> rates;
    for (const auto& entry : d.sampleRates.Entries())
    {
        const uint32_t rate = enumNumber(entry);
        EXPECT_EQ(bandRates.count(rate), 1u) << rate << " lies in no sample-rate band";
        EXPECT_TRUE(rates.insert(rate).second) << rate << " listed twice";
    }
    // The mount test expects the in-memory unit to run at this rate, and it is known only if the
    // file lists it.
    EXPECT_EQ(rates.count(48000), 1u);

    ASSERT_TRUE(d.routing.has_value());
    const auto& sizes = d.routing->sizes;
    // With the two comparisons below, a non-zero highest band means that no band is without router
    // entries; the sizes may only stay equal or shrink as the band rises.
    EXPECT_GT(sizes[2], 0u);
    EXPECT_GE(sizes[0], sizes[1]);
    EXPECT_GE(sizes[1], sizes[2]);

    // The mixer's App Storage regions hold 30 inputs of 16 mixes, and its
    // inputs are router destinations next to the outputs.
    EXPECT_GE(d.mixes, 1u);
    EXPECT_LE(d.mixes, AppStorageLayout::kMixes);
    EXPECT_GE(d.mixerInputs, 1u);
    EXPECT_LE(d.mixerInputs, AppStorageLayout::kMixerInputs);
    // Strictly less, so that at least one router entry is left for an output in the middle band,
    // and so in the low band too, which is no smaller.
    EXPECT_LT(d.mixerInputs, sizes[1]);

    ASSERT_GT(d.presets.Size(), 0u);
    std::set<std::string> presetNames;
    for (const auto& entry : d.presets.Entries())
        EXPECT_TRUE(presetNames.insert(entry.Value()).second) << entry.Value();
}

TEST_P(ReferenceDescription, StateFieldsAddressTheirImages)
{
    const Description& d = m_description;
    ASSERT_FALSE(d.stateFields.empty());
    for (const auto& [name, field] : d.stateFields)
    {
        SCOPED_TRACE(name);
        const std::set<std::string> known = {"power-mode", "temperature-supported", "temperature-value",
                                             "fan-high-speed"};
        EXPECT_EQ(known.count(name), 1u);
        if (name == "power-mode")
        {
            // One bit could hold only 0 and 1, so mode 2 needs a second.
            EXPECT_GE(field.bitCount, 2) << "power modes 0, 1 and 2";
        }
        else
        {
            EXPECT_GT(d.temperature.Size(), 0u) << "a temperature field without a temperature image";
        }
    }
}

// The emulator's profile of the model ("key = value" lines) holds the meter
// count and the memory segments, which must fit what the description says.
TEST_P(ReferenceDescription, EmulatorProfileFitsTheDescription)
{
    const Description& d = m_description;
    const std::string text = testsupport::readFile(testsupport::sourceDir() / "emulator" / "profiles" /
                                                   (std::string(GetParam().name) + ".profile"));
    std::istringstream lines(text);
    std::optional<uint32_t> meters;
    std::map<std::string, std::pair<uint32_t, uint32_t>> segments; // name -> size, version
    for (std::string line; std::getline(lines, line);)
    {
        std::istringstream words(line);
        // Splitting at white space means the equals sign must stand apart. A line "meters=64"
        // gives the key "meters=64", is passed over, and leaves the meter count unset.
        std::string key, equals;
        words >> key >> equals;
        // The number is read after the equals sign with base 0, which takes decimal as well as 0x
        // notation.
        if (key == "meters")
            meters = uint32_t(std::stoul(line.substr(line.find('=') + 1), nullptr, 0));
        else if (key == "segment")
        {
            // A line "segment = Name 0x100 version=3" gives size 256 and version 3. The prefix
            // "version=" is 8 characters long, hence the substr. With no option, or a different
            // one, the version stays 0.
            std::string name, size, option;
            words >> name >> size >> option;
            uint32_t version = 0;
            if (option.rfind("version=", 0) == 0)
                version = uint32_t(std::stoul(option.substr(8)));
            segments[name] = {uint32_t(std::stoul(size, nullptr, 0)), version};
        }
    }
    ASSERT_TRUE(meters.has_value());
    ASSERT_TRUE(d.routing.has_value());
    EXPECT_EQ(*meters, d.routing->sizes[0]) << "one peak meter per router entry of the low band";
    ASSERT_EQ(segments.count("App_Settings"), 1u);
    // The ASSERT above makes sure the segment exists; operator[] would otherwise add one of size
    // 0.
    EXPECT_GE(segments["App_Settings"].first, d.appSpace.Size() + 8) << "the flash copy of the image must fit";
    ASSERT_FALSE(d.firmwareVersions.empty());
    // Goes one way only: each segment the description lists must be in the profile with the same
    // version, while further segments of the profile are not looked at.
    for (const auto& [name, version] : d.firmwareVersions)
    {
        SCOPED_TRACE(name);
        ASSERT_EQ(segments.count(name), 1u) << "the unit has no such memory segment";
        EXPECT_EQ(segments[name].second, version) << "a new unit would need a firmware update";
    }
}

// The server's own device object, over an in-memory device that detection
// names after the model, loads the file from the shipped folder, mounts and
// describes what it read.
TEST_P(ReferenceDescription, MountsAsTheServersDeviceModel)
{
    const ReferenceModel& model = GetParam();
    Mounted mounted = mount();
    Dice3DeviceImpl& device = *mounted.device;
    // Begins after mount(), so it covers loading, initialising and describing. These three must
    // come in that order, and none may give an error line.
    ErrorCapture errors;
    ASSERT_TRUE(device.Load()) << errors.Take();
    std::ostringstream values;
    device.Initialise(values);
    std::ostringstream description;
    device.WriteDescription(description);
    EXPECT_EQ(errors.Take(), "");

    const std::string text = description.str();
    const std::string protocol = model.productId == 2 ? "Thunderbolt" : "USB";
    // Matched as one string, so the order and spacing of the three attributes count as well as
    // their values.
    EXPECT_NE(
        text.find(" protocol=\"" + protocol + "\" model=\"" + model.name + "\" class=\"" + model.className + "\""),
        std::string::npos)
        << text;
    for (const auto& entry : m_description.presets.Entries())
        EXPECT_NE(text.find("<enum value=\"" + entry.Value() + "\"/>"), std::string::npos) << entry.Value();
    const auto clocking = text.find("<clocking>");
    ASSERT_NE(clocking, std::string::npos) << text;
    // The search starts at the clocking element, so an equal value earlier in the text, such as a
    // preset's, cannot pass for a clock source.
    for (const auto& entry : m_description.clockSources.Entries())
        EXPECT_NE(text.find("<enum value=\"" + entry.Value() + "\"/>", clocking), std::string::npos) << entry.Value();
    for (const auto& [name, field] : m_description.stateFields)
        EXPECT_NE(text.find("<" + name + " id=\""), std::string::npos) << name;
    // The device's rate is one of the file's, so the clock is known at once.
    EXPECT_NE(values.str().find("value=\"48000\""), std::string::npos) << values.str();
}

// The snapshot loads a client may send are bounded by the fullest snapshot
// a shipped model gives: every name it holds at its longest, in a character
// that XML escapes longest. Each model's is held to a quarter of the bound.
TEST_P(ReferenceDescription, ItsFullestSnapshotIsFarWithinTheLoadBound)
{
    Mounted mounted = mount();
    Dice3DeviceImpl& device = *mounted.device;
    ErrorCapture errors;
    ASSERT_TRUE(device.Load()) << errors.Take();
    std::ostringstream lines;
    device.Initialise(lines);
    // The baseline, with the names as the unit holds them at the start.
    const std::size_t plain = device.Model().SaveSnapshot().size();

    std::ostringstream description;
    device.WriteDescription(description);
    const std::string text = description.str();
    const std::string tag = "<nickname id=\"";
    std::vector<uint32_t> names;
    // Moves on by one character after each match to find the next. stoul reads the digits of the
    // id and stops at the closing quote.
    for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1))
        names.push_back(static_cast<uint32_t>(std::stoul(text.substr(at + tag.size()))));
    // Each name at a length up to the longest a name field takes (a longer
    // one is refused and the name read back), the largest snapshot of them.
    std::size_t fullest = plain;
    // Each round sets every name to one length. A round may be refused by some fields and taken by
    // others, so the largest snapshot of all rounds counts and not the last one.
    for (const std::size_t length : {8, 12, 16, 24, 32, 48, 64, 128})
    {
        device.BeginSet();
        // A double quote is written as six characters in XML, so a name of 32 of them takes 192.
        for (const uint32_t id : names)
            device.SetItemValue(id, std::string(length, '"'));
        std::ostringstream changes;
        device.ApplyChanges(changes);
        fullest = std::max(fullest, device.Model().SaveSnapshot().size());
    }
    // Refused names are expected here, so the captured lines are dropped and not checked as in the
    // other tests.
    errors.Take();
    std::cout << GetParam().name << ": snapshot " << plain << " bytes, with its " << names.size()
              << " names at their longest " << fullest << " bytes (bound " << Dice3::DeviceModel::kMaxSnapshotText
              << ")\n";
    // Fails if no name was found or none was accepted, in which case the bound below would have
    // been tested against the plain snapshot alone.
    EXPECT_GT(fullest, plain);
    EXPECT_LE(fullest * 4, Dice3::DeviceModel::kMaxSnapshotText);
}

// googletest allows only letters, digits and underscores in a parameter's test name, and model
// names contain spaces, so each goes through modelTestName.
INSTANTIATE_TEST_SUITE_P(Shipped, ReferenceDescription, testing::ValuesIn(testsupport::kShippedModels),
                         [](const testing::TestParamInfo<ReferenceModel>& info) {
                             return testsupport::modelTestName(info.param.name);
                         });

} // namespace
