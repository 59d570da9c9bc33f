/*
 * Checks a mutex that is shared by name, first between objects in one process and then across a
 * fork, including the case where its holder dies. The fixture gives each test its own system root,
 * so the lock files of one test cannot reach another.
 */
#include "platform/SharedMutex.h"
#include "platform/SystemRoot.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

using namespace platform;

namespace {

class SharedMutexTest : public ::testing::Test
{
protected:
    void SetUp() override { ::setenv(kSystemRootVariable, m_root.str().c_str(), 1); }
    void TearDown() override { ::unsetenv(kSystemRootVariable); }

    testsupport::TempDir m_root{"shared-mutex-test"};
};

TEST_F(SharedMutexTest, ObjectsOfOneNameExcludeEachOther)
{
    SharedMutex first("Global\\Period");
    SharedMutex second("Global\\Period");
    SharedMutex other("Global\\Other");
    ASSERT_TRUE(first.valid());
    EXPECT_TRUE(first.priorityInheriting());
    EXPECT_EQ(first.lock(), SharedMutex::Locked::Yes);
    // second shares the lock of first through the name, so it is refused even in the same thread.
    // tryLock is used because this thread could not release first while waiting.
    EXPECT_EQ(second.tryLock(), SharedMutex::Locked::Failed);
    EXPECT_EQ(other.tryLock(), SharedMutex::Locked::Yes);
    first.unlock();
    EXPECT_EQ(second.tryLock(), SharedMutex::Locked::Yes);
    second.unlock();
    other.unlock();
}

TEST_F(SharedMutexTest, AHolderThatDiesLeavesItToTheNextTaker)
{
    SharedMutex mutex("Period");
    ASSERT_TRUE(mutex.valid());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        SharedMutex held("Period");
        // _exit runs no destructors, so held cannot release the mutex on its way out. The exit
        // code tells the parent that the lock was really taken.
        _exit(held.lock() == SharedMutex::Locked::Yes ? 0 : 1); // ends holding it
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // OwnerDied also grants the lock, so it has to be unlocked like a normal one.
    EXPECT_EQ(mutex.lock(), SharedMutex::Locked::OwnerDied);
    mutex.unlock();
    // Consistent again: the next takers see nothing of it.
    EXPECT_EQ(mutex.lock(), SharedMutex::Locked::Yes);
    mutex.unlock();
    SharedMutex again("Period");
    EXPECT_EQ(again.tryLock(), SharedMutex::Locked::Yes);
    again.unlock();
}

TEST_F(SharedMutexTest, AMutexThatCannotBeMadeFailsEveryLock)
{
    // A file where the folder of the lock files belongs.
    const auto folder = std::filesystem::path(SharedMutex::filePath("Blocked")).parent_path();
    // A folder already there would make the write below fail.
    std::filesystem::remove_all(folder);
    testsupport::writeFile(folder, "not a folder");
    SharedMutex mutex("Blocked");
    EXPECT_FALSE(mutex.valid());
    EXPECT_NE(mutex.error(), 0);
    EXPECT_EQ(mutex.lock(), SharedMutex::Locked::Failed);
    EXPECT_EQ(mutex.tryLock(), SharedMutex::Locked::Failed);
    mutex.unlock(); // harmless
}

} // namespace
