#include "common/FileLoader.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "platform/Socket.h"

bool FileLoadError::IsShortage() const
{
    return m_code.category() == std::generic_category() && platform::isResourceShortageError(m_code.value());
}

namespace {

struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};

[[noreturn]] void throwLoadError(const std::filesystem::path& path, std::error_code code)
{
    try
    {
        ThrowError(BeginError() << "Failed to load " << path << ": " << code.message());
    }
    catch (const LoggedError& error)
    {
        throw FileLoadError(error, code);
    }
}

// The error of the call that just failed; a failure that set none (a file
// that shrank while it was read) counts as an input error.
std::error_code lastError()
{
    return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

} // namespace

std::vector<char> LoadFileBytes(const std::filesystem::path& path, bool addTerminator)
{
    std::error_code ec;
    // A folder opens as a file here but has no bytes to give.
    if (std::filesystem::is_directory(path, ec))
        throwLoadError(path, std::make_error_code(std::errc::is_a_directory));
    // The reason is the system's own: a process out of descriptors is told
    // apart from a file that is missing or unreadable.
    errno = 0;
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        throwLoadError(path, lastError());
    errno = 0;
    if (std::fseek(file.get(), 0, SEEK_END) != 0)
        throwLoadError(path, lastError());
    const long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0)
        throwLoadError(path, lastError());
    std::vector<char> bytes;
    try
    {
        bytes.assign(static_cast<std::size_t>(size) + (addTerminator ? 2 : 0), 0);
    }
    catch (const std::bad_alloc&)
    {
        throwLoadError(path, std::make_error_code(std::errc::not_enough_memory));
    }
    errno = 0;
    if (size > 0 &&
        std::fread(bytes.data(), 1, static_cast<std::size_t>(size), file.get()) != static_cast<std::size_t>(size))
        throwLoadError(path, lastError());
    return bytes;
}
