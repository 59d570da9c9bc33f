/*
 * Writes each entry either to the file named by the environment variable or to syslog, never to
 * both. The variable is read again on every call, so a change takes effect with the next entry.
 * Only the syslog path takes the mutex; file entries rely on append mode.
 */
#include "platform/EventLog.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace platform {

namespace {

// openlog keeps the identity pointer and is process-wide: one entry at a time.
std::mutex s_syslogMutex;

const char* kindName(EventKind kind)
{
    switch (kind)
    {
    case EventKind::Information:
        return "information";
    case EventKind::Warning:
        return "warning";
    case EventKind::Error:
        return "error";
    }
    return "information";
}

int syslogLevel(EventKind kind)
{
    switch (kind)
    {
    case EventKind::Information:
        return LOG_INFO;
    case EventKind::Warning:
        return LOG_WARNING;
    case EventKind::Error:
        return LOG_ERR;
    }
    return LOG_INFO;
}

std::string_view withoutFinalLineFeed(std::string_view text)
{
    // Drops one line feed only: "a\n\n" becomes "a\n".
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return text;
}

} // namespace

void reportEvent(std::string_view source, std::string_view text, EventKind kind)
{
    text = withoutFinalLineFeed(text);
    const char* file = std::getenv(kEventLogFileVariable);
    // A variable set to an empty string counts as unset.
    if (file != nullptr && *file != '\0')
    {
        std::string entry = std::string(kindName(kind)) + " " + std::string(source) + ": " + std::string(text) + "\n";
        int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        // The entry is dropped here; it does not fall back to syslog.
        if (fd < 0)
            return;
        // One write per entry: appends of concurrent writers stay whole.
        std::size_t done = 0;
        // Continues after a short write from the first unwritten byte.
        while (done < entry.size())
        {
            ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return;
    }

    // The views need not end in a zero byte, which the C calls require; the copies also outlive
    // closelog, as openlog keeps the pointer.
    std::string identity(source);
    std::string message(text);
    std::lock_guard lock(s_syslogMutex);
    ::openlog(identity.c_str(), LOG_PID, LOG_DAEMON);
    ::syslog(syslogLevel(kind), "%s", message.c_str());
    ::closelog();
}

} // namespace platform
