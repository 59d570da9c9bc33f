// Files a program keeps in a folder of its own: what someone planted there
// instead (a link, a named pipe, a folder, a second name of another file) is
// never followed, waited on or written into; for writing it is set aside and
// a new file made in its place.

#include "platform/OwnFile.h"
#include "platform/NamedMutex.h"
#include "platform/Registry.h"
#include "platform/SharedMutex.h"
#include "platform/SystemRoot.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <memory>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using platform::OwnFileMode;
using testsupport::readFile;
using testsupport::writeFile;

struct Planted
{
    const char* name;
    const char* described;
    std::function<void(const fs::path& at, const fs::path& victim)> plant;
};

const Planted kPlanted[] = {
    {"a link to another file", "a symbolic link",
     [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); }},
    {"a link to an endless device", "a symbolic link",
     [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); }},
    {"a named pipe nobody reads", "a named pipe",
     [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << std::strerror(errno); }},
    {"a folder", "a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
};

class OwnFileTest : public ::testing::Test
{
protected:
    fs::path file() const { return m_dir.path() / "own.log"; }
    fs::path victim() const { return m_outside.path() / "victim"; }
    void reset()
    {
        fs::remove_all(file());
        fs::remove_all(file().string() + ".set-aside");
        writeFile(victim(), "another file");
    }

    testsupport::TempDir m_dir{"own-file-test"};
    testsupport::TempDir m_outside{"own-file-outside"};
};

// For writing, whatever stands at the path is set aside and a new file of
// the program's own takes its place; the file it pointed to stays as it was.
TEST_F(OwnFileTest, WhatStandsThereInsteadIsSetAsideForWriting)
{
    const Planted hardLink{"a second name of another file", "a file with another name (a hard link)",
                           [](const fs::path& at, const fs::path& victim) { fs::create_hard_link(victim, at); }};
    for (const OwnFileMode mode : {OwnFileMode::Append, OwnFileMode::Truncate, OwnFileMode::Lock})
    {
        for (const Planted* planted : {&kPlanted[0], &kPlanted[1], &kPlanted[2], &kPlanted[3], &hardLink})
        {
            if (mode == OwnFileMode::Lock && planted == &hardLink)
                continue; // a lock file is never written into: its second name is its own (below)
            SCOPED_TRACE(std::string(planted->name) + ", mode " + std::to_string(static_cast<int>(mode)));
            reset();
            planted->plant(file(), victim());
            platform::OwnFile opened = platform::openOwnFile(file(), mode);
            ASSERT_TRUE(opened.file) << std::strerror(opened.error);
            EXPECT_EQ(opened.foundInstead, planted->described);
            EXPECT_EQ(opened.setAsideTo, fs::path(file().string() + ".set-aside"));
            ASSERT_EQ(::write(opened.file.get(), "line\n", 5), 5);
            opened.file.reset();
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
            EXPECT_EQ(readFile(file()), "line\n");
            EXPECT_EQ(readFile(victim()), "another file");
            EXPECT_TRUE(fs::exists(fs::symlink_status(opened.setAsideTo)));
        }
    }
}

// For reading only a file is read: what stands there instead is described
// and left where it is, and a pipe is never waited on.
TEST_F(OwnFileTest, OnlyAFileIsRead)
{
    for (const Planted& planted : kPlanted)
    {
        SCOPED_TRACE(planted.name);
        reset();
        planted.plant(file(), victim());
        const platform::OwnFile opened = platform::openOwnFile(file(), OwnFileMode::Read);
        EXPECT_FALSE(opened.file);
        EXPECT_EQ(opened.foundInstead, planted.described);
        EXPECT_TRUE(opened.setAsideTo.empty());
        EXPECT_TRUE(fs::exists(fs::symlink_status(file())));
    }
    reset();
    writeFile(file(), "text");
    const platform::OwnFile opened = platform::openOwnFile(file(), OwnFileMode::Read);
    ASSERT_TRUE(opened.file);
    EXPECT_TRUE(opened.foundInstead.empty());
    char text[8] = {};
    EXPECT_EQ(::read(opened.file.get(), text, sizeof text), 4); // blocking again, as a file should be
}

