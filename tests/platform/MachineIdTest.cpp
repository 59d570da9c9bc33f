/*
 * Checks where readMachineGuid takes its text from: the registry value first, then the machine-id
 * file, and the empty text when the source it settles on is unusable. The fixture points the
 * system root at a temporary folder, so setGuid writes to a registry store of the test's own,
 * while idFile makes the file that is passed in by path.
 */
#include "platform/MachineId.h"
#include "platform/Registry.h"
#include "platform/SystemRoot.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace platform;

namespace {

class MachineIdTest : public ::testing::Test
{
protected:
    void SetUp() override { ::setenv(kSystemRootVariable, m_root.str().c_str(), 1); }
    void TearDown() override { ::unsetenv(kSystemRootVariable); }

    std::filesystem::path idFile(const std::string& contents)
    {
        auto path = m_root.path() / "machine-id";
        testsupport::writeFile(path, contents);
        return path;
    }

    void setGuid(registry::Value value)
    {
        // A failed ASSERT here returns from this helper only; the calling test carries on.
        ASSERT_TRUE(registry::setValue(registry::Hive::LocalMachine, kCryptographyKey, kMachineGuidValue, value));
    }

    testsupport::TempDir m_root{"machine-id-test"};
};

TEST_F(MachineIdTest, RegistryValueWinsAndLosesItsTrailingZeros)
{
    // The file is valid and differs from the registry value, so the result shows which source was
    // used.
    const auto file = idFile("0123456789abcdef0123456789abcdef\n");
    setGuid(registry::Value::string("4d1b3c2a-aaaa-bbbb-cccc-0123456789ab"));
    EXPECT_EQ(readMachineGuid(file), "4d1b3c2a-aaaa-bbbb-cccc-0123456789ab");

    // Stored as raw bytes to get zeros past the end of the text: six bytes in, the three letters
    // out.
    std::vector<std::uint8_t> padded = {'k', 'e', 'y', 0, 0, 0};
    setGuid(registry::Value{registry::ValueType::String, padded});
    EXPECT_EQ(readMachineGuid(file), "key");
}

TEST_F(MachineIdTest, WithoutTheRegistryValueTheMachineIdFileGivesAGuid)
{
    // The 32 digits are lowercased, the line feed is dropped, and the rest is split 8-4-4-4-12.
    const auto file = idFile("0123456789ABCDEF0123456789abcdef\n");
    EXPECT_EQ(readMachineGuid(file), "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(machineIdFromFile(file), readMachineGuid(file)) << "every program gets the same text";

    setGuid(registry::Value::string(""));
    EXPECT_EQ(readMachineGuid(file), "01234567-89ab-cdef-0123-456789abcdef") << "an empty value counts as not set";
}

TEST_F(MachineIdTest, UnusableSourcesGiveTheEmptyText)
{
    // A usable file has exactly 32 hexadecimal digits; these have 16, 32 with a final g, none, and
    // 33.
    const std::vector<std::pair<const char*, std::string>> badFiles = {
        {"too short", "0123456789abcdef\n"},
        {"not hexadecimal", "0123456789abcdef0123456789abcdeg\n"},
        {"empty", ""},
        {"too long", "0123456789abcdef0123456789abcdef0\n"},
    };
    for (const auto& [label, contents] : badFiles)
        EXPECT_EQ(readMachineGuid(idFile(contents)), "") << label;
    EXPECT_EQ(readMachineGuid(m_root.path() / "missing"), "");

    // One byte over the limit. The file beside it is valid, so the empty result shows that an
    // unreadable value, unlike an empty one, does not fall back to the file.
    setGuid(registry::Value::binary(std::vector<std::uint8_t>(1025, 'a')));
    EXPECT_EQ(readMachineGuid(idFile("0123456789abcdef0123456789abcdef\n")), "")
        << "a value longer than 1024 bytes cannot be read";
}

} // namespace
