// Every shipped model as the emulator serves it: built from the device
// description files in resources/Devices and the profiles shipped with the
// emulator, and reached through the device I/O path like the platform
// access library reaches them.

#include "tests/support/ReferenceModels.h"
#include "tests/emulator/EmulatorTest.h"

#include <tinyxml2.h>

#include <algorithm>
#include <ostream>
#include <string>

using namespace emutest;
using namespace emulator;
using testsupport::ReferenceModel;

namespace {

// A field of the description, as a byte range.
struct Span
{
    uint32_t offset = 0;
    uint32_t length = 0;
};

uint32_t number(const tinyxml2::XMLElement* element, const char* name)
{
    const char* text = element->Attribute(name);
    return text != nullptr ? uint32_t(std::stoul(text, nullptr, 0)) : 0;
}

} // namespace

class ReferenceModelTest : public EmulatorTest, public testing::WithParamInterface<ReferenceModel>
{
protected:
    void SetUp() override
    {
        EmulatorTest::SetUp();
        m_definition = loadModelDefinition(GetParam().name, SONAVIR_DEVICE_DESCRIPTIONS, SONAVIR_EMULATOR_PROFILES);

        const std::string path = std::string(SONAVIR_DEVICE_DESCRIPTIONS) + "/" + GetParam().name + ".xml";
        ASSERT_EQ(m_description.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS) << path;
        const auto* device = m_description.FirstChildElement("device");
        ASSERT_NE(device, nullptr);
        const auto* nickname = device->FirstChildElement("nickname");
        ASSERT_NE(nickname, nullptr);
        m_nickname = {number(nickname, "offset-bytes"), number(nickname, "bytes")};
        if (const auto* state = device->FirstChildElement("state"))
            m_powerMode = state->FirstChildElement("power-mode");

        auto emulatorOptions = options();
        emulatorOptions.descriptionsFolder = SONAVIR_DEVICE_DESCRIPTIONS;
        emulatorOptions.profilesFolder = SONAVIR_EMULATOR_PROFILES;
        startEmulator(emulatorOptions);
        m_device = m_emulator->plug(GetParam().name);
        m_file = openRoot(int(m_definition.interfaceClass));
        ASSERT_NE(m_file, dio::kInvalidDeviceHandle);
        drainEvents(m_file, GetParam().name);
    }

    std::vector<uint8_t> readAppSpace(uint32_t offset, uint32_t length)
    {
        return ok(m_file, m_device, kCategoryApplication, 0, Payload().u32(offset).u32(length).bytes, length);
    }

    void writeAppSpace(uint32_t offset, const std::vector<uint8_t>& data)
    {
        ok(m_file, m_device, kCategoryApplication, 1,
           Payload().u32(offset).u32(uint32_t(data.size())).data(data).bytes);
    }

    ModelDefinition m_definition;
    tinyxml2::XMLDocument m_description;
    Span m_nickname;
    const tinyxml2::XMLElement* m_powerMode = nullptr;
    uint64_t m_device = 0;
    dio::DeviceHandle m_file = dio::kInvalidDeviceHandle;
};

TEST_P(ReferenceModelTest, ProfileFitsTheDescription)
{
    const ModelDefinition& d = m_definition;
    EXPECT_EQ(d.productId, GetParam().productId);
    if (d.thunderbolt())
    {
        EXPECT_EQ(d.identityRange, 1u);
        EXPECT_EQ(d.identityId, GetParam().identityId);
        EXPECT_EQ(d.interfaceClass, 0u) << "Thunderbolt units sit behind the PCIe root driver";
    }
    EXPECT_FALSE(d.serial.empty());

    ASSERT_GT(d.appSpaceSize, 0u);
    EXPECT_LE(uint64_t(d.appStorageOffset) + d.appStorageSize, d.appSpaceSize);
    EXPECT_NE(d.flashCommand, 0u);
    EXPECT_GE(d.meterCount, d.routerSizes[0]) << "one peak meter per router entry";
    EXPECT_GT(d.mixes, 0u);
    EXPECT_GT(d.mixerInputs, 0u);
    ASSERT_FALSE(d.groups.empty());

    // The flash copy of the application space must fit its segment, and
    // every segment carries a real firmware version.
    bool settings = false;
    for (const auto& segment : d.segments)
    {
        SCOPED_TRACE(segment.name);
        EXPECT_GT(segment.size, 0u);
        if (segment.name == "App_Settings")
        {
            settings = true;
            EXPECT_GE(segment.size, d.appSpaceSize + 8u);
        }
        if (segment.name == "App_Firmware")
        {
            EXPECT_GT(segment.version, 1u) << "placeholder version";
        }
    }
    EXPECT_TRUE(settings) << "no App_Settings segment: settings would not survive a reset";
    EXPECT_NE(std::find(d.sampleRates.begin(), d.sampleRates.end(), d.sampleRate), d.sampleRates.end());
}

