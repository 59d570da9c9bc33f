#include "platform/FileReplace.h"

#include "platform/OwnFile.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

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
    return replaceFileAtomically(path, [contents](const FileTextSink& sink) { return sink(contents); });
}

FileReplaceResult replaceFileAtomically(const std::filesystem::path& path,
                                        const std::function<bool(const FileTextSink&)>& write)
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
    // removed, the link itself and never what it points to, or set aside
    // when it cannot be removed (a folder), and the creation tried once more.
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temporary.c_str(), kCreate, 0644);
    if (fd < 0 && errno == EEXIST)
    {
        if (::unlink(temporary.c_str()) == 0)
        {
            fd = ::open(temporary.c_str(), kCreate, 0644);
        }
        else
        {
            result.foundInstead = describeNonOwnFile(temporary, true);
            result.setAsideTo = setAsideFile(temporary);
            if (!result.setAsideTo.empty())
                fd = ::open(temporary.c_str(), kCreate, 0644);
            else
                errno = EEXIST;
        }
    }
    if (fd >= 0)
    {
        result.step = "write";
        // Pieces gathered into writes of a buffer's size.
        std::string buffer;
        constexpr std::size_t kBufferSize = 64 * 1024;
        bool written = true;
        const FileTextSink sink = [&](std::string_view piece) {
            if (!written)
                return false;
            if (buffer.size() + piece.size() > kBufferSize)
            {
                written = writeAll(fd, buffer) && writeAll(fd, piece);
                buffer.clear();
                return written;
            }
            buffer.append(piece);
            return true;
        };
        buffer.reserve(kBufferSize);
        ok = write(sink) && written && writeAll(fd, buffer);
        std::string().swap(buffer);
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
    FileReplaceResult done;
    done.foundInstead = std::move(result.foundInstead);
    done.setAsideTo = std::move(result.setAsideTo);
    return done;
}

} // namespace platform
