// Both driver libraries as hosts meet them: registration under the
// registry stand-in, the class factory, loading through the COM stand-in,
// and the test host program streaming from the emulator.

#include "tests/driver/DriverFixture.h"

#include "driver/asio/AsioInterface.h"
#include "platform/Com.h"
#include "platform/DebugOutput.h"
#include "platform/Registry.h"
#include "tests/support/ChildProcess.h"

#include <dlfcn.h>

#include <filesystem>

namespace drivertest {
namespace {

namespace com = platform::com;
namespace reg = platform::registry;
using namespace asio;

const com::Guid kPcieClass = {0x429A7462, 0xF176, 0x411E, {0x8D, 0xA9, 0xAE, 0x6C, 0x0A, 0x25, 0x80, 0x98}};
const com::Guid kUsbClass = {0xAC4D0455, 0x50D7, 0x4498, {0xB3, 0xCD, 0x9A, 0x41, 0xD1, 0x30, 0xB7, 0x59}};
// The text form of kPcieClass: the first two bytes of its array give the group 8DA9, the other six
// the last group. The registry checks use this text and the factory calls use the binary value, so
// the two must change together.
constexpr const char* kPcieKey = "CLSID\\{429A7462-F176-411E-8DA9-AE6C0A258098}";

// One loaded library and its exports.
struct Library
{
    // RTLD_NOW resolves every function at load, so an unresolved one shows as a null handle here
    // and not in the middle of a test. RTLD_LOCAL keeps the exports, which have the same names in
    // both builds, out of the lookup of libraries loaded later.
    explicit Library(const std::filesystem::path& path) : handle(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        // After a failed load the four pointers keep their null defaults, so the handle has to be
        // checked before calling through one.
        if (handle == nullptr)
            return;
        registerServer = reinterpret_cast<com::DllRegisterServerFunction>(::dlsym(handle, "DllRegisterServer"));
        unregisterServer = reinterpret_cast<com::DllRegisterServerFunction>(::dlsym(handle, "DllUnregisterServer"));
        getClassObject = reinterpret_cast<com::DllGetClassObjectFunction>(::dlsym(handle, "DllGetClassObject"));
        canUnloadNow = reinterpret_cast<com::DllCanUnloadNowFunction>(::dlsym(handle, "DllCanUnloadNow"));
    }
    // The function pointers, and objects made by the library, must not be used once this has run;
    // the tests limit that time with inner blocks.
    ~Library()
    {
        if (handle != nullptr)
            ::dlclose(handle);
    }
    void* handle;
    com::DllRegisterServerFunction registerServer = nullptr;
    com::DllRegisterServerFunction unregisterServer = nullptr;
    com::DllGetClassObjectFunction getClassObject = nullptr;
    com::DllCanUnloadNowFunction canUnloadNow = nullptr;
};

// The text for a missing value keeps it apart from an empty one and shows up in the failure
// message.
std::string stringValue(reg::Hive hive, const std::string& key, const std::string& name)
{
    const auto value = reg::getValue(hive, key, name);
    return value ? value->asString() : "<none>";
}

// Registration is expected to store the path with symbolic links resolved, so the build's path
// gets the same treatment before the comparison. canonical throws if the file does not exist.
std::filesystem::path realPath(const std::filesystem::path& path)
{
    return std::filesystem::canonical(path);
}

// The steps build on each other's registry state: register twice, register over an edited key,
// take over from a copy, then remove everything.
TEST_F(DriverTest, RegistrationWritesTheClassAndDriverKeys)
{
    Library library(KESTROVAN_PCIE_DRIVER);
    ASSERT_NE(library.handle, nullptr) << ::dlerror();
    ASSERT_EQ(library.registerServer(), 0);
    ASSERT_EQ(library.registerServer(), 0); // twice: still one of each
    EXPECT_EQ(stringValue(reg::Hive::ClassesRoot, kPcieKey, ""), "Kestrovan Thunderbolt ASIO");
    EXPECT_EQ(stringValue(reg::Hive::ClassesRoot, std::string(kPcieKey) + "\\InprocServer32", ""),
              realPath(KESTROVAN_PCIE_DRIVER).string());
    EXPECT_EQ(stringValue(reg::Hive::ClassesRoot, std::string(kPcieKey) + "\\InprocServer32", "ThreadingModel"),
              "Apartment");
    // Comparing the whole list of subkeys, not just looking for one, is what would reveal a second
    // entry left by the repeated registration.
    EXPECT_EQ(reg::subKeyNames(reg::Hive::LocalMachine, "SOFTWARE\\ASIO"),
              std::vector<std::string>{"Kestrovan Thunderbolt ASIO"});
    EXPECT_EQ(stringValue(reg::Hive::LocalMachine, "SOFTWARE\\ASIO\\Kestrovan Thunderbolt ASIO", "CLSID"),
              "{429A7462-F176-411E-8DA9-AE6C0A258098}");
    EXPECT_EQ(stringValue(reg::Hive::LocalMachine, "SOFTWARE\\ASIO\\Kestrovan Thunderbolt ASIO", "Description"),
              "Kestrovan Thunderbolt ASIO");
    // A class key that names this library already is left as it is.
    ASSERT_TRUE(reg::setValue(reg::Hive::ClassesRoot, std::string(kPcieKey) + "\\InprocServer32", "ThreadingModel",
                              reg::Value::string("Both")));
    // A rewrite would put Apartment back, so the planted Both shows whether the key was touched.
    ASSERT_EQ(library.registerServer(), 0);
    EXPECT_EQ(stringValue(reg::Hive::ClassesRoot, std::string(kPcieKey) + "\\InprocServer32", "ThreadingModel"),
              "Both");

    // The same build from another folder takes the class key over, with
    // whatever was below it.
    ASSERT_TRUE(reg::setValue(reg::Hive::ClassesRoot, std::string(kPcieKey) + "\\Stale", "x", reg::Value::dword(1)));
    // Only the folder differs. The file name has to stay, because registration fails under another
    // one, as the next test checks.
    const auto copy = m_dir.path() / "other" / "KestrovanPCIeAsio64.so";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(KESTROVAN_PCIE_DRIVER, copy);
    {
        Library moved(copy);
        ASSERT_NE(moved.handle, nullptr);
        ASSERT_EQ(moved.registerServer(), 0);
    }
    EXPECT_EQ(stringValue(reg::Hive::ClassesRoot, std::string(kPcieKey) + "\\InprocServer32", ""),
              realPath(copy).string());
    // The planted subkey is gone, so a takeover deletes the old class key as a tree; overwriting
    // its values would have left Stale behind.
    EXPECT_FALSE(reg::keyExists(reg::Hive::ClassesRoot, std::string(kPcieKey) + "\\Stale"));

    // The class key names the copy by now, yet the first library still removes it: unregistering
    // does not depend on which path is registered.
    ASSERT_EQ(library.unregisterServer(), 0);
    EXPECT_FALSE(reg::keyExists(reg::Hive::ClassesRoot, kPcieKey));
    EXPECT_FALSE(reg::keyExists(reg::Hive::LocalMachine, "SOFTWARE\\ASIO\\Kestrovan Thunderbolt ASIO"));
}

TEST_F(DriverTest, RegistrationUnderAnotherFileNameFails)
{
    const auto log = m_dir.path() / "debug.txt";
    ::setenv(platform::kDebugOutputVariable, log.c_str(), 1);
    const auto renamed = m_dir.path() / "Renamed.so";
    std::filesystem::copy_file(KESTROVAN_PCIE_DRIVER, renamed);
    {
        Library library(renamed);
        ASSERT_NE(library.handle, nullptr);
        EXPECT_EQ(library.registerServer(), -1);
    }
    ::unsetenv(platform::kDebugOutputVariable);
    // The caller only gets -1; the -101 appears in the debug output alone. The message names the
    // expected file, not Renamed.so.
    EXPECT_NE(testsupport::readFile(log).find("Register KestrovanPCIeAsio64.dll Server failed (-101)"),
              std::string::npos);
    EXPECT_FALSE(reg::keyExists(reg::Hive::ClassesRoot, kPcieKey));
}

// Follows the reference counts through canUnloadNow: the library stays in use while a factory or a
// driver object is held, and becomes free with the last release.
TEST_F(DriverTest, FactoryAnswersOnlyItsOwnClass)
{
    Library library(KESTROVAN_PCIE_DRIVER);
    ASSERT_NE(library.handle, nullptr);
    void* object = nullptr;
    EXPECT_EQ(library.getClassObject(&kUsbClass, &com::kIidClassFactory, &object), com::kClassEClassNotAvailable);
    // The class is right this time, but the factory does not offer the driver's own interface, so
    // the error differs from that for a foreign class.
    EXPECT_EQ(library.getClassObject(&kPcieClass, &kPcieClass, &object), com::kENoInterface);
    ASSERT_EQ(library.getClassObject(&kPcieClass, &com::kIidClassFactory, &object), com::kSOk);
    auto* factory = static_cast<com::IClassFactory*>(object);
    EXPECT_EQ(library.canUnloadNow(), com::kSFalse);
    void* driver = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, kPcieClass, &driver), com::kSOk);
    factory->Release();
    auto* asio = static_cast<IAsio*>(driver);
    void* unknown = nullptr;
    ASSERT_EQ(asio->QueryInterface(com::kIidUnknown, &unknown), com::kSOk);
    // Starts as a non-null pointer so that the check below proves a failed query clears it.
    void* other = &other;
    EXPECT_EQ(asio->QueryInterface(kUsbClass, &other), com::kENoInterface);
    EXPECT_EQ(other, nullptr);
    // The unknown leads back to the driver interface.
    auto* inner = static_cast<com::IUnknown*>(unknown);
    void* again = nullptr;
    EXPECT_EQ(inner->QueryInterface(kPcieClass, &again), com::kSOk);
    EXPECT_EQ(again, driver);
    // Three references are held on the driver: from CreateInstance, from the query for unknown and
    // from the query for again. As again equals driver, asio is released twice and inner once;
    // after two releases the library must still report itself in use.
    asio->Release();
    inner->Release();
    EXPECT_EQ(library.canUnloadNow(), com::kSFalse);
    asio->Release();
    EXPECT_EQ(library.canUnloadNow(), com::kSOk);
}

