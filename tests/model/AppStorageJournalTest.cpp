// The copy on disk of the App Storage block on its way to a device: written
// as a new file renamed into place, never through a link or into a file that
// stands at its path or beside it; read only when it is a file of its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "server/model/AppStorageJournal.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using modeltest::ErrorCapture;
using testsupport::readFile;
using testsupport::writeFile;

constexpr std::size_t kBlockSize = 6532;

class AppStorageJournalTest : public ::testing::Test
{
protected:
    AppStorageJournalTest()
    {
        fs::create_directory(m_folder);
        AppStorageJournal::SetFolder(m_folder);
        m_journal = AppStorageJournal("Model", "SN1");
        AppStorageJournal::SetFolder({});
        for (std::size_t i = 0; i < m_block.size(); ++i)
            m_block[i] = static_cast<std::uint8_t>(i * 7);
        writeFile(m_victim, kVictimText);
    }

    fs::path Temporary() const { return m_journal.Path().string() + ".tmp"; }
    std::string BlockText() const { return std::string(m_block.begin(), m_block.end()); }

    static constexpr const char* kVictimText = "a file the server must never write";
    testsupport::TempDir m_dir;
    const fs::path m_folder = m_dir.path() / "AppStorage";
    const fs::path m_victim = m_dir.path() / "victim";
    AppStorageJournal m_journal;
    std::vector<std::uint8_t> m_block = std::vector<std::uint8_t>(kBlockSize);
};

// Whatever stands at the copy's path or at the new file's: the copy ends up
// a file of its own holding the block, the file behind a link or a second
// name is untouched, and nothing is left beside the copy.
TEST_F(AppStorageJournalTest, WritesANewFileAndNeverThroughWhatStandsThere)
{
    struct Case
    {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"nothing", [] {}},
        {"an older copy", [&] { writeFile(m_journal.Path(), "older"); }},
        {"a link at the copy's path", [&] { fs::create_symlink(m_victim, m_journal.Path()); }},
        {"a link to nowhere at the copy's path",
         [&] { fs::create_symlink(m_dir.path() / "absent", m_journal.Path()); }},
        {"a second name of another file at the copy's path", [&] { fs::create_hard_link(m_victim, m_journal.Path()); }},
        {"a link at the new file's path", [&] { fs::create_symlink(m_victim, Temporary()); }},
        {"a second name of another file at the new file's path", [&] { fs::create_hard_link(m_victim, Temporary()); }},
        {"a file left at the new file's path", [&] { writeFile(Temporary(), "left by a server that died"); }},
        {"a folder at the new file's path", [&] { fs::create_directory(Temporary()); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(m_journal.Path());
        fs::remove(Temporary());
        c.plant();
        EXPECT_TRUE(m_journal.Write(m_block));
        EXPECT_EQ(readFile(m_victim), kVictimText);
        EXPECT_FALSE(fs::exists(m_dir.path() / "absent"));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_journal.Path())));
        EXPECT_EQ(fs::hard_link_count(m_journal.Path()), 1u);
        EXPECT_EQ(readFile(m_journal.Path()), BlockText());
        EXPECT_EQ(m_journal.Read(kBlockSize), m_block);
        EXPECT_FALSE(fs::exists(fs::symlink_status(Temporary())));
    }
}

// A new file that cannot be made (a folder where it would go that can be
// neither removed nor set aside): the write fails with an error line and the
// copy on disk stays as it was.
TEST_F(AppStorageJournalTest, AFailedWriteKeepsTheCopyAndSaysSo)
{
    ASSERT_TRUE(m_journal.Write(m_block));
    testsupport::blockFileReplacement(m_journal.Path());
    ErrorCapture capture;
    std::vector<std::uint8_t> other(kBlockSize, 0xAB);
    EXPECT_FALSE(m_journal.Write(other));
    const std::string errors = capture.Take();
    EXPECT_NE(errors.find(" -ERROR- Unable to keep a copy of the App Storage block in " + m_journal.Path().string()),
              std::string::npos)
        << errors;
    EXPECT_EQ(m_journal.Read(kBlockSize), m_block);
}

// Only a file of its own is read back: a link (even to a block of the right
// size), a pipe (which would hold the read up until someone writes) or a
// folder at the copy's path gives no copy, with an error line.
TEST_F(AppStorageJournalTest, ReadsOnlyAFileOfItsOwn)
{
    writeFile(m_dir.path() / "planted", BlockText());
    struct Case
    {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a link", [&] { fs::create_symlink(m_dir.path() / "planted", m_journal.Path()); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(m_journal.Path().c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directory(m_journal.Path()); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(m_journal.Path());
        c.plant();
        ErrorCapture capture;
        EXPECT_EQ(m_journal.Read(kBlockSize), std::nullopt);
        const std::string errors = capture.Take();
        EXPECT_NE(errors.find("The copy of the App Storage block in " + m_journal.Path().string() + " is not read"),
                  std::string::npos)
            << errors;
    }
    fs::remove(m_journal.Path());
    EXPECT_EQ(m_journal.Read(kBlockSize), std::nullopt) << "no copy is no error";
}

} // namespace
