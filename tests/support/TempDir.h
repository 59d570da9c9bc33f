#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace testsupport {

// A fresh folder under the temporary directory, removed with its contents
// when the object goes. Tests use one as their own system root.
class TempDir
{
public:
    explicit TempDir(const std::string& prefix = "sonavir-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string str() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
};

// Polls `condition` until it holds or `timeout` passes; returns its last value.
// For waiting on a state another process or thread reaches, never as a delay.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Folder of the built programs (build/bin); SONAVIR_BIN_DIR overrides it.
std::filesystem::path binDir();
// Root of the source tree; SONAVIR_SOURCE_DIR overrides it.
std::filesystem::path sourceDir();

std::string readFile(const std::filesystem::path& path);
// How often `what` occurs in `text`, occurrences not overlapping.
std::size_t occurrences(const std::string& text, const std::string& what);
void writeFile(const std::filesystem::path& path, const std::string& text);

// Makes every replacement of `file` (platform::replaceFileAtomically) fail:
// a folder at its temporary path that can be neither removed nor set aside
// (every name it could be set aside as is a folder holding something).
void blockFileReplacement(const std::filesystem::path& file);
// Clears what blockFileReplacement planted.
void unblockFileReplacement(const std::filesystem::path& file);

} // namespace testsupport
