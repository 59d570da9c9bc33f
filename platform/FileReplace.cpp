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
    // Always a new file of our own: with O_EXCL a link planted at the
    // temporary path is never followed (the text would land wherever it
    // points), nor a file someone else holds open written into. What stands
    // there (left by a writer that died before its rename, or planted) is
    // removed, the link itself and never what it points to, and the creation
    // tried once more; a folder there stays, and the replacement fails.
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temporary.c_str(), kCreate, 0644);
    if (fd < 0 && errno == EEXIST)
    {
        if (::unlink(temporary.c_str()) == 0)
            fd = ::open(temporary.c_str(), kCreate, 0644);
        else
            errno = EEXIST;
    }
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
            // A link at the path itself is replaced, not written through.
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
