#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// How a file replacement went: on failure, the step that failed ("create",
// "write", "flush", "close" or "replace") and the system's error number.
struct FileReplaceResult
{
    bool ok = true;
    const char* step = "";
    int error = 0;
};

// Replaces the file at `path` by `contents` so that a reader, or a crash, sees
// either the whole old file or the whole new one: the text is written and
// flushed to "<path>.tmp" beside it, created new (never through a link or
// into an existing file), which is then renamed over the file and the folder
// flushed. A link at `path` is replaced, never followed. On failure the
// temporary file is removed and the old file is left as it was.
FileReplaceResult replaceFileAtomically(const std::filesystem::path& path, std::string_view contents);

} // namespace platform
