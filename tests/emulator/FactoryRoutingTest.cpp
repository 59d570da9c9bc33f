// The router a new emulated device starts with: its record channels fed from
// their default inputs, the loopback channels from the first playback
// channels, per band; a router the device was given before replaces it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/EmulatedDevice.h"
#include "emulator/ModelDefinition.h"
#include "tests/support/TempDir.h"

using namespace emulator;

namespace {

const char* const kDescription = R"(<device>
  <appspace appspace-size="0x100"/>
  <routing num="8" num-h="4"/>
  <record-outputs mutable="true">
    <loopback pin="0x405"/>
    <loopback pin="0x406"/>
    <record pin="0x401" input="0"/>
    <record pin="0x402" input="1"/>
    <record pin="0x403" pin-h="0" input="2"/>
    <record pin="0x404" pin-h="0" input="3"/>
  </record-outputs>
  <inputs>
    <analogue pin="0x100"/>
    <analogue pin="0x101"/>
    <unknown pin="0x999"/>
    <adat pin="0x300" pin-m="0x310"/>
    <adat pin="0x301" pin-m="0x311"/>
    <playback pin="0x400" pin-h="0x480"/>
    <playback pin="0x401"/>
  </inputs>
</device>)";

constexpr uint32_t route(uint32_t source, uint32_t destination)
{
    return (source << 12) | destination;
}

TEST(FactoryRouting, RecordChannelsStartFromTheirDefaultInputsInEveryBand)
{
    const ModelDefinition model = parseModelDefinition("Test", kDescription, "product-id = 0x8200\n");
    EXPECT_EQ(model.factoryRoutes[0],
              (std::vector<uint32_t>{route(0x100, 0x401), route(0x101, 0x402), route(0x300, 0x403), route(0x301, 0x404),
                                     route(0x400, 0x405), route(0x401, 0x406)}));
    EXPECT_EQ(model.factoryRoutes[1][2], route(0x310, 0x403));
    // The high table holds four entries: the channels absent there make room.
    EXPECT_EQ(model.factoryRoutes[2], (std::vector<uint32_t>{route(0x100, 0x401), route(0x101, 0x402),
                                                             route(0x480, 0x405), route(0x401, 0x406)}));

    testsupport::TempDir state;
    {
        EmulatedDevice device(model, state.path());
        ASSERT_EQ(device.routes(0).size(), 8u);
        EXPECT_EQ(device.routes(0)[5], route(0x401, 0x406));
        EXPECT_EQ(device.routes(0)[6], 0u);
        EXPECT_EQ(device.routes(2).size(), 4u);

        // Band 0, from entry 0: the words the device is given are kept.
        std::vector<uint8_t> write = {0, 0, 0, 0, 0x01, 0x04, 0x30, 0};
        const auto result = device.command(kCategoryRouter, 2, write.data(), write.size(), 1024, {}, {});
        EXPECT_EQ(result.status, kStatusSuccess);
        EXPECT_EQ(device.routes(0)[0], route(0x300, 0x401));
    }
    // The same device plugged in again keeps what it was given.
    EmulatedDevice again(model, state.path());
    EXPECT_EQ(again.routes(0)[0], route(0x300, 0x401));
    EXPECT_EQ(again.routes(0)[1], route(0x101, 0x402));
}

TEST(FactoryRouting, ADescriptionWithoutRecordChannelsStartsEmpty)
{
    const std::string description = R"(<device><appspace appspace-size="0x100"/><routing num="4"/>
        <inputs><analogue pin="0x100"/><analogue pin="0x101"/></inputs></device>)";
    const ModelDefinition model = parseModelDefinition("Test", description, "product-id = 0x8200\n");
    for (const auto& routes : model.factoryRoutes)
        EXPECT_TRUE(routes.empty());
}

} // namespace
