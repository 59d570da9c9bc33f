#include "platform/ConsoleOutput.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

void ConsoleOutput::reset()
{
    if (m_private >= 0)
        ::close(m_private);
    m_private = -1;
    m_kind = Kind::Unknown;
}

void ConsoleOutput::prepare()
{
    if (m_kind == Kind::Unknown)
        classify();
}

void ConsoleOutput::classify()
{
    struct stat status
    {};
    if (::fstat(m_fd, &status) != 0)
    {
        m_kind = Kind::Unusable;
        return;
    }
    if (S_ISSOCK(status.st_mode))
    {
        m_kind = Kind::Socket;
        return;
    }
    const bool terminal = ::isatty(m_fd) != 0;
    if (!S_ISFIFO(status.st_mode) && !terminal)
    {
        m_kind = Kind::Plain; // a file, or a device such as /dev/null
        return;
    }
    // A write to a terminal waits until all of it is queued, whatever poll
    // said before; a pipe's open file is shared with whoever started us, so
    // its flags are not ours to change. An open file of our own is.
    const std::string path = "/proc/self/fd/" + std::to_string(m_fd);
    m_private = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (m_private >= 0)
        m_kind = Kind::Private;
    else
        m_kind = terminal ? Kind::Unusable : Kind::PipeOnly;
}

std::size_t ConsoleOutput::writeSome(std::string_view text)
{
    prepare();
    std::size_t written = 0;
    while (written < text.size())
    {
        const char* data = text.data() + written;
        std::size_t length = text.size() - written;
        ssize_t n = -1;
        switch (m_kind)
        {
        case Kind::Plain:
            n = ::write(m_fd, data, length);
            break;
        case Kind::Socket:
            n = ::send(m_fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case Kind::Private:
        case Kind::PipeOnly:
        {
            // A pipe whose reader has gone reports an error here: a write
            // would raise SIGPIPE.
            pollfd ready{m_kind == Kind::Private ? m_private : m_fd, POLLOUT, 0};
            if (::poll(&ready, 1, 0) != 1 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
                (ready.revents & POLLOUT) == 0)
                return written;
            if (m_kind == Kind::PipeOnly)
                length = std::min<std::size_t>(length, PIPE_BUF); // taken whole once writable
            n = ::write(ready.fd, data, length);
            break;
        }
        case Kind::Unusable:
        case Kind::Unknown:
            return written;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    return written;
}

} // namespace platform
