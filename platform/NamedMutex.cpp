#include "platform/NamedMutex.h"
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

NamedMutex::NamedMutex(std::string_view name)
{
    const std::string path = lockFilePath(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        m_error = errno;
        return;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        if (errno == EINTR)
            continue;
        m_error = errno;
        m_alreadyExists = (errno == EWOULDBLOCK);
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_held = true;
}

NamedMutex::NamedMutex(std::string_view name, NotOwned)
{
    m_fd = ::open(lockFilePath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0)
        m_error = errno;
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
