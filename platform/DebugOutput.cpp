/*
 * Writes debug text to the file an environment variable names, or to standard error when it is
 * unset or empty, dropping what cannot be written.
 */
#include "platform/DebugOutput.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

void writeAll(int fd, std::string_view text)
{
    while (!text.empty())
    {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // A write may take only part: 3 of 10 bytes leave 7 for the next pass.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

void debugOutput(std::string_view text)
{
    const char* file = std::getenv(kDebugOutputVariable);
    if (file == nullptr || *file == '\0')
    {
        writeAll(STDERR_FILENO, text);
        return;
    }
    int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    writeAll(fd, text);
    ::close(fd);
}

} // namespace platform
