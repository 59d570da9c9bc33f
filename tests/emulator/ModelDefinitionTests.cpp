// Reading a model: the description sections the emulator takes, the profile
// keys, and the profiles shipped with the emulator.

#include "emulator/ModelDefinition.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using emulator::parseModelDefinition;

namespace {

const std::string kProfile = "product-id = 0x8210\nsegment = App_Env 64\n";

std::string description(const std::string& sections)
{
    return "<device><appspace appspace-size=\"4096\" app-ofs=\"0x100\" appstorage-size=\"100\" flash-command=\"3\"/>" +
           sections + "</device>";
}

} // namespace

TEST(ModelDefinition, RoutingSizesFollowTheAttributeOrder)
{
    struct Case
    {
        const char* routing;
        std::array<uint32_t, 3> sizes;
    };
    for (const auto& c : {Case{"num=\"64\" num-m=\"32\"", {64, 32, 32}}, Case{"num-h=\"16\" num=\"64\"", {64, 64, 64}},
                          Case{"num=\"64\" num-h=\"16\" num-m=\"8\"", {64, 8, 8}}})
    {
        const auto definition =
            parseModelDefinition("M", description(std::string("<routing ") + c.routing + "/>"), kProfile);
        EXPECT_EQ(definition.routerSizes, c.sizes) << c.routing;
    }
    EXPECT_THROW(parseModelDefinition("M", description("<routing num-m=\"32\"/>"), kProfile), std::runtime_error);
    EXPECT_EQ(parseModelDefinition("M", description(""), kProfile).routerSizes, (std::array<uint32_t, 3>{0, 0, 0}));
}

TEST(ModelDefinition, ApplicationSpaceGroupsAndFirmwareFields)
{
    const auto definition = parseModelDefinition("M", description(R"(
        <notifications><a name="first" value="0x200000"/><b name="second" value="0x200000"/><c name="c" value="0x400000"/></notifications>
        <mixer><inputs num="30"/><mixes num="16"/></mixer>
        <dante appspace-size="512"/><state appspace-size="32"/>
        <firmware><segment name="App_Env" version="7"><version offset-bytes="8" bits="12"/></segment></firmware>)"),
                                                 kProfile);
    EXPECT_EQ(definition.appSpaceSize, 4096u);
    EXPECT_EQ(definition.appStorageOffset, 0x100u);
    EXPECT_EQ(definition.flashCommand, 3u);
    EXPECT_EQ(definition.danteSize, 512u);
    EXPECT_EQ(definition.temperatureSize, 32u);
    EXPECT_EQ(definition.mixes, 16);
    EXPECT_EQ(definition.mixerInputs, 30);
    ASSERT_EQ(definition.groups.size(), 2u);
    ASSERT_NE(definition.findGroup("second"), nullptr) << "a later group of the same mask replaces the name";
    EXPECT_EQ(definition.findGroup("first"), nullptr);
    ASSERT_EQ(definition.segments.size(), 1u);
    EXPECT_EQ(definition.segments[0].expectedVersion, 7u);
    ASSERT_TRUE(definition.segments[0].versionField);
    EXPECT_EQ(definition.segments[0].versionField->bits, 12u);
}

TEST(ModelDefinition, BrokenDescriptionsAndProfilesAreRefused)
{
    const std::pair<std::string, std::string> broken[] = {
        {"<device>", kProfile},                // XML error
        {"<other/>", kProfile},                // wrong root
        {"<device/>", kProfile},               // no application space
        {description(""), "product-id = 2\n"}, // Thunderbolt without identity
        {description(""), "colour = blue\n"},  // unknown key
        {description(""), "meters = -3\n"},    // not an unsigned number
        {description(""), "segment = A_name_that_is_too_long 4\n"},
        {description(""), "interface-class = 3\n"},
        {"<device><appspace appspace-size=\"100\" app-ofs=\"90\" appstorage-size=\"20\"/></device>", kProfile},
    };
    for (const auto& [xml, profile] : broken)
        EXPECT_THROW(parseModelDefinition("M", xml, profile), std::runtime_error) << xml << " / " << profile;
    EXPECT_THROW(emulator::loadModelDefinition("../x", "/tmp", "/tmp"), std::runtime_error);
}

TEST(ModelDefinition, ShippedProfilesParse)
{
    const std::filesystem::path folder = SONAVIR_EMULATOR_PROFILES;
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        if (entry.path().extension() != ".profile")
            continue;
        const auto name = entry.path().stem().string();
        const auto definition = parseModelDefinition(name, description(""), testsupport::readFile(entry.path()));
        EXPECT_EQ(definition.thunderbolt(), definition.interfaceClass == 0) << name;
        EXPECT_FALSE(definition.serial.empty()) << name;
        ++count;
    }
    EXPECT_GT(count, 0);
}