// Emptying a file empties only a file of the program's own, never the file
// that a second name stands for.
TEST_F(OwnFileTest, TruncatingNeverEmptiesAnotherFile)
{
    reset();
    writeFile(file(), "old text");
    platform::OwnFile opened = platform::openOwnFile(file(), OwnFileMode::Truncate);
    ASSERT_TRUE(opened.file);
    opened.file.reset();
    EXPECT_EQ(readFile(file()), "");

    reset();
    fs::create_hard_link(victim(), file());
    opened = platform::openOwnFile(file(), OwnFileMode::Truncate);
    ASSERT_TRUE(opened.file);
    EXPECT_EQ(readFile(victim()), "another file");
}

// The locks and the registry store of a system root, with things planted
// where their files belong.
class SystemRootFiles : public OwnFileTest
{
protected:
    void SetUp() override { ::setenv(platform::kSystemRootVariable, m_dir.str().c_str(), 1); }
    void TearDown() override { ::unsetenv(platform::kSystemRootVariable); }
};

TEST_F(SystemRootFiles, ALockIsNeverTakenForAnotherInstanceByWhatStandsAtItsFile)
{
    fs::create_directories(platform::systemPath("run"));
    for (const Planted& planted : kPlanted)
    {
        SCOPED_TRACE(planted.name);
        writeFile(victim(), "another file");
        const fs::path lockFile = platform::NamedMutex::lockFilePath("Global\\Instance");
        const fs::path sharedFile = platform::SharedMutex::filePath("Global\\Shared");
        for (const fs::path& path : {lockFile, sharedFile})
        {
            fs::remove_all(path);
            fs::remove_all(path.string() + ".set-aside");
            planted.plant(path, victim());
        }
        {
            platform::NamedMutex instance("Global\\Instance");
            EXPECT_TRUE(instance.owned()) << std::strerror(instance.error());
            EXPECT_FALSE(instance.alreadyExists());
            EXPECT_EQ(instance.foundInstead(), planted.described);
            platform::NamedMutex second("Global\\Instance");
            EXPECT_TRUE(second.alreadyExists()) << "the new lock file is the one both take";
        }
        platform::SharedMutex shared("Global\\Shared");
        EXPECT_TRUE(shared.valid());
        EXPECT_EQ(readFile(victim()), "another file");
    }
}

// The two kinds of machine-wide lock, each taken by a new object as another
// process would take it.
struct LockKind
{
    const char* name;
    std::string (*file)(std::string_view name);
    // The new object when it holds the lock; nothing when it does not.
    std::shared_ptr<void> (*take)();
};

const LockKind kLockKinds[] = {
    {"a named mutex", &platform::NamedMutex::lockFilePath,
     []() -> std::shared_ptr<void> {
         auto mutex = std::make_shared<platform::NamedMutex>("Global\\Raced");
         return mutex->owned() ? mutex : nullptr;
     }},
    {"a shared mutex (the period mutex)", &platform::SharedMutex::filePath,
     []() -> std::shared_ptr<void> {
         auto mutex = std::make_unique<platform::SharedMutex>("Global\\Raced");
         if (mutex->tryLock() == platform::SharedMutex::Locked::Failed)
             return nullptr;
         return std::shared_ptr<platform::SharedMutex>(mutex.release(), [](platform::SharedMutex* held) {
             held->unlock();
             delete held;
         });
     }},
};

// A backup by hard links gives the lock file a second name while it is held:
// the lock stays the one every taker takes, and nothing is set aside.
TEST_F(SystemRootFiles, ALockHoldsWhateverNamesItsFileHas)
{
    fs::create_directories(platform::systemPath("run"));
    for (const LockKind& kind : kLockKinds)
    {
        SCOPED_TRACE(kind.name);
        const fs::path file = kind.file("Global\\Raced");
        const std::shared_ptr<void> held = kind.take();
        ASSERT_TRUE(held);
        fs::create_hard_link(file, file.string() + ".backup");
        EXPECT_FALSE(kind.take()) << "a second holder";
        EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".set-aside")));
        EXPECT_EQ(fs::hard_link_count(file), 2u);
    }
}

