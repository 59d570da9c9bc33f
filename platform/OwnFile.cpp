#include "platform/OwnFile.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int FileHandle::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void FileHandle::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

namespace {

// What a status stands for when it is not a file of the program's own alone.
std::string describe(const struct stat& status, bool secondNameCounts)
{
    switch (status.st_mode & S_IFMT)
    {
    case S_IFREG:
        return secondNameCounts && status.st_nlink > 1 ? "a file with another name (a hard link)" : "";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a named pipe";
    case S_IFDIR:
        return "a folder";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
    case S_IFBLK:
        return "a device";
    default:
        return "not a file";
    }
}

int openFlags(OwnFileMode mode)
{
    // Never through a link, never waiting for a pipe's other end.
    constexpr int kCommon = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    switch (mode)
    {
    case OwnFileMode::Read:
        return O_RDONLY | kCommon;
    case OwnFileMode::Append:
        return O_WRONLY | O_APPEND | kCommon;
    case OwnFileMode::Truncate:
        return O_WRONLY | kCommon; // emptied only once it is known to be ours
    case OwnFileMode::Lock:
        return O_RDWR | kCommon;
    }
    return O_RDONLY | kCommon;
}

// Written into: a second name would let the text land in another file.
bool secondNameCounts(OwnFileMode mode)
{
    return mode == OwnFileMode::Append || mode == OwnFileMode::Truncate;
}

FileIdentity identityOf(const struct stat& status)
{
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino), true};
}

// The descriptor when it is a file of the program's own, in blocking mode;
// else what it is, in `foundInstead` and `found`.
bool takeIfOwn(int fd, OwnFileMode mode, std::string& foundInstead, FileIdentity& found)
{
    struct stat status = {};
    if (::fstat(fd, &status) != 0)
        return false;
    foundInstead = describe(status, secondNameCounts(mode));
    found = identityOf(status);
    if (!foundInstead.empty())
        return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

} // namespace

bool writeAll(int fd, std::string_view text)
{
    while (!text.empty())
    {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

long readSome(int fd, char* data, std::size_t size)
{
    for (;;)
    {
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0 || errno != EINTR)
            return static_cast<long>(got);
    }
}

namespace {

std::string describeAt(const std::filesystem::path& path, bool secondNameCounts, FileIdentity& found)
{
    struct stat status = {};
    if (::lstat(path.c_str(), &status) != 0)
        return {};
    found = identityOf(status);
    return describe(status, secondNameCounts);
}

// An exclusive lock on a folder while it lives (none when the folder cannot
// be opened: the move then goes on without it). It is only ever tried, never
// waited on in the kernel: a process that merely reads the folder may hold a
// shared lock on it for good. Within `patience` it is tried again every few
// milliseconds; past it the lock is `busy`.
class FolderLock
{
public:
    FolderLock(const std::filesystem::path& folder, std::chrono::milliseconds patience)
        : m_folder(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (!m_folder)
            return;
        constexpr auto kRetryPause = std::chrono::milliseconds(5);
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;)
        {
            if (::flock(m_folder.get(), LOCK_EX | LOCK_NB) == 0)
                return;
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                return; // no lock to be had here: the move goes on without it
            if (std::chrono::steady_clock::now() >= deadline)
            {
                m_busy = true;
                return;
            }
            std::this_thread::sleep_for(kRetryPause);
        }
    }

    // Another process held the lock throughout the patience.
    bool busy() const { return m_busy; }

private:
    FileHandle m_folder; // closing it drops the lock
    bool m_busy = false;
};

} // namespace

