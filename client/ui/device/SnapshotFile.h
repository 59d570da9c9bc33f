#pragma once

// Reading and writing snapshot files ("*.kvx"): the device's snapshot text
// exactly as the server sends it, base64 without line breaks. A file is
// written beside its final name and renamed over it only when every byte
// reached the disk, so a failed save never leaves a cut-off snapshot behind.
// Reading refuses what cannot be a snapshot before it reaches the server.

#include <cstddef>
#include <string>

// Larger files are refused unread: well below the protocol's frame limit,
// and far above any device's snapshot.
constexpr std::size_t kMaxSnapshotFileSize = 4 * 1024 * 1024;

struct SnapshotFileResult
{
    bool ok = false;
    std::string text;  // the snapshot read (reading only)
    std::string error; // why it failed, for the log and the user
};

// The extension of snapshot files, which the file choosers list.
inline constexpr const char* kSnapshotExtension = ".kvx";

// The path with the snapshot extension added unless its file name ends in
// it, in any letter case ("snapA" and "mix v1.2" become "snapA.kvx" and
// "mix v1.2.kvx"); else unchanged.
std::string withSnapshotExtension(const std::string& path);

// Whether the text is non-empty base64: the standard alphabet, "=" only as
// the last one or two characters, a length that is a multiple of four.
bool isSnapshotText(const std::string& text);

// Reads a snapshot file: at most kMaxSnapshotFileSize bytes, base64 only
// (trailing blanks and line breaks, as an editor may add, are dropped).
SnapshotFileResult readSnapshotFile(const std::string& path);

// Writes the text to a temporary file beside the target, checks every step
// and renames it over the target. On failure the target is untouched.
SnapshotFileResult writeSnapshotFile(const std::string& path, const std::string& text);