// Two processes start together where a link was planted at the lock file:
// each sets aside only what it found there, never the file the other has
// just made and taken, so never both hold the lock.
TEST_F(SystemRootFiles, TwoProcessesRacingOnAPlantedLinkNeverBothHoldTheLock)
{
    fs::create_directories(platform::systemPath("run"));
    writeFile(victim(), "another file");
    constexpr int kRounds = 50;
    for (const LockKind& kind : kLockKinds)
    {
        SCOPED_TRACE(kind.name);
        const fs::path file = kind.file("Global\\Raced");
        int bothHeld = 0;
        int noneHeld = 0;
        for (int round = 0; round < kRounds; ++round)
        {
            fs::remove_all(file);
            for (const char* aside : {".set-aside", ".set-aside-2", ".set-aside-3"})
                fs::remove_all(file.string() + aside);
            kPlanted[0].plant(file, victim());
            int start[2], results[2], release[2];
            ASSERT_EQ(::pipe(start), 0);
            ASSERT_EQ(::pipe(results), 0);
            ASSERT_EQ(::pipe(release), 0);
            pid_t children[2];
            for (pid_t& child : children)
            {
                child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0)
                {
                    ::close(start[1]);
                    ::close(results[0]);
                    ::close(release[1]);
                    char byte;
                    (void)::read(start[0], &byte, 1); // both go when the start pipe closes
                    const std::shared_ptr<void> held = kind.take();
                    const char taken = held ? '1' : '0';
                    (void)::write(results[1], &taken, 1);
                    (void)::read(release[0], &byte, 1); // holds it until the round is over
                    _exit(0);
                }
            }
            ::close(start[0]);
            ::close(results[1]);
            ::close(release[0]);
            ::close(start[1]);
            int held = 0;
            for (int i = 0; i < 2; ++i)
            {
                char taken = '0';
                ASSERT_EQ(::read(results[0], &taken, 1), 1);
                held += taken == '1' ? 1 : 0;
            }
            ::close(release[1]);
            ::close(results[0]);
            for (const pid_t child : children)
                ::waitpid(child, nullptr, 0);
            bothHeld += held == 2 ? 1 : 0;
            noneHeld += held == 0 ? 1 : 0;
        }
        EXPECT_EQ(bothHeld, 0) << "of " << kRounds << " rounds";
        EXPECT_EQ(noneHeld, 0) << "of " << kRounds << " rounds";
        EXPECT_EQ(readFile(victim()), "another file");
    }
}

TEST_F(SystemRootFiles, TheRegistryStoreIsReadOnlyFromAFile)
{
    using namespace platform::registry;
    const std::string key = "SOFTWARE\\Kestrovan\\Sonavir";
    const fs::path hive = m_dir.path() / "registry" / "HKLM.reg";
    ASSERT_TRUE(setValue(Hive::LocalMachine, key, "KeepaliveTimeout", Value::dword(9)));
    const fs::path saved = m_outside.path() / "saved.reg";
    fs::copy_file(hive, saved);
    for (const Planted& planted : kPlanted)
    {
        SCOPED_TRACE(planted.name);
        fs::remove_all(hive);
        planted.plant(hive, saved);
        EXPECT_FALSE(getValue(Hive::LocalMachine, key, "KeepaliveTimeout")); // returns: nothing waits on a pipe
        EXPECT_EQ(storeFile(Hive::LocalMachine), hive);
        EXPECT_EQ(storeFileProblem(Hive::LocalMachine), planted.described);
    }
    // Written anew, the store replaces what stood there and leaves the file a link pointed to alone.
    fs::remove_all(hive);
    kPlanted[0].plant(hive, saved);
    const std::string before = readFile(saved);
    ASSERT_TRUE(setValue(Hive::LocalMachine, key, "KeepaliveTimeout", Value::dword(11)));
    EXPECT_EQ(readFile(saved), before);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(hive)));
    EXPECT_EQ(getValue(Hive::LocalMachine, key, "KeepaliveTimeout")->data, Value::dword(11).data);
}

} // namespace