bool namesOpenFile(int fd, const std::filesystem::path& path)
{
    struct stat held = {};
    struct stat named = {};
    return fd >= 0 && ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

std::string describeNonOwnFile(const std::filesystem::path& path, bool forWriting)
{
    FileIdentity ignored;
    return describeAt(path, forWriting, ignored);
}

std::filesystem::path setAsideFile(const std::filesystem::path& path, const FileIdentity& expected,
                                   std::chrono::milliseconds patience)
{
    // Another process of the program may have set aside what was found and
    // made its own file there since it was looked at: under the folder's
    // lock the entry is looked at again, and moved only when it is still the
    // one found, so a lock file another process has just made and taken is
    // never moved from under it.
    const FolderLock folderLock(path.parent_path(), patience);
    if (folderLock.busy())
    {
        errno = EWOULDBLOCK; // nothing moved: what stands there is looked at again next time
        return {};
    }
    if (expected.known)
    {
        struct stat status = {};
        if (::lstat(path.c_str(), &status) != 0 ||
            !(identityOf(status).device == expected.device && identityOf(status).inode == expected.inode))
        {
            errno = ESTALE;
            return {};
        }
    }
    // rename(2) moves the entry itself (a link, not what it points to) and
    // replaces what stands at the new name unless that is a folder in the way.
    constexpr int kAttempts = 8;
    for (int attempt = 1; attempt <= kAttempts; ++attempt)
    {
        std::filesystem::path aside = path;
        aside += attempt == 1 ? std::string(".set-aside") : ".set-aside-" + std::to_string(attempt);
        if (::rename(path.c_str(), aside.c_str()) == 0)
            return aside;
        if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR)
            return {};
    }
    return {};
}

OwnFile openOwnFile(const std::filesystem::path& path, OwnFileMode mode, std::chrono::milliseconds patience)
{
    OwnFile result;
    const bool forWriting = mode != OwnFileMode::Read;
    // A few rounds: another process may make or set aside the file meanwhile.
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round)
    {
        result.found = {};
        if (result.setAsideTo.empty())
            result.foundInstead.clear(); // what another process set aside meanwhile is not ours to tell
        const int fd = ::open(path.c_str(), openFlags(mode));
        if (fd >= 0)
        {
            FileHandle handle(fd);
            std::string instead;
            if (takeIfOwn(fd, mode, instead, result.found))
            {
                if (mode == OwnFileMode::Truncate && ::ftruncate(fd, 0) != 0)
                {
                    result.error = errno;
                    return result;
                }
                result.file = std::move(handle);
                result.error = 0;
                return result;
            }
            result.foundInstead = instead;
        }
        else
        {
            result.error = errno;
            if (result.error == EMFILE || result.error == ENFILE || result.error == ENOMEM || result.error == EACCES ||
                result.error == EROFS)
                return result;
            if (result.error != ENOENT)
                result.foundInstead = describeAt(path, secondNameCounts(mode), result.found);
            else if (!forWriting)
                return result; // nothing there to read
            if (result.error != ENOENT && result.foundInstead.empty())
            {
                if (result.found.known)
                    continue; // a file again by now (another process set aside what stood there): look again
                if (!forWriting)
                    return result;
                // Gone since the open: made below.
            }
        }
        if (!forWriting)
        {
            result.error = result.error != 0 ? result.error : EINVAL;
            return result;
        }
        if (!result.foundInstead.empty())
        {
            result.setAsideTo = setAsideFile(path, result.found, patience);
            if (result.setAsideTo.empty())
            {
                if (errno == ESTALE)
                    continue; // no longer what was found there: looked at again
                result.error = errno != 0 ? errno : EEXIST;
                return result;
            }
        }
        // A new file of our own; one made meanwhile by someone else is looked at again.
        const int created = ::open(path.c_str(), openFlags(mode) | O_CREAT | O_EXCL, 0644);
        if (created >= 0)
        {
            FileHandle handle(created);
            std::string instead;
            FileIdentity made;
            if (takeIfOwn(created, mode, instead, made))
            {
                result.file = std::move(handle);
                result.error = 0;
                return result;
            }
        }
        result.error = errno;
        if (result.error != EEXIST)
            return result;
    }
    if (result.error == 0)
        result.error = EAGAIN; // changed under it round after round
    return result;
}

} // namespace platform
