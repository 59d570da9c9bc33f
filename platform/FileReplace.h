#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// How a file replacement went: on failure, the step that failed ("create",
// "write", "flush", "close" or "replace") and the system's error number.
struct FileReplaceResult
{
    bool ok = true;
    const char* step = "";
    int error = 0;
    // A folder (or what else could not be removed) that stood at the
    // temporary path and was set aside, and where to; empty when none was.
    std::string foundInstead;
    std::filesystem::path setAsideTo;
};

// Writes a piece of the new file's text; false when the write failed.
using FileTextSink = std::function<bool(std::string_view)>;

// Replaces the file at `path` by `contents` so that a reader, or a crash, sees
// either the whole old file or the whole new one: the text is written and
// flushed to "<path>.tmp" beside it, created new (never through a link or
// into an existing file), which is then renamed over the file and the folder
// flushed. What stands at the temporary path is removed (a link itself, never
// what it points to), or set aside when it cannot be (a folder), as any file
// planted where the program keeps its own. A link at `path` is replaced,
// never followed. On failure the temporary file is removed and the old file
// is left as it was.
FileReplaceResult replaceFileAtomically(const std::filesystem::path& path, std::string_view contents);

// The same with the text written piece by piece by `write`, which gives each
// piece to the sink (buffered, so small pieces cost no call each) and returns
// false to give the replacement up: a large file is never held whole.
FileReplaceResult replaceFileAtomically(const std::filesystem::path& path,
                                        const std::function<bool(const FileTextSink&)>& write);

} // namespace platform
