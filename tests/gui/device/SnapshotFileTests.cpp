// Snapshot files: what a load accepts, and a save that never leaves a
// partial file behind.

#include "client/ui/device/SnapshotFile.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <csignal>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Checks the snapshot file functions against real files: which text counts as a snapshot, how a
// save reports failure and what it leaves on disk, what a load refuses or trims, and how a typed
// name gets its extension. The text cases run as a parameterised suite without touching the disk.
// The file tests share a fixture that gives each test its own temporary folder. The save tests
// compare the raw bytes on disk, and several count the folder's entries, so a leftover working
// file shows up as well as a damaged target.
struct TextCase
{
    const char* name;
    std::string text;
    bool accepted;
};

class SnapshotText : public ::testing::TestWithParam<TextCase>
{};

TEST_P(SnapshotText, OnlyBase64IsASnapshot)
{
    EXPECT_EQ(isSnapshotText(GetParam().text), GetParam().accepted);
}

// Refusals cover wrong length (three characters), fill before the end, too much fill and
// characters outside the alphabet. The binary case passes its length of 4, since a plain literal
// would stop at the zero byte and test only two characters. The last argument names each test
// after its case, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, SnapshotText,
    ::testing::Values(TextCase{"plain", "PHNuYXBzaG90Lz4=", true}, TextCase{"two_fill", "PGE+PC9hPg==", true},
                      TextCase{"no_fill", "QUJD", true}, TextCase{"empty", "", false},
                      TextCase{"xml", "<snapshot/>", false}, TextCase{"short", "QUJ", false},
                      TextCase{"fill_inside", "QU=DQUJD", false}, TextCase{"three_fill", "Q===", false},
                      TextCase{"line_break", "QUJD\nQUJD", false}, TextCase{"binary", std::string("QU\0D", 4), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct SnapshotFiles : ::testing::Test
{
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }
    testsupport::TempDir dir{"snapshot-files"};
};

TEST_F(SnapshotFiles, WrittenTextReadsBackExactly)
{
    const std::string text = "PHNuYXBzaG90IHZlcnNpb249IjEiLz4=";
    ASSERT_TRUE(writeSnapshotFile(path("a.kvx"), text).ok);
    // Read raw first, so a change made by the writer and undone by the reader can't go unnoticed.
    EXPECT_EQ(testsupport::readFile(path("a.kvx")), text);
    const auto read = readSnapshotFile(path("a.kvx"));
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.text, text);
}

