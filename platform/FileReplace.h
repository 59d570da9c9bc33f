#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace platform {

// How a file replacement went: on failure, the step that failed ("create",
// "write", "flush", "close" or "replace") and the system's error number.
struct FileReplaceResult
{
    bool ok = true;
    const char* step = "";
    int error = 0;
    // What stood at the file's path or the temporary path that a rename
    // could not replace (a folder) and was set aside (setAsideFile): where
    // it went.
    std::vector<std::filesystem::path> setAside;
};

// Replaces the file at `path` by `contents` so that a reader, or a crash, sees
// either the whole old file or the whole new one: the text is written and
// flushed to "<path>.tmp" beside it, created new (never through a link or
// into an existing file), which is then renamed over the file and the folder
// flushed. A link at `path` is replaced, never followed; a folder at either
// path is set aside. On failure the temporary file is removed and the old
// file is left as it was.
FileReplaceResult replaceFileAtomically(const std::filesystem::path& path, std::string_view contents);

} // namespace platform
