#include "common/FileLoader.h"

#include "common/Logging.h"

#include <fstream>

std::vector<char> LoadFileBytes(const std::filesystem::path& path, bool addTerminator)
{
    std::string reason;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
    {
        // A folder opens as a stream here but has no bytes to give.
        ThrowError(BeginError() << "Failed to load " << path << ": "
                                << std::make_error_code(std::errc::is_a_directory).message());
    }
    try
    {
        std::ifstream in;
        in.exceptions(std::ios::failbit | std::ios::badbit);
        in.open(path, std::ios::binary);
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        in.seekg(0, std::ios::beg);
        std::vector<char> bytes(static_cast<std::size_t>(size) + (addTerminator ? 2 : 0), 0);
        if (size > 0)
            in.read(bytes.data(), size);
        return bytes;
    }
    catch (const std::exception& e)
    {
        reason = e.what();
    }
    ThrowError(BeginError() << "Failed to load " << path << ": " << reason);
}