TEST_F(SnapshotFiles, SaveReplacesAnOldFileWhole)
{
    // The old content is far longer than the new: overwriting in place without truncating would
    // leave 4996 of the old bytes after the four new ones.
    testsupport::writeFile(path("a.kvx"), std::string(5000, 'x'));
    ASSERT_TRUE(writeSnapshotFile(path("a.kvx"), "QUJD").ok);
    EXPECT_EQ(testsupport::readFile(path("a.kvx")), "QUJD");
    // Nothing but the file itself is left in the folder.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(SnapshotFiles, FailedSaveReportsAndLeavesTheOldFile)
{
    std::filesystem::create_directory(path("locked"));
    testsupport::writeFile(path("locked/a.kvx"), "T0xE");
    // Without write permission on the folder no entry can be created or renamed in it, though the
    // old file keeps its own mode.
    std::filesystem::permissions(path("locked"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Asked while the folder is still locked; once the permissions are restored the answer would
    // be yes for everyone.
    const bool root = ::access(path("locked").c_str(), W_OK) == 0;
    const auto written = writeSnapshotFile(path("locked/a.kvx"), "QUJD");
    // Restored before the skip or a check can end the test, so the folder's contents can be
    // deleted again.
    std::filesystem::permissions(path("locked"), std::filesystem::perms::owner_all);
    if (root)
        GTEST_SKIP() << "running as root: a read-only folder is still writable";
    EXPECT_FALSE(written.ok);
    EXPECT_NE(written.error.find("Unable to write file: " + path("locked/a.kvx")), std::string::npos) << written.error;
    EXPECT_EQ(testsupport::readFile(path("locked/a.kvx")), "T0xE");
}

// A write that stops part-way (here at the file-size limit, which holds for
// root too; a full disk does the same): the old file stays whole and no
// part-written file is left beside it.
TEST_F(SnapshotFiles, SaveCutShortLeavesTheOldFileAndNothingElse)
{
    testsupport::writeFile(path("a.kvx"), "T0xE");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN); // the write fails instead of ending the process
    rlimit small = saved;
    // Only the soft limit drops, so it can be raised again without privileges. At 3 bytes, the
    // 8-byte text can't be written whole.
    small.rlim_cur = 3;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto written = writeSnapshotFile(path("a.kvx"), "QUJDREVG");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and signal handling belong to the whole process, so both are put back before the
    // checks, whose output may itself go to a file.
    std::signal(SIGXFSZ, savedSignal);

    EXPECT_FALSE(written.ok);
    EXPECT_NE(written.error.find("Unable to write file: " + path("a.kvx")), std::string::npos) << written.error;
    EXPECT_EQ(testsupport::readFile(path("a.kvx")), "T0xE");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(SnapshotFiles, SaveOverAFolderFailsAndLeavesNothingBehind)
{
    std::filesystem::create_directory(path("a.kvx"));
    const auto written = writeSnapshotFile(path("a.kvx"), "QUJD");
    EXPECT_FALSE(written.ok);
    EXPECT_TRUE(std::filesystem::is_directory(path("a.kvx")));
    // The one entry expected is the folder itself.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(SnapshotFiles, SaveIntoAMissingFolderFails)
{
    const auto written = writeSnapshotFile(path("missing/a.kvx"), "QUJD");
    EXPECT_FALSE(written.ok);
    EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

TEST_F(SnapshotFiles, LoadRefusesWhatIsNoSnapshot)
{
    testsupport::writeFile(path("xml.kvx"), "<snapshot/>");
    testsupport::writeFile(path("empty.kvx"), "");
    // Every character is valid base64, so the error text checked below must name the size.
    testsupport::writeFile(path("big.kvx"), std::string(kMaxSnapshotFileSize + 4, 'A'));
    // A line end after the text is dropped on load, whereas isSnapshotText refuses one inside it.
    testsupport::writeFile(path("edited.kvx"), "QUJD\r\n");
    for (const char* name : {"xml.kvx", "empty.kvx", "big.kvx", "missing.kvx"})
        EXPECT_FALSE(readSnapshotFile(path(name)).ok) << name;
    EXPECT_NE(readSnapshotFile(path("big.kvx")).error.find("too large"), std::string::npos);
    const auto edited = readSnapshotFile(path("edited.kvx"));
    ASSERT_TRUE(edited.ok);
    EXPECT_EQ(edited.text, "QUJD");
}

} // namespace
// has a dot of its own; one that ends in it stays as typed.
TEST(SnapshotFileName, GetsTheExtensionUnlessItEndsInIt)
{
    // The ending decides, not the presence of a dot: "snap.v2" gains ".kvx", and "snapA.kvx.bak"
    // gains a second one. Case is ignored, so "snapA.KVX" stays, and an empty name stays empty.
    const struct
    {
        std::string typed;
        std::string saved;
    } cases[] = {
        {"/home/u/snapA", "/home/u/snapA.kvx"},
        {"/home/u/snapA.kvx", "/home/u/snapA.kvx"},
        {"/home/u/snap.v2", "/home/u/snap.v2.kvx"},
        {"/home/u/mix v1.2", "/home/u/mix v1.2.kvx"},
        {"/home/u/snapA.KVX", "/home/u/snapA.KVX"},
        {"/home/u/snapA.kvx.bak", "/home/u/snapA.kvx.bak.kvx"},
        {"/home/u/folder.d/snapA", "/home/u/folder.d/snapA.kvx"},
        {"/home/u/.hidden", "/home/u/.hidden.kvx"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(withSnapshotExtension(c.typed), c.saved) << c.typed;
}


