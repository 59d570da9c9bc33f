#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// An open descriptor, closed with the object.
class FileHandle
{
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : m_fd(fd) {}
    ~FileHandle() { reset(); }
    FileHandle(FileHandle&& other) noexcept : m_fd(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// How a file of the program's own is opened.
enum class OwnFileMode
{
    Read,     // read only; never created
    Append,   // written at its end; created when missing
    Truncate, // emptied, then written; created when missing
    Lock,     // read and write, for a lock; created when missing; a second name is its own
};

// Which entry stood at a path when it was looked at: a folder entry is set
// aside only while it is still the one found wrong.
struct FileIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool known = false;
};

// How long setting a file aside may wait for the exclusive lock on its
// folder. Another process of the program holds it for a look and a rename,
// but any process that can read the folder may lock it too, for as long as
// it likes: a caller that holds a lock others wait on (a log mutex) waits
// not at all. When the lock cannot be had in time nothing is moved, and the
// error is EWOULDBLOCK.
constexpr std::chrono::milliseconds kFolderLockPatience{1000};
constexpr std::chrono::milliseconds kNoFolderLockWait{0};

// A file of the program's own, opened, or why not.
struct OwnFile
{
    FileHandle file;
    int error = 0; // the system's error number when `file` is not open (ENOENT: nothing there)
    // What stood at the path instead of a file of the program's own ("a
    // symbolic link", "a named pipe", "a folder", ...); empty when nothing
    // did. Opened for reading it is left where it is; otherwise it is set
    // aside, and `setAsideTo` says where (empty when it could not be moved).
    std::string foundInstead;
    std::filesystem::path setAsideTo; // empty with `error` EWOULDBLOCK: its folder was locked
    FileIdentity found;               // what `foundInstead` describes
};

// Opens a file that the program keeps in a folder of its own, using only a
// regular file that is the program's alone: a link there is never followed,
// a named pipe never waited on, a device never read, and for writing a file
// with a second name (a hard link) is never written into. For writing, what
// stands there instead is set aside (setAsideFile) and a new file created in
// its place. A lock file is never written into, so a second name of it (a
// backup by hard links gives every file one) is no reason to set it aside:
// whatever names it has, it stays the one lock every process takes.
// Setting aside waits for its folder's lock at most `patience`.
OwnFile openOwnFile(const std::filesystem::path& path, OwnFileMode mode,
                    std::chrono::milliseconds patience = kFolderLockPatience);

// What stands at `path` in place of a regular file of the program's own
// alone (see OwnFile::foundInstead); empty when it is one, or nothing is
// there. With `forWriting`, a regular file with a second name counts too.
std::string describeNonOwnFile(const std::filesystem::path& path, bool forWriting);

// Moves what stands at `path` beside it as "<name>.set-aside" (or
// "<name>.set-aside-2" and so on when that name is taken by what cannot be
// replaced), never touching what a link points to; where it went, or empty
// when it could not be moved. With `expected` known, only that entry is
// moved: when something else stands there now (another process made a new
// file meanwhile) nothing is, and errno is ESTALE. The look and the move are
// one step for every process of the program: they hold an exclusive lock on
// the folder meanwhile, waited for at most `patience` (nothing is moved when
// it is held longer, and errno is EWOULDBLOCK).
std::filesystem::path setAsideFile(const std::filesystem::path& path, const FileIdentity& expected = {},
                                   std::chrono::milliseconds patience = kFolderLockPatience);

// Whether `path` names, now, the file open as `fd` (not one moved or
// removed since, nor a new one made there meanwhile); false for no
// descriptor.
bool namesOpenFile(int fd, const std::filesystem::path& path);

// write(2) of the whole text, resuming after partial writes and signals;
// false when the descriptor took no more.
bool writeAll(int fd, std::string_view text);

// read(2) of at most `size` bytes, resumed after a signal: the bytes read,
// 0 at the end, -1 on an error (errno says which).
long readSome(int fd, char* data, std::size_t size);

} // namespace platform
