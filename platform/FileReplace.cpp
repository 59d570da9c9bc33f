#include "platform/FileReplace.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// write(2) of the whole text, resuming after partial writes and signals.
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

// Makes a completed rename durable; failures only lose that guarantee.
void syncFolder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

FileReplaceResult replaceFileAtomically(const std::filesystem::path& path, std::string_view contents)
{
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    FileReplaceResult result;
    result.step = "create";
    bool ok = false;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
    {
        result.step = "write";
        ok = writeAll(fd, contents);
        if (ok)
        {
            result.step = "flush";
            ok = ::fsync(fd) == 0;
        }
        if (::close(fd) != 0 && ok)
        {
            result.step = "close";
            ok = false;
        }
        if (ok)
        {
            result.step = "replace";
            ok = ::rename(temporary.c_str(), path.c_str()) == 0;
        }
    }
    if (!ok)
    {
        result.ok = false;
        result.error = errno;
        if (fd >= 0)
            ::unlink(temporary.c_str());
        return result;
    }
    syncFolder(path.parent_path());
    return FileReplaceResult{};
}

} // namespace platform
