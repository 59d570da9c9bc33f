// The emulator's firmware conventions: the version an image carries, what a
// device runs after programming and a reset, outdated devices, and the
// system information word of a device without a version field.

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/EmulatedDevice.h"
#include "emulator/ModelDefinition.h"
#include "tests/support/TempDir.h"

using emulator::EmulatedDevice;

namespace {

std::vector<uint8_t> bytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Segment 0 reports its version at offset 8 (12 bits); segment 1 has no
// field, so the system information word carries it.
EmulatedDevice makeDevice(const testsupport::TempDir& folder)
{
    const auto definition = emulator::parseModelDefinition(
        "M",
        "<device><appspace appspace-size=\"256\" app-ofs=\"0\" appstorage-size=\"0\" flash-command=\"3\"/>"
        "<firmware><segment name=\"App_Main\" version=\"300\"><version offset-bytes=\"8\" bits=\"12\"/></segment>"
        "<segment name=\"App_Dsp\" version=\"40\"/></firmware></device>",
        "product-id = 0x8210\nsystem-info-word = 7\nsegment = App_Main 4096 version=300\n"
        "segment = App_Dsp 4096 version=40\nerase-ms = 0\n");
    return EmulatedDevice(definition, folder.path());
}

struct Commands
{
    EmulatedDevice& device;
    emulator::CommandResult run(uint16_t category, uint16_t command, std::vector<uint8_t> request = {})
    {
        return device.command(category, command, request.data(), request.size(), 1024, {}, {});
    }
    static std::vector<uint8_t> u32s(std::initializer_list<uint32_t> values)
    {
        std::vector<uint8_t> bytes;
        for (uint32_t v : values)
            for (int i = 0; i < 4; ++i)
                bytes.push_back(uint8_t(v >> (8 * i)));
        return bytes;
    }
    void program(uint32_t segment, const std::vector<uint8_t>& image)
    {
        EXPECT_EQ(run(emulator::kCategoryNvm, 2, u32s({segment, 0})).status, 0u);
        EXPECT_EQ(run(emulator::kCategoryNvm, 3, u32s({segment, 0})).answer, std::vector<uint8_t>{255});
        auto request = u32s({segment, 0, 0});
        request.insert(request.end(), image.begin(), image.end());
        EXPECT_EQ(run(emulator::kCategoryNvm, 4, request).status, 0u);
    }
    uint16_t systemInfoWord()
    {
        const auto info = run(emulator::kCategorySystem, 2).answer;
        return uint16_t(info.at(8) | info.at(9) << 8);
    }
    uint32_t versionField() { return (device.appSpace().at(8) | device.appSpace().at(9) << 8) & 0xFFF; }
};

} // namespace

TEST(FirmwareConvention, VersionCarriedByAnImage)
{
    const struct
    {
        const char* image;
        std::optional<uint32_t> version;
    } cases[] = {
        {"KESTROVAN-FIRMWARE segment=App_Main version=1205 model=Q\nrest", 1205u},
        {"KESTROVAN-FIRMWARE version=7", 7u},
        {"KESTROVAN-FIRMWARE segment=App_Main\n version=1205", std::nullopt}, // not on the first line
        {"KESTROVAN-FIRMWARE version=", std::nullopt},
        {"KESTROVAN-FIRMWARE version=99999999999", std::nullopt},
        {"firmware version=12", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EmulatedDevice::imageVersion(bytesOf(c.image)), c.version) << c.image;
}

TEST(FirmwareConvention, AProgrammedDeviceRunsItsImageVersionAfterTheReset)
{
    testsupport::TempDir folder;
    EmulatedDevice device = makeDevice(folder);
    Commands commands{device};
    EXPECT_EQ(commands.versionField(), 300u);
    EXPECT_EQ(commands.systemInfoWord(), 40u);

    device.installOutdatedFirmware(std::nullopt);
    EXPECT_EQ(commands.versionField(), 299u);
    EXPECT_EQ(commands.systemInfoWord(), 39u);
    device.installOutdatedFirmware(12u);
    EXPECT_EQ(commands.versionField(), 12u);

    commands.program(0, bytesOf("KESTROVAN-FIRMWARE version=310\n"));
    commands.program(1, bytesOf("an image without a header"));
    EXPECT_EQ(commands.versionField(), 12u) << "the new firmware runs only after the reset";
    device.powerUp();
    EXPECT_EQ(commands.versionField(), 310u);
    EXPECT_EQ(commands.systemInfoWord(), 40u) << "no header: the description's version";

    // The versions are kept with the device's state.
    EmulatedDevice again = makeDevice(folder);
    EXPECT_EQ(Commands{again}.versionField(), 310u);
}