TEST_F(DriverTest, BothBuildsLoadThroughTheRegistry)
{
    control({"plug", kThunderboltModel});
    for (const auto& [path, clsid, name, usb] :
         {std::tuple(KESTROVAN_PCIE_DRIVER, kPcieClass, "Kestrovan Thunderbolt ASIO", false),
          std::tuple(KESTROVAN_USB_DRIVER, kUsbClass, "Kestrovan USB ASIO", true)})
    {
        SCOPED_TRACE(name);
        {
            // Closed again before the object is made, so createInstance has to find and load the
            // library from what registration wrote.
            Library library(path);
            ASSERT_EQ(library.registerServer(), 0);
        }
        void* object = nullptr;
        std::string error;
        // The class id also serves as the interface id: an ASIO driver has no separate id for its
        // interface.
        ASSERT_EQ(com::createInstance(clsid, nullptr, clsid, &object, &error), com::kSOk) << error;
        auto* driver = static_cast<IAsio*>(object);
        char text[128] = {};
        driver->getDriverName(text);
        EXPECT_STREQ(text, name);
        if (usb)
        {
            // Only a Thunderbolt device is present: the USB build finds none.
            EXPECT_EQ(driver->init(nullptr), kAsioFalse);
            driver->getErrorMessage(text);
            EXPECT_STREQ(text, "Cannot open Kestrovan USB ASIO. (Error code: 0x2)\n");
            control({"plug", kUsbModel});
        }
        // For the USB build this is a second init on the same object, so a failed init must leave
        // the driver able to try again once a device is there.
        EXPECT_EQ(driver->init(nullptr), kAsioTrue);
        driver->Release();
    }
    // Comes after both drivers are released, since a library with live objects has to stay loaded.
    com::freeUnusedLibraries();
    void* object = nullptr;
    EXPECT_EQ(com::createInstance({0x1, 0x2, 0x3, {}}, nullptr, kPcieClass, &object), com::kRegDbEClassNotRegistered);
}

