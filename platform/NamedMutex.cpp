#include "platform/NamedMutex.h"
#include "platform/OwnFile.h"
#include "platform/SystemRoot.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

std::string NamedMutex::lockFilePath(std::string_view name)
{
    // Windows names such as "Global\Name" hold a backslash; a file name must
    // not hold a slash either.
    std::string leaf;
    for (char c : name)
        leaf += (c == '\\' || c == '/') ? '_' : c;
    return (systemPath("run") / (leaf + ".lock")).string();
}

int NamedMutex::openLockFile(std::string_view name)
{
    // Only a file of its own: what stands there instead (a folder, a link, a
    // pipe) is set aside, so it is never read as another instance's lock.
    OwnFile opened = openOwnFile(lockFilePath(name), OwnFileMode::Lock);
    m_error = opened.error;
    if (!opened.foundInstead.empty())
    {
        m_foundInstead = std::move(opened.foundInstead);
        m_setAsideTo = std::move(opened.setAsideTo);
    }
    return opened.file.release();
}

NamedMutex::NamedMutex(std::string_view name)
{
    const std::string path = lockFilePath(name);
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round)
    {
        int fd = openLockFile(name);
        if (fd < 0)
            return;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        {
            if (errno == EINTR)
                continue;
            m_error = errno;
            m_alreadyExists = (errno == EWOULDBLOCK);
            ::close(fd);
            return;
        }
        // A lock taken on a file no longer at the path would exclude nobody
        // who opens the path.
        if (namesOpenFile(fd, path))
        {
            m_fd = fd;
            m_held = true;
            return;
        }
        ::close(fd); // moved or removed meanwhile: the file now at the path is the lock
    }
    m_error = EAGAIN;
}

NamedMutex::NamedMutex(std::string_view name, NotOwned)
{
    m_fd = openLockFile(name);
}

bool NamedMutex::lock()
{
    if (m_fd < 0)
        return false;
    while (::flock(m_fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return false;
    m_held = true;
    return true;
}

void NamedMutex::unlock()
{
    if (m_fd >= 0 && m_held)
        ::flock(m_fd, LOCK_UN);
    m_held = false;
}

NamedMutex::~NamedMutex()
{
    if (m_fd >= 0)
        ::close(m_fd); // closing the last descriptor drops the lock
}

} // namespace platform
