// The device list: present streaming interfaces of one class, following
// arrivals and removals, without duplicates, with their registry names.

#include "tests/driver/DriverFixture.h"

#include "driver/asio/BuildConfig.h"
#include "driver/asio/devlist/DeviceList.h"
#include "platform/Registry.h"

namespace drivertest {
namespace {

namespace dio = platform::deviceio;
namespace reg = platform::registry;
using asio::CDeviceList;

// Uses a new list each time, so the count reflects what is present now and not what an earlier
// scan found.
size_t scanned(const dio::Guid& guid)
{
    CDeviceList list(guid);
    list.scan();
    return list.count();
}

TEST_F(DriverTest, DeviceListFollowsArrivalAndRemoval)
{
    const auto guid = asio::kBuild.deviceInterface;
    EXPECT_EQ(scanned(guid), 0u);
    control({"plug", kThunderboltModel, "TB1"});
    EXPECT_EQ(scanned(guid), 1u);
    control({"plug", kUsbModel, "USB1"}); // another class: not in this list
    EXPECT_EQ(scanned(guid), 1u);
    control({"plug", kThunderboltModel, "TB2"});
    CDeviceList list(guid);
    list.scan();
    ASSERT_EQ(list.count(), 2u);
    EXPECT_NE(list.devicePath(0), list.devicePath(1));
    // An index past the end gives an empty path instead of failing.
    EXPECT_EQ(list.devicePath(2), "");
    control({"unplug", "TB1"});
    EXPECT_EQ(scanned(guid), 1u);
    control({"unplug", "TB2"});
    EXPECT_EQ(scanned(guid), 0u);
}

TEST_F(DriverTest, DeviceListSkipsPathsDifferingOnlyInCaseAndReadsNames)
{
    const auto guid = asio::kBuild.deviceInterface;
    const std::string path = "\\\\?\\ROOT#KESTROVAN_ASIO#0001#{429a7462-e067-633c-8da9-ae6c0a258098}\\asio";
    std::string upper = path;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    ASSERT_TRUE(dio::publishDeviceInterface(guid, "a", path, "/nonexistent"));
    ASSERT_TRUE(dio::publishDeviceInterface(guid, "b", upper, "/nonexistent"));
    // One character more makes this a different device, so of the three published paths two
    // remain: the first spelling and this one.
    ASSERT_TRUE(dio::publishDeviceInterface(guid, "c", path + "2", "/nonexistent"));
    const std::string keyBase = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" + dio::guidToString(guid) + "\\";
    std::string keyName = path;
    // A backslash separates registry keys, so the path cannot be a key name as it stands. Each one
    // becomes #, and the start \\?\ROOT turns into ##?#ROOT.
    std::replace(keyName.begin(), keyName.end(), '\\', '#');
    ASSERT_TRUE(reg::setValue(reg::Hive::LocalMachine, keyBase + keyName, "DeviceDesc",
                              reg::Value::string("Kestrovan streaming")));
    ASSERT_TRUE(reg::setValue(reg::Hive::LocalMachine, keyBase + keyName, "Service", reg::Value::string("kvasio")));
    // The image path takes two steps: the device's key names the service kvasio, and that
    // service's own key holds the path.
    ASSERT_TRUE(reg::setValue(reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\kvasio", "ImagePath",
                              reg::Value::string("\\SystemRoot\\drivers\\kvasio.sys")));

    CDeviceList list(guid);
    list.scan();
    list.scan(); // a second scan adds nothing known
    ASSERT_EQ(list.count(), 2u);
    EXPECT_EQ(list.devicePath(0), path);
    EXPECT_EQ(list.entry(0)->friendlyName, "Kestrovan streaming"); // no FriendlyName: the description
    EXPECT_EQ(list.entry(0)->imagePath, "\\SystemRoot\\drivers\\kvasio.sys");
    // Nothing in the registry: empty names, and the scan goes on.
    EXPECT_EQ(list.entry(1)->friendlyName, "");
    EXPECT_EQ(list.entry(1)->imagePath, "");
    ASSERT_TRUE(reg::setValue(reg::Hive::LocalMachine, keyBase + keyName, "FriendlyName",
                              reg::Value::string("Studio interface")));
    // A new list reads the names afresh. DeviceDesc is still set, so this also shows that
    // FriendlyName is preferred over it.
    CDeviceList named(guid);
    named.scan();
    EXPECT_EQ(named.entry(0)->friendlyName, "Studio interface");
}

TEST_F(DriverTest, DeviceListHoldsAtMost32Entries)
{
    const auto guid = asio::kBuild.deviceInterface;
    // The names run from 000 to 039, eight more than the list takes.
    for (int i = 0; i < 40; ++i)
    {
        char name[8];
        std::snprintf(name, sizeof name, "%03d", i);
        ASSERT_TRUE(dio::publishDeviceInterface(guid, name, std::string("\\\\?\\dev") + name, "/nonexistent"));
    }
    struct Refusing : CDeviceList
    {
        using CDeviceList::CDeviceList;
        // Refuses 000, 010, 020 and 030, which leaves 36 devices, still more than the limit.
        bool acceptDevice(const Entry& entry) override { return entry.devicePath.back() != '0'; }
    };
    EXPECT_EQ(scanned(guid), 32u);
    Refusing refusing(guid);
    refusing.scan();
    // A full 32 shows that refused devices take up no place: if they did, the first 32 names would
    // yield only 28 entries.
    EXPECT_EQ(refusing.count(), 32u);
    for (size_t i = 0; i < refusing.count(); ++i)
        EXPECT_NE(refusing.devicePath(i).back(), '0');
}

} // namespace
} // namespace drivertest