TEST_F(DriverTest, TestHostStreamsInRealTime)
{
    control({"plug", kThunderboltModel});
    // The host runs in a process of its own and nothing here steps the periods, so the emulator
    // has to produce them by itself.
    control({"stream", "mode", "real"});
    {
        Library library(KESTROVAN_PCIE_DRIVER);
        ASSERT_EQ(library.registerServer(), 0);
    }
    testsupport::ChildProcess::Options list;
    list.args = {"--list"};
    testsupport::ChildProcess lister(testsupport::binDir() / "kestrovan-asiohost", list);
    EXPECT_EQ(lister.wait(), 0);
    // An exact match: the list holds the one registered driver and nothing else.
    EXPECT_EQ(lister.output(), "Kestrovan Thunderbolt ASIO\n");

    testsupport::ChildProcess::Options options;
    options.args = {"--periods", "12", "--buffer", "128", "--value", "4242"};
    testsupport::ChildProcess host(testsupport::binDir() / "kestrovan-asiohost", options);
    const auto status = host.wait(std::chrono::seconds(20));
    // Without a value the host did not finish in 20 seconds, and reading the status below would be
    // invalid.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << host.output() << host.errors();
    const std::string output = host.output();
    // Each line is searched for on its own, so neither their order nor other output between them
    // matters. Indexes count from 0 and channel names from 1: output 7 of 8 is Output 8.
    for (const char* line : {"driver: Kestrovan Thunderbolt ASIO\n", "version: 0x877d000f\n", "channels: 8 in, 8 out\n",
                             "  input 0: Input 1\n", "  output 7: Output 8\n", "clock source 0: USB (current)\n",
                             "create buffers (128 frames): ASE_OK\n", "start: ASE_OK\n", "stop: ASE_OK\n",
                             "reset requests: 0\n", "dispose buffers: ASE_OK\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line << output;
}

} // namespace
} // namespace drivertest
