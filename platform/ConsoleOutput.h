#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Standard output or standard error written without ever waiting. The
// descriptor may be a pipe that nobody reads, a terminal held by flow
// control or a remote session that stalled, or a socket: what it cannot take
// at once is left to the caller, never waited for. The descriptor's own open
// file (which the shell and other programs may share) keeps its flags: a
// pipe or terminal is opened once more, non-blocking, for this process
// alone; that descriptor stays open for the life of the process (a line
// may be written while the process ends). Not thread-safe: the caller
// serialises the writes to one stream.
class ConsoleOutput
{
public:
    explicit ConsoleOutput(int fd) : m_fd(fd) {}
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

    // Writes what the descriptor takes now of `text`; the number of bytes
    // written (fewer than asked when it is full, gone or unusable).
    std::size_t writeSome(std::string_view text);

    // Looks at the descriptor now rather than at the first write, so a
    // reopened pipe or terminal is held from the start.
    void prepare();

    // Forgets what was found out about the descriptor (tests that replace
    // standard error with a descriptor of their own).
    void reset();

private:
    enum class Kind
    {
        Unknown,  // not looked at yet
        Plain,    // a file or a device that never waits on a reader
        Private,  // reopened non-blocking: m_private
        Socket,   // sends that do not wait
        PipeOnly, // a pipe that could not be reopened: pieces a pipe takes whole
        Unusable  // a terminal that could not be reopened: nothing is written
    };
    void classify();

    int m_fd;
    int m_private = -1;
    Kind m_kind = Kind::Unknown;
};

} // namespace platform
