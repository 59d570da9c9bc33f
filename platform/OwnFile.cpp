#include "platform/OwnFile.h"

#include <cerrno>

#include <fcntl.h>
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
std::string describe(const struct stat& status, bool forWriting)
{
    switch (status.st_mode & S_IFMT)
    {
    case S_IFREG:
        return forWriting && status.st_nlink > 1 ? "a file with another name (a hard link)" : "";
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

// The descriptor when it is a file of the program's own, in blocking mode.
bool takeIfOwn(int fd, bool forWriting, std::string& foundInstead)
{
    struct stat status = {};
    if (::fstat(fd, &status) != 0)
        return false;
    foundInstead = describe(status, forWriting);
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

std::string describeNonOwnFile(const std::filesystem::path& path, bool forWriting)
{
    struct stat status = {};
    if (::lstat(path.c_str(), &status) != 0)
        return {};
    return describe(status, forWriting);
}

std::filesystem::path setAsideFile(const std::filesystem::path& path)
{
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

OwnFile openOwnFile(const std::filesystem::path& path, OwnFileMode mode)
{
    OwnFile result;
    const bool forWriting = mode != OwnFileMode::Read;
    // A few rounds: another process may make or set aside the file meanwhile.
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round)
    {
        const int fd = ::open(path.c_str(), openFlags(mode));
        if (fd >= 0)
        {
            FileHandle handle(fd);
            std::string instead;
            if (takeIfOwn(fd, forWriting, instead))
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
                result.foundInstead = describeNonOwnFile(path, forWriting);
            else if (!forWriting)
                return result; // nothing there to read
            if (result.error != ENOENT && result.foundInstead.empty())
                return result; // a file of our own that cannot be opened: nothing to set aside
        }
        if (!forWriting)
        {
            result.error = result.error != 0 ? result.error : EINVAL;
            return result;
        }
        if (!result.foundInstead.empty())
        {
            result.setAsideTo = setAsideFile(path);
            if (result.setAsideTo.empty())
            {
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
            if (takeIfOwn(created, forWriting, instead))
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
    return result;
}

} // namespace platform
