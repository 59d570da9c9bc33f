#include "server/model/AppStorageJournal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "common/Logging.h"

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
    const int file = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = file >= 0;
    size_t done = 0;
    while (written && done < block.size())
    {
        const ssize_t n = ::write(file, block.data() + done, block.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written)
            done += static_cast<size_t>(n);
    }
    const int error = written ? 0 : errno;
    if (file >= 0)
        ::close(file);
    if (!written)
        LogError("Unable to keep a copy of the App Storage block in ", m_path.string(), ": ", std::strerror(error));
    return written;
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
    const int file = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return std::nullopt;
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
