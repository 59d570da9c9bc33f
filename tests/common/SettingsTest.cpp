/*
 * Checks how settings are read from the registry, how the data folders are made, and how text is
 * converted between wide strings and UTF-8. The settings test writes values under the product key,
 * calls the reader and then looks at the global variables it fills, so those globals are state
 * shared by its cases. The folder tests compare paths under the fixture's ProgramData and look on
 * disk for the result. The text tests need no fixture and call the conversion functions directly.
 */
#include "common/Settings.h"
#include "platform/Registry.h"
#include "tests/common/CommonTestFixture.h"

using namespace platform::registry;

namespace {

// Adds the two steps that tests here share to the system root fixture: writing one value under the
// product key, and opening the error log for tests that read it back.
class SettingsTest : public commontest::SystemRootTest
{
protected:
    void set(const std::string& name, const Value& value)
    {
        // A failed ASSERT returns from this helper only; the calling test is marked as failed but
        // goes on with its next line.
        ASSERT_TRUE(setValue(Hive::LocalMachine, kProductRegistryKey, name, value));
    }

    void startErrorLog()
    {
        // The name is set first because it is what InitErrorLog is given.
        ApplicationName = L"Server";
        InitErrorLog(ApplicationName);
    }
};

// One row of the table: the values to write, and what the three globals must hold after reading
// them.
struct SettingsCase
{
    const char* label;
    std::vector<std::pair<std::string, Value>> values; // empty: no key at all
    // Expected in DiscoveryPorts[0]. A value outside 1 to 65534 is not clamped but replaced by the
    // default: 65535 and 70000 both give 30096.
    std::uint16_t firstPort;
    // Expected in MaxClientConnections, which is clamped to 1 to 50: 0 gives 1 and 51 gives 50.
    // 0xFFFFFFFF also gives 50, so it counts as a huge number and not as -1.
    std::uint32_t backlog;
    // Expected in KeepaliveTimeout, which has a default of 7 but no clamp: 0 and 3000000 both come
    // through unchanged.
    std::uint32_t keepalive;
};

TEST_F(SettingsTest, RegistryValuesWithDefaultsAndClamps)
{
    const std::vector<SettingsCase> cases = {
        {"no key", {}, 30096, kDefaultMaxClientConnections, 7},
        {"DiscoveryPort 40000", {{"DiscoveryPort", Value::dword(40000)}}, 40000, kDefaultMaxClientConnections, 7},
        {"DiscoveryPort 1", {{"DiscoveryPort", Value::dword(1)}}, 1, kDefaultMaxClientConnections, 7},
        {"DiscoveryPort 65534", {{"DiscoveryPort", Value::dword(65534)}}, 65534, kDefaultMaxClientConnections, 7},
        {"DiscoveryPort 0", {{"DiscoveryPort", Value::dword(0)}}, 30096, kDefaultMaxClientConnections, 7},
        {"DiscoveryPort 65535", {{"DiscoveryPort", Value::dword(65535)}}, 30096, kDefaultMaxClientConnections, 7},
        {"DiscoveryPort 70000", {{"DiscoveryPort", Value::dword(70000)}}, 30096, kDefaultMaxClientConnections, 7},
        {"MaxClientConnections 0", {{"MaxClientConnections", Value::dword(0)}}, 30096, 1, 7},
        {"MaxClientConnections 1", {{"MaxClientConnections", Value::dword(1)}}, 30096, 1, 7},
        {"MaxClientConnections 51", {{"MaxClientConnections", Value::dword(51)}}, 30096, 50, 7},
        {"MaxClientConnections -1", {{"MaxClientConnections", Value::dword(0xFFFFFFFF)}}, 30096, 50, 7},
        {"KeepaliveTimeout 0", {{"KeepaliveTimeout", Value::dword(0)}}, 30096, kDefaultMaxClientConnections, 0},
        {"KeepaliveTimeout huge",
         {{"KeepaliveTimeout", Value::dword(3000000)}},
         30096,
         kDefaultMaxClientConnections,
         3000000},
        {"any type, 4 raw bytes",
         {{"KeepaliveTimeout", Value::binary({2, 0, 0, 0})}},
         30096,
         kDefaultMaxClientConnections,
         2},
        {"fewer bytes fill a zeroed number",
         {{"KeepaliveTimeout", Value::binary({3})}},
         30096,
         kDefaultMaxClientConnections,
         3},
        {"more than 4 bytes count as absent",
         {{"KeepaliveTimeout", Value::binary({1, 0, 0, 0, 0})}},
         30096,
         kDefaultMaxClientConnections,
         7},
        {"key without values", {{"Other", Value::string("x")}}, 30096, kDefaultMaxClientConnections, 7},
        {"all together",
         {{"DiscoveryPort", Value::dword(40001)},
          {"DiscoveryPeriod", Value::dword(9)},
          {"MaxClientConnections", Value::dword(20)},
          {"KeepaliveTimeout", Value::dword(2)}},
         40001,
         20,
         2},
    };
    for (const auto& c : cases)
    {
        // Each case starts without the key, so values of the case before can't leak in. With an
        // empty list the loop below writes nothing and the key stays absent.
        deleteKey(Hive::LocalMachine, kProductRegistryKey);
        for (const auto& [name, value] : c.values)
            set(name, value);
        // Values left from an earlier reading must not survive the next one.
        DiscoveryPorts = {1, 2};
        // No case expects 99, so a reader that leaves either global untouched when its value is
        // absent fails the checks.
        MaxClientConnections = 99;
        KeepaliveTimeout = 99;
        ReadRegistrySettings();
        EXPECT_EQ(DiscoveryPorts[0], c.firstPort) << c.label;
        // The second port is the same in every case, also when DiscoveryPort moves the first one.
        EXPECT_EQ(DiscoveryPorts[1], 33097) << c.label;
        EXPECT_EQ(MaxClientConnections, c.backlog) << c.label;
        EXPECT_EQ(KeepaliveTimeout, c.keepalive) << c.label;
    }
}

TEST_F(SettingsTest, SettingsFolderIsCreatedLevelByLevelUnderProgramData)
{
    const auto folder = GetSettingsFolder(L"Kestrovan", L"Sonavir", L"Server");
    EXPECT_EQ(folder, programData() / "Kestrovan" / "Sonavir" / "Server");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // The second call finds all levels present and must return the same path, not fail because
    // they exist.
    EXPECT_EQ(GetSettingsFolder(L"Kestrovan", L"Sonavir", L"Server"), folder) << "an existing folder is fine";
}

TEST_F(SettingsTest, ProgramDataFolderIsCreatedForEveryName)
{
    const auto folder = CreateProgramDataFolder({L"Kestrovan", L"Sonavir", L"Server", L"Authorisation"});
    EXPECT_EQ(folder, programData() / "Kestrovan" / "Sonavir" / "Server" / "Authorisation");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // The wide name reaches the disk as UTF-8: U+00E9 becomes the two bytes C3 A9.
    EXPECT_EQ(CreateProgramDataFolder({L"Caf\u00e9"}), programData() / "Caf\xc3\xa9");
}

TEST_F(SettingsTest, WithoutProgramDataTheFoldersAreEmpty)
{
    // A system root that is a file cannot hold a ProgramData folder.
    const auto notAFolder = m_root.path() / "file";
    testsupport::writeFile(notAFolder, "x");
    ::setenv(platform::kSystemRootVariable, notAFolder.c_str(), 1);
    // Failure is told by an empty path and not by an exception, so callers have to test for it.
    EXPECT_TRUE(GetSettingsFolder(L"Kestrovan", L"Sonavir", L"Server").empty());
    EXPECT_TRUE(CreateProgramDataFolder({L"Kestrovan"}).empty());
}

TEST_F(SettingsTest, ProcessDirectoryIsTheFolderOfTheProgram)
{
    const auto folder = GetCurrentProcessDirectory();
    // Holds only while the test program's file is called common_tests.
    EXPECT_TRUE(std::filesystem::exists(folder / "common_tests"));
    EXPECT_EQ(ProcessDirectoryOf("/opt/sonavir/bin/SonavirServer"), "/opt/sonavir/bin");

    // The log has to be open before the calls that throw, since their messages are looked for in
    // it at the end.
    startErrorLog();
    try
    {
        // A bare file name has no slash and so no folder to return; that is an error, not an empty
        // result.
        ProcessDirectoryOf("SonavirServer");
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "GetCurrentProcessDirectory failed");
    }
    EXPECT_THROW(ProcessDirectoryOf(""), std::runtime_error);
    EXPECT_THROW(ProcessDirectoryOf("/" + std::string(1100, 'a')), std::runtime_error);
    // Read after all three throws, so one reading covers both kinds of message.
    const std::string log = testsupport::readFile(ErrorLogPath());
    EXPECT_NE(log.find(" -ERROR- Exception: GetCurrentProcessDirectory failed"), std::string::npos);
    EXPECT_NE(log.find(" -ERROR- Exception: GetModuleFileNameW failed"), std::string::npos);
}

