/*
 * Turns a snapshot file into checked text and text into a file, with failures returned as a
 * message in the result, not thrown by these functions' own checks. Reading narrows down step by
 * step: size, opening, reading, trimming, then the base64 test. Writing leaves the replacement to
 * the platform layer and only translates its outcome.
 */
#include "client/ui/device/SnapshotFile.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/FileReplace.h"

namespace fs = std::filesystem;

namespace {

bool isBase64Character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

SnapshotFileResult failure(std::string error)
{
    SnapshotFileResult result;
    result.error = std::move(error);
    return result;
}

} // namespace

std::string withSnapshotExtension(const std::string& path)
{
    const fs::path file(path);
    // An empty path, or one ending in a separator, has no name to extend.
    if (path.empty() || !file.has_filename())
        return path;
    // Only the snapshot extension counts: a name with a dot of its own
    // ("mix v1.2") is still a name, and the load chooser lists "*.kvx" alone.
    // Letter case as Windows file names take it.
    const std::string extension = file.extension().string();
    const std::string_view wanted(kSnapshotExtension);
    // The sizes are compared first because std::equal reads as many characters from wanted as the
    // extension has.
    const bool isSnapshotFile = extension.size() == wanted.size() &&
                                std::equal(extension.begin(), extension.end(), wanted.begin(), [](char a, char b) {
                                    // Only the file's side is lowered, as kSnapshotExtension is
                                    // already lower case. The cast matters because tolower() is
                                    // undefined for negative char values.
                                    return std::tolower(static_cast<unsigned char>(a)) == b;
                                });
    return isSnapshotFile ? path : path + kSnapshotExtension;
}

bool isSnapshotText(const std::string& text)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    // At least four characters are present here, so looking two from the end stays in range.
    // "QUI=" has one padding character and three to check; "A===" counts two, and the "=" left at
    // index 1 is refused.
    std::size_t padding = 0;
    if (text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - padding; ++i)
        if (!isBase64Character(text[i]))
            return false;
    return true;
}

SnapshotFileResult readSnapshotFile(const std::string& path)
{
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error)
        return failure("Unable to open file for reading: " + path);
    if (size > kMaxSnapshotFileSize)
        return failure("Snapshot file too large: " + path);

    std::ifstream in(path, std::ios::binary);
    if (!in)
        return failure("Unable to open file for reading: " + path);
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cuts the buffer to what was really read, in case the file shrank after its size was taken.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad())
        return failure("Unable to read file: " + path);

    // Trimmed before the test because the length counts: "QUJD" with a line break is 5 characters
    // and would be refused.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    if (!isSnapshotText(text))
        return failure("Not a snapshot file: " + path);

    SnapshotFileResult result;
    result.ok = true;
    result.text = std::move(text);
    return result;
}

SnapshotFileResult writeSnapshotFile(const std::string& path, const std::string& text)
{
    const auto replaced = platform::replaceFileAtomically(path, text);
    // The error number is read as an errno-style code to get its message, and the failed step is
    // named beside it.
    if (!replaced.ok)
        return failure("Unable to write file: " + path + " (" + replaced.step + ": " +
                       std::error_code(replaced.error, std::generic_category()).message() + ")");
    SnapshotFileResult result;
    result.ok = true;
    return result;
}
