// Replacing a file whole: the new text goes to a file created new beside
// it, never through a link or into another file's second name standing
// there, and a link at the file's own path is replaced, not written through.

#include "platform/FileReplace.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

TEST(FileReplace, NeverWritesThroughWhatStandsAtEitherPath)
{
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "list.csv";
    const fs::path temporary = dir.path() / "list.csv.tmp";
    const fs::path victim = dir.path() / "victim";
    const std::string precious = "another file";
    struct Case
    {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a link at the temporary path", [&] { fs::create_symlink(victim, temporary); }},
        {"a link to nowhere at the temporary path", [&] { fs::create_symlink(dir.path() / "absent", temporary); }},
        {"a second name of another file at the temporary path", [&] { fs::create_hard_link(victim, temporary); }},
        {"a file left at the temporary path", [&] { writeFile(temporary, "left by a writer that died"); }},
        {"a link at the file's path", [&] { fs::create_symlink(victim, file); }},
        {"a second name of another file at the file's path", [&] { fs::create_hard_link(victim, file); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        fs::remove(temporary);
        writeFile(victim, precious);
        c.plant();
        const platform::FileReplaceResult result = platform::replaceFileAtomically(file, "new text");
        EXPECT_TRUE(result.ok) << result.step << ": " << result.error;
        EXPECT_EQ(readFile(victim), precious);
        EXPECT_EQ(fs::hard_link_count(victim), 1u);
        EXPECT_FALSE(fs::exists(dir.path() / "absent"));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(readFile(file), "new text");
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    }
}

// A folder at the temporary path (planted, or left by someone) is set aside
// with what it holds, as any file planted where the program keeps its own,
// and the replacement goes on: every later save does not fail for it.
TEST(FileReplace, AFolderAtTheTemporaryPathIsSetAside)
{
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "list.csv";
    writeFile(file, "old text");
    fs::create_directory(dir.path() / "list.csv.tmp");
    writeFile(dir.path() / "list.csv.tmp" / "inside", "kept");
    const platform::FileReplaceResult result = platform::replaceFileAtomically(file, "new text");
    EXPECT_TRUE(result.ok) << result.step << ": " << result.error;
    EXPECT_EQ(result.foundInstead, "a folder");
    EXPECT_EQ(result.setAsideTo, fs::path(dir.path() / "list.csv.tmp.set-aside"));
    EXPECT_EQ(readFile(file), "new text");
    EXPECT_EQ(readFile(dir.path() / "list.csv.tmp.set-aside" / "inside"), "kept");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "list.csv.tmp")));
    EXPECT_TRUE(platform::replaceFileAtomically(file, "newer text").ok);
    EXPECT_EQ(readFile(file), "newer text");
}

// Written piece by piece, small pieces and pieces larger than the buffer
// alike, the file holds them all in order; a writer that gives up leaves the
// old file whole.
TEST(FileReplace, TextWrittenPieceByPiece)
{
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "list.csv";
    writeFile(file, "old text");
    std::string expected;
    const auto result = platform::replaceFileAtomically(file, [&](const platform::FileTextSink& sink) {
        for (int i = 0; i < 20000; ++i)
        {
            const std::string piece = i % 5000 == 0 ? std::string(100000, 'x') : "line " + std::to_string(i) + "\n";
            expected += piece;
            if (!sink(piece))
                return false;
        }
        return true;
    });
    EXPECT_TRUE(result.ok) << result.step;
    EXPECT_EQ(readFile(file), expected);
    EXPECT_FALSE(platform::replaceFileAtomically(file, [](const platform::FileTextSink&) { return false; }).ok);
    EXPECT_EQ(readFile(file), expected);
}

} // namespace