TEST(TextTest, WideToUtf8)
{
    EXPECT_EQ(WideToUtf8(std::wstring()), "");
    EXPECT_EQ(WideToUtf8(L"Server"), "Server");
    // Characters of two, three and four UTF-8 bytes, nine bytes in all.
    EXPECT_EQ(WideToUtf8(L"\u00e9\u20ac\U0001F3B5"), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5");
    const wchar_t withZero[] = {L'a', 0, L'b'};
    EXPECT_EQ(WideToUtf8(withZero, 3), std::string("a\0b", 3)) << "the length counts, zeros included";
    EXPECT_EQ(WideToUtf8(withZero, 1), "a");
    // A lone surrogate and a number past the last code point, 0x10FFFF. Each becomes one U+FFFD,
    // which is EF BF BD in UTF-8.
    const wchar_t invalid[] = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)};
    EXPECT_EQ(WideToUtf8(invalid, 2), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(Utf8ToWide("caf\xc3\xa9 \xf0\x9f\x8e\xb5"), L"caf\u00e9 \U0001F3B5");
    // FF can't occur in UTF-8, and C3 opens a two-byte sequence that the end cuts off; each gives
    // one replacement character.
    EXPECT_EQ(Utf8ToWide("\xff\xc3"), L"\uFFFD\uFFFD");
}

TEST(TextTest, CurrentTimeTextIsTheTwentyFourCharacterLocalTime)
{
    const std::time_t now = std::time(nullptr);
    const std::string text = CurrentTimeText();
    ASSERT_EQ(text.size(), 24u) << text;
    EXPECT_TRUE(commontest::fitsShape(text, commontest::kLocalTime)) << text;
    const std::string days = "Sun Mon Tue Wed Thu Fri Sat";
    const std::string months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
    // The weekday is at 0 to 2, the month at 4 to 6 and the year at 20 to 23, which makes the 24
    // characters.
    EXPECT_NE(days.find(text.substr(0, 3)), std::string::npos) << text;
    EXPECT_NE(months.find(text.substr(4, 3)), std::string::npos) << text;
    char expected[32];
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(expected, sizeof expected, "%Y", &local);
    EXPECT_EQ(text.substr(20), expected);
}

} // namespace
