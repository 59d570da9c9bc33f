/*
 * Tests the registry store through its library functions and through the kvreg command-line tool.
 * The fixture points the system root variable at a fresh temporary folder before each test, so
 * library calls in this process and the tool's processes work on one store there, and nothing
 * carries over to the next test. Some tests cross these paths: the tool writes and the library
 * reads, or the hive file is edited by hand and then read.
 */
#include "platform/Registry.h"
#include "platform/SystemRoot.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

using namespace platform::registry;

namespace {

const std::string kKey = "SOFTWARE\\Kestrovan\\Sonavir";

// gtest builds a new fixture object for each test, so m_root exists before SetUp names it in the
// environment, and it is destroyed only after TearDown has cleared the variable.
class RegistryStoreTest : public ::testing::Test
{
protected:
    void SetUp() override { ::setenv(platform::kSystemRootVariable, m_root.str().c_str(), 1); }
    void TearDown() override { ::unsetenv(platform::kSystemRootVariable); }

    // Local machine values land in this file; tests use it to damage the store or to prove that
    // nothing was written.
    std::filesystem::path hiveFile() const { return m_root.path() / "registry" / "HKLM.reg"; }

    testsupport::TempDir m_root{"registry-test"};
};

struct TypedCase
{
    const char* label;
    std::string name;
    Value value;
};

TEST_F(RegistryStoreTest, TypedValuesKeepTheirTypeAndRawBytes)
{
    const std::vector<TypedCase> cases = {
        {"dword", "KeepaliveTimeout", Value::dword(0x12345678)},
        {"dword zero", "Zero", Value::dword(0)},
        {"string", "MachineGuid", Value::string("8f0c2b1e-1111-2222-3333-444455556666")},
        {"utf-8 string", "Name", Value::string("caf\xc3\xa9 \"quoted\" [x]=%41")},
        {"empty string", "Empty", Value::string("")},
        {"binary with zeros and newline bytes", "Blob", Value::binary({0x00, 0x0a, 0x0d, 0xff, 0x25, 0x00})},
        {"empty binary", "Nothing", Value::binary({})},
        {"default value", "", Value::string("default")},
        {"odd name", "a\"b]c=d%e\nf", Value::dword(7)},
        {"other type kept as is", "Q", Value{ValueType::Qword, {1, 2, 3, 4, 5, 6, 7, 8}}},
    };
    // Everything is written before anything is read, so a value that spoils the lines or names of
    // another one is noticed as well.
    for (const auto& c : cases)
        ASSERT_TRUE(setValue(Hive::LocalMachine, kKey, c.name, c.value)) << c.label;
    for (const auto& c : cases)
    {
        auto read = getValue(Hive::LocalMachine, kKey, c.name);
        ASSERT_TRUE(read.has_value()) << c.label;
        EXPECT_EQ(read->type, c.value.type) << c.label;
        EXPECT_EQ(read->data, c.value.data) << c.label;
    }
    // Dwords are stored lowest byte first: 0x12345678 becomes 78 56 34 12.
    EXPECT_EQ(getValue(Hive::LocalMachine, kKey, "KeepaliveTimeout")->data,
              (std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(getValue(Hive::LocalMachine, kKey, "MachineGuid")->data.back(), 0) << "strings keep their terminator";
}

TEST_F(RegistryStoreTest, KeysAndNamesCompareWithoutCaseAndKeepTheirFirstSpelling)
{
    ASSERT_TRUE(setValue(Hive::LocalMachine, "Software\\Kestrovan\\Sonavir", "DiscoveryPort", Value::dword(1)));
    // Differs from the first call in case and in its trailing backslash, yet must update the same
    // value; the read below adds a leading backslash and expects 2.
    ASSERT_TRUE(setValue(Hive::LocalMachine, "SOFTWARE\\KESTROVAN\\SONAVIR\\", "discoveryport", Value::dword(2)));

    auto value = getValue(Hive::LocalMachine, "\\software\\kestrovan\\sonavir", "DISCOVERYPORT");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->asDword(), 2u);
    EXPECT_EQ(valueNames(Hive::LocalMachine, kKey), std::vector<std::string>{"DiscoveryPort"});
    EXPECT_EQ(subKeyNames(Hive::LocalMachine, "SOFTWARE"), std::vector<std::string>{"Kestrovan"});
    // An empty path lists the top of the hive. It shows Software, not SOFTWARE, because the first
    // call created the key with that spelling.
    EXPECT_EQ(subKeyNames(Hive::LocalMachine, ""), std::vector<std::string>{"Software"});
}

TEST_F(RegistryStoreTest, MissingStoreKeyOrValueReadsAsAbsent)
{
    EXPECT_FALSE(getValue(Hive::LocalMachine, kKey, "DiscoveryPort"));
    EXPECT_FALSE(keyExists(Hive::LocalMachine, kKey));
    ASSERT_TRUE(createKey(Hive::LocalMachine, kKey));
    EXPECT_TRUE(keyExists(Hive::LocalMachine, kKey));
    EXPECT_TRUE(keyExists(Hive::LocalMachine, "SOFTWARE\\Kestrovan")) << "parents are created with the key";
    EXPECT_FALSE(getValue(Hive::LocalMachine, kKey, "DiscoveryPort"));
    EXPECT_FALSE(setValue(Hive::LocalMachine, "", "AtTheTop", Value::dword(1))) << "values live in keys";
}

TEST_F(RegistryStoreTest, DeletingValuesAndWholeKeys)
{
    ASSERT_TRUE(setValue(Hive::LocalMachine, kKey, "A", Value::dword(1)));
    ASSERT_TRUE(setValue(Hive::LocalMachine, kKey, "B", Value::dword(2)));
    ASSERT_TRUE(setValue(Hive::LocalMachine, kKey + "\\Sub", "C", Value::dword(3)));
    ASSERT_TRUE(setValue(Hive::LocalMachine, "SOFTWARE\\Kestrovan\\SonavirOther", "D", Value::dword(4)));

    EXPECT_TRUE(deleteValue(Hive::LocalMachine, kKey, "a"));
    EXPECT_FALSE(deleteValue(Hive::LocalMachine, kKey, "A")) << "already gone";
    EXPECT_FALSE(getValue(Hive::LocalMachine, kKey, "A"));
    EXPECT_TRUE(getValue(Hive::LocalMachine, kKey, "B"));

    // Matching by text prefix alone would also take SonavirOther; only the key itself and paths
    // that go on with a backslash may be removed.
    EXPECT_TRUE(deleteKey(Hive::LocalMachine, "software\\kestrovan\\sonavir"));
    EXPECT_FALSE(keyExists(Hive::LocalMachine, kKey));
    EXPECT_FALSE(keyExists(Hive::LocalMachine, kKey + "\\Sub")) << "sub-keys go with their key";
    EXPECT_TRUE(getValue(Hive::LocalMachine, "SOFTWARE\\Kestrovan\\SonavirOther", "D"))
        << "a key whose name only starts the same stays";
    EXPECT_FALSE(deleteKey(Hive::LocalMachine, kKey));
}

TEST_F(RegistryStoreTest, ClassesRootIsTheClassesKeyOfTheLocalMachine)
{
    ASSERT_TRUE(setValue(Hive::ClassesRoot, "CLSID\\{1234}\\InprocServer32", "", Value::string("/usr/lib/x.so")));
    // The class path is put behind SOFTWARE\Classes in the local machine hive, and the lower-case
    // clsid still finds it.
    auto value = getValue(Hive::LocalMachine, "SOFTWARE\\Classes\\clsid\\{1234}\\InprocServer32", "");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->asString(), "/usr/lib/x.so");
    EXPECT_FALSE(getValue(Hive::CurrentUser, "CLSID\\{1234}\\InprocServer32", "")) << "HKCU is a hive of its own";
}

TEST_F(RegistryStoreTest, DamagedLinesCostOnlyThemselves)
{
    ASSERT_TRUE(setValue(Hive::LocalMachine, kKey, "Good", Value::dword(5)));
    {
        std::string text = testsupport::readFile(hiveFile());
        // The added lines fall under the last key in the file, which is kKey here. Broken has
        // three digits instead of eight, AlsoBroken has no known type, and Later reads as the
        // bytes 06 00 00 00, which is 6.
        text += "\"Broken\"=dword:123\n\"AlsoBroken\"=nonsense\ngarbage line\n\"Later\"=dword:06000000\n";
        testsupport::writeFile(hiveFile(), text);
    }
    EXPECT_EQ(getValue(Hive::LocalMachine, kKey, "Good")->asDword(), 5u);
    EXPECT_EQ(getValue(Hive::LocalMachine, kKey, "Later")->asDword(), 6u);
    EXPECT_FALSE(getValue(Hive::LocalMachine, kKey, "Broken"));
    EXPECT_FALSE(getValue(Hive::LocalMachine, kKey, "AlsoBroken"));
}

// All eighty values share one key and one hive file, so a writer saving from an outdated read
// would drop values of the others.
TEST_F(RegistryStoreTest, ConcurrentWritersInOneProcessLoseNothing)
{
    constexpr int kThreads = 8;
    constexpr int kValuesEach = 10;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
    {
        // t is captured by value because the loop changes it while the threads run. The value t *
        // 100 + i is unique, for example 307 for thread 3 and item 7, so a mix-up shows too.
        writers.emplace_back([t] {
            for (int i = 0; i < kValuesEach; ++i)
                setValue(Hive::LocalMachine, kKey, "V" + std::to_string(t) + "_" + std::to_string(i),
                         Value::dword(static_cast<std::uint32_t>(t * 100 + i)));
        });
    }
    for (auto& w : writers)
        w.join();
    for (int t = 0; t < kThreads; ++t)
    {
        for (int i = 0; i < kValuesEach; ++i)
        {
            auto value = getValue(Hive::LocalMachine, kKey, "V" + std::to_string(t) + "_" + std::to_string(i));
            ASSERT_TRUE(value) << t << "/" << i;
            EXPECT_EQ(value->asDword(), static_cast<std::uint32_t>(t * 100 + i));
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(m_root.path() / "registry"))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << "left behind: " << entry.path();
}

// The command-line tool, run as users and other tests run it.
class KvregTest : public RegistryStoreTest
{
protected:
    // status is the exit code, or -1 when the tool did not start or was ended by a signal.
    struct Result
    {
        int status;
        std::string out;
        std::string err;
    };

    // Runs the tool to its end with its output in files, so nothing of it is
    // missed when the result is read.
    Result run(std::vector<std::string> args)
    {
        const auto out = m_root.path() / "kvreg.out";
        const auto err = m_root.path() / "kvreg.err";
        const std::string program = (testsupport::binDir() / "kvreg").string();
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        // posix_spawn wants mutable pointers and a null at the end. They point into the strings of
        // argv, so argv must not change from here on.
        std::vector<char*> argvPointers;
        for (auto& a : argv)
            argvPointers.push_back(a.data());
        argvPointers.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The files replace the child's standard output and error; this process keeps its own.
        // O_TRUNC clears what an earlier run in the same test left.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        // The environment carries KESTROVAN_SYSROOT, set by the fixture.
        const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argvPointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
        {
            ADD_FAILURE() << "cannot start kvreg";
            return {-1, {}, {}};
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsupport::readFile(out), testsupport::readFile(err)};
    }
};

TEST_F(KvregTest, SetGetAndDeleteThroughTheTool)
{
    const std::string key = "HKLM\\SOFTWARE\\Kestrovan\\Sonavir";
    EXPECT_EQ(run({"set", key, "KeepaliveTimeout", "dword", "2"}).status, 0);
    // The same key in lower case and with slashes; 0x9c40 is 40000, as the reads below confirm.
    EXPECT_EQ(run({"set", "hklm/software/kestrovan/sonavir", "DiscoveryPort", "dword", "0x9c40"}).status, 0);
    EXPECT_EQ(run({"set", key, "MachineGuid", "sz", "abc-def"}).status, 0);
    EXPECT_EQ(run({"set", key, "Blob", "binary", "00ff10"}).status, 0);

    // What the tool wrote, the library reads.
    EXPECT_EQ(getValue(Hive::LocalMachine, kKey, "KeepaliveTimeout")->asDword(), 2u);
    EXPECT_EQ(getValue(Hive::LocalMachine, kKey, "DiscoveryPort")->asDword(), 40000u);
    EXPECT_EQ(getValue(Hive::LocalMachine, kKey, "MachineGuid")->asString(), "abc-def");
    EXPECT_EQ(getValue(Hive::LocalMachine, kKey, "Blob")->data, (std::vector<std::uint8_t>{0x00, 0xff, 0x10}));

    // A single get prints the name as typed; listing the whole key, as below, prints the stored
    // spelling, in the order the values were first written.
    auto got = run({"get", key, "discoveryport"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "discoveryport dword 0x00009c40 (40000)\n");
    auto all = run({"get", key});
    EXPECT_EQ(all.out, "KeepaliveTimeout dword 0x00000002 (2)\nDiscoveryPort dword 0x00009c40 (40000)\n"
                       "MachineGuid sz abc-def\nBlob binary 00ff10\n");
    EXPECT_EQ(run({"list", "HKLM\\SOFTWARE"}).out, "Kestrovan\n");

    EXPECT_EQ(run({"delete", key, "KeepaliveTimeout"}).status, 0);
    EXPECT_FALSE(getValue(Hive::LocalMachine, kKey, "KeepaliveTimeout"));
    // Status 1 means the key or value was not found, while a malformed command line gives 2.
    EXPECT_EQ(run({"get", key, "KeepaliveTimeout"}).status, 1);
    EXPECT_EQ(run({"delete", key}).status, 0);
    EXPECT_FALSE(keyExists(Hive::LocalMachine, kKey));
    EXPECT_EQ(run({"delete", key}).status, 1);
}

TEST_F(KvregTest, RefusesBadCommandLinesWithoutTouchingTheStore)
{
    const std::string key = "HKLM\\SOFTWARE\\Kestrovan\\Sonavir";
    // Covers missing arguments, dwords below zero, above 32 bits or with trailing letters, binary
    // with an odd digit count or non-hex digits, and an unknown type, hive and command. HKLM alone
    // names no key to hold the value.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"get"},
        {"set", key, "X", "dword", "-1"},
        {"set", key, "X", "dword", "0x100000000"},
        {"set", key, "X", "dword", "12abc"},
        {"set", key, "X", "binary", "abc"},
        {"set", key, "X", "binary", "zz"},
        {"set", key, "X", "float", "1"},
        {"set", "HKXX\\SOFTWARE", "X", "dword", "1"},
        {"set", "HKLM", "X", "dword", "1"},
        {"frobnicate", key},
    };
    for (const auto& args : bad)
    {
        auto result = run(args);
        EXPECT_EQ(result.status, 2) << (args.empty() ? "(none)" : args[0]) << " " << args.size();
        EXPECT_FALSE(result.err.empty());
    }
    // The store was empty at the start, so a hive file here would mean that a refused command had
    // written.
    EXPECT_FALSE(std::filesystem::exists(hiveFile()));
}

TEST_F(KvregTest, HelpDescribesTheCommands)
{
    auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"get", "set", "delete", "list", "dword", "sz", "binary", "HKLM", "KESTROVAN_SYSROOT"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

// Separate processes share no in-memory lock, so this holds only if the store guards its file
// across processes. All six are created before the first is waited for, which lets them overlap.
TEST_F(KvregTest, ConcurrentToolProcessesLoseNothing)
{
    constexpr int kProcesses = 6;
    std::vector<std::unique_ptr<testsupport::ChildProcess>> tools;
    for (int p = 0; p < kProcesses; ++p)
    {
        // ChildProcess is used here because run would wait for each tool to end before the next
        // one started.
        testsupport::ChildProcess::Options options;
        options.args = {"set", "HKLM\\SOFTWARE\\Kestrovan\\Sonavir", "P" + std::to_string(p), "dword",
                        std::to_string(p)};
        options.environment[platform::kSystemRootVariable] = m_root.str();
        tools.push_back(std::make_unique<testsupport::ChildProcess>(testsupport::binDir() / "kvreg", options));
    }
    for (auto& tool : tools)
        EXPECT_EQ(tool->wait(std::chrono::seconds(20)), 0);
    for (int p = 0; p < kProcesses; ++p)
    {
        auto value = getValue(Hive::LocalMachine, kKey, "P" + std::to_string(p));
        ASSERT_TRUE(value) << p;
        EXPECT_EQ(value->asDword(), static_cast<std::uint32_t>(p));
    }
}

} // namespace