TEST_P(ReferenceModelTest, IdentityAndSizesReachTheLibrarysPath)
{
    const auto info = ok(m_file, m_device, kCategorySystem, 2, {}, 88);
    ASSERT_EQ(info.size(), 88u);
    EXPECT_EQ(le32(info, 52), GetParam().productId);

    const auto identity = command(m_file, m_device, kCategoryApplication, 5, Payload().u32(0).u32(8).bytes, 8);
    if (GetParam().productId == 2)
    {
        ASSERT_EQ(identity.status, 0u);
        ASSERT_EQ(identity.answer.size(), 8u);
        EXPECT_EQ(le32(identity.answer, 0), 1u);
        EXPECT_EQ(le32(identity.answer, 4), GetParam().identityId);
    }
    else
    {
        EXPECT_EQ(identity.status, uint32_t(kStatusUnsupported));
    }

    // The application space ends where the description says.
    const uint32_t size = m_definition.appSpaceSize;
    EXPECT_EQ(readAppSpace(size - 1, 1).size(), 1u);
    EXPECT_EQ(command(m_file, m_device, kCategoryApplication, 0, Payload().u32(size).u32(1).bytes, 1).status,
              uint32_t(kStatusBadArgument));

    const auto routes = ok(m_file, m_device, kCategoryRouter, 0, {}, 12);
    ASSERT_EQ(routes.size(), 12u);
    for (int band = 0; band < 3; ++band)
        EXPECT_EQ(uint32_t(routes[size_t(2 * band)] | routes[size_t(2 * band + 1)] << 8),
                  m_definition.routerSizes[size_t(band)])
            << "band " << band;
    const auto mixer = ok(m_file, m_device, kCategoryMixer, 0, {}, 8);
    ASSERT_EQ(mixer.size(), 8u);
    EXPECT_EQ(mixer[0], m_definition.mixes);
    EXPECT_EQ(mixer[1], m_definition.mixerInputs);
    const auto peaks = ok(m_file, m_device, kCategoryPeak, 0, {}, 4);
    ASSERT_EQ(peaks.size(), 4u);
    EXPECT_EQ(uint32_t(peaks[0] | peaks[1] << 8), m_definition.meterCount);

    // A new unit carries its serial number in its environment segment.
    const auto environment = m_emulator->readSegment(GetParam().name, "App_Env");
    const std::string serial = "serial_str=" + m_definition.serial + "\n";
    EXPECT_EQ(std::string(environment.begin(), environment.begin() + long(serial.size())), serial);

    if (m_powerMode != nullptr)
    {
        const uint32_t offset = number(m_powerMode, "offset-bytes");
        const uint32_t shift = number(m_powerMode, "offset-bits");
        const uint32_t mask = (1u << number(m_powerMode, "bits")) - 1;
        const uint32_t mode = (uint32_t(readAppSpace(offset, 1).at(0)) >> shift) & mask;
        EXPECT_TRUE(mode == 1 || mode == 2) << "power mode " << mode << ": the unit starts without enough power";
    }
}

TEST_P(ReferenceModelTest, NicknameFieldIsWrittenAndKeptInFlash)
{
    std::vector<uint8_t> nickname(m_nickname.length, 0);
    const std::string text = "Studio A";
    std::copy(text.begin(), text.end(), nickname.begin());
    writeAppSpace(m_nickname.offset, nickname);
    EXPECT_EQ(readAppSpace(m_nickname.offset, m_nickname.length), nickname);
    EXPECT_EQ(m_emulator->readAppSpace(GetParam().name, m_nickname.offset, m_nickname.length), nickname);

    // Stored by the description's flash command, the name survives a reset.
    ok(m_file, m_device, kCategoryApplication, 2, Payload().u32(m_definition.flashCommand).bytes);
    ok(m_file, m_device, kCategorySystem, 3);
    ASSERT_TRUE(eventOfType(m_file, kEventDevicesChanged, m_device));
    auto arrival = eventOfType(m_file, kEventDevicesChanged);
    ASSERT_TRUE(arrival);
    EXPECT_NE(arrival->handle, m_device);
    m_device = arrival->handle;
    EXPECT_EQ(readAppSpace(m_nickname.offset, m_nickname.length), nickname);
}

// The profile holds what the description leaves out, and the two agree:
// the unit runs the firmware its description lists (so a new unit needs no
// update), at a rate and clock the description offers.
TEST_P(ReferenceModelTest, ProfileAgreesWithTheDescription)
{
    const ModelDefinition& d = m_definition;
    EXPECT_EQ(d.meterCount, d.routerSizes[0]) << "one peak meter per router entry of the low band";
    for (const auto& segment : d.segments)
    {
        SCOPED_TRACE(segment.name);
        if (segment.expectedVersion == 0)
            continue;
        if (segment.versionField)
        {
            EXPECT_EQ(segment.version, segment.expectedVersion) << "the unit starts out of date";
        }
        else
        {
            EXPECT_EQ(d.systemInfoWord, segment.expectedVersion) << "the version a field-less segment reports";
        }
    }

    const auto* clocking = m_description.FirstChildElement("device")->FirstChildElement("clocking");
    ASSERT_NE(clocking, nullptr);
    std::vector<uint32_t> rates;
    for (const auto* entry = clocking->FirstChildElement("sample-rate")->FirstChildElement("enum"); entry != nullptr;
         entry = entry->NextSiblingElement("enum"))
        rates.push_back(number(entry, entry->Attribute("option") != nullptr ? "option" : "value"));
    EXPECT_EQ(d.sampleRates, rates) << "the driver accepts exactly the rates the description offers";
    bool source = false;
    for (const auto* entry = clocking->FirstChildElement("clock-source")->FirstChildElement("enum"); entry != nullptr;
         entry = entry->NextSiblingElement("enum"))
        source = source || number(entry, "option") == d.clockSource;
    EXPECT_TRUE(source) << "clock source " << d.clockSource << " is not one of the description's";
    EXPECT_EQ(d.thunderbolt(), std::string(GetParam().className) == "Quindel");
    EXPECT_EQ(d.interfaceClass, uint32_t(GetParam().interfaceClass));
}

INSTANTIATE_TEST_SUITE_P(Shipped, ReferenceModelTest, testing::ValuesIn(testsupport::kShippedModels),
                         [](const testing::TestParamInfo<ReferenceModel>& info) {
                             return testsupport::modelTestName(info.param.name);
                         });
