/*
 * Gives tests files of their own and bounded waits: a uniquely named folder that lives as long as
 * its object, polling against a steady clock, program and source paths from the environment or
 * built-in defaults, and whole-file reading and writing. Blocking and unblocking a file
 * replacement work from one list of names, so the second clears what the first planted.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

TempDir::TempDir(const std::string& prefix)
{
    auto base = std::filesystem::temp_directory_path();
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    // mkdtemp writes the unique name over the six X characters in place, so `pattern` holds the
    // real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::filesystem::remove_all(m_path, ec);
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    // Going on behind each match makes "aa" count twice in "aaaa", not three times. `what` must
    // not be empty, or the search would never advance.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

static std::filesystem::path fromEnvironment(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset.
    if (value == nullptr || *value == '\0')
        return fallback;
    return value;
}

std::filesystem::path binDir()
{
    return fromEnvironment("SONAVIR_BIN_DIR", SONAVIR_DEFAULT_BIN_DIR);
}
std::filesystem::path sourceDir()
{
    return fromEnvironment("SONAVIR_SOURCE_DIR", SONAVIR_DEFAULT_SOURCE_DIR);
}

std::string readFile(const std::filesystem::path& path)
{
    // A file that cannot be opened reads as an empty text; nothing is thrown.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text)
{
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

namespace {

// The temporary path of a replacement and the names it may be set aside as.
std::vector<std::filesystem::path> replacementObstacles(const std::filesystem::path& file)
{
    const std::string temporary = file.string() + ".tmp";
    std::vector<std::filesystem::path> paths = {temporary, temporary + ".set-aside"};
    // For a.json the list is a.json.tmp, a.json.tmp.set-aside, then a.json.tmp.set-aside-2 up to
    // -8.
    for (int attempt = 2; attempt <= 8; ++attempt)
        paths.emplace_back(temporary + ".set-aside-" + std::to_string(attempt));
    return paths;
}

} // namespace

void blockFileReplacement(const std::filesystem::path& file)
{
    for (const auto& path : replacementObstacles(file))
    {
        std::filesystem::create_directories(path);
        // The file inside matters: an empty folder could be removed, or replaced by renaming
        // another folder onto it.
        writeFile(path / "inside", "kept");
    }
}

void unblockFileReplacement(const std::filesystem::path& file)
{
    for (const auto& path : replacementObstacles(file))
        std::filesystem::remove_all(path);
}

} // namespace testsupport
