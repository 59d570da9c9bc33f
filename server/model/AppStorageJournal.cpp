#include "server/model/AppStorageJournal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Logging.h"
#include "platform/FileReplace.h"

namespace {

std::mutex g_folderMutex;
std::filesystem::path g_folder; // guarded by g_folderMutex

// Model names and serial numbers come from devices: only plain characters
// reach the file name.
std::string fileNamePart(const std::string& text)
{
    std::string part;
    for (const char c : text)
    {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
        part += plain ? c : '_';
    }
    return part.substr(0, 64);
}

} // namespace

void AppStorageJournal::SetFolder(std::filesystem::path folder)
{
    std::lock_guard lock(g_folderMutex);
    g_folder = std::move(folder);
}

AppStorageJournal::AppStorageJournal(const std::string& model, const std::string& serial)
{
    std::lock_guard lock(g_folderMutex);
    if (!g_folder.empty())
        m_path = g_folder / (fileNamePart(model) + "_" + fileNamePart(serial) + ".block");
}

bool AppStorageJournal::Write(std::span<const uint8_t> block)
{
    if (!Enabled())
        return false;
    // A new file beside the copy, flushed to disk and renamed over it, the
    // folder flushed too: the copy is there to survive the machine going
    // down, and a copy cut short would be none. Neither the copy's path nor
    // the new file's is followed where a link stands.
    const platform::FileReplaceResult result = platform::replaceFileAtomically(
        m_path, std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
    if (!result.ok)
        LogError("Unable to keep a copy of the App Storage block in ", m_path.string(), " (", result.step,
                 "): ", std::strerror(result.error));
    return result.ok;
}

void AppStorageJournal::Remove()
{
    if (Enabled())
        ::unlink(m_path.c_str());
}

std::optional<std::vector<uint8_t>> AppStorageJournal::Read(size_t size) const
{
    if (!Enabled())
        return std::nullopt;
    // Only a file of the server's own: a link planted at the path is not
    // followed, and anything else that stands there (a pipe would block the
    // read) is not read.
    const int file = ::open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
    {
        if (errno != ENOENT)
            LogError("The copy of the App Storage block in ", m_path.string(), " is not read: ", std::strerror(errno));
        return std::nullopt;
    }
    struct stat status = {};
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode))
    {
        ::close(file);
        LogError("The copy of the App Storage block in ", m_path.string(), " is not read: not a file");
        return std::nullopt;
    }
    std::vector<uint8_t> block(size + 1);
    size_t done = 0;
    for (;;)
    {
        const ssize_t n = ::read(file, block.data() + done, block.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
        if (done == block.size())
            break;
    }
    ::close(file);
    // A copy cut short (the server ended while writing it) never went out.
    if (done != size)
        return std::nullopt;
    block.resize(size);
    return block;
}
