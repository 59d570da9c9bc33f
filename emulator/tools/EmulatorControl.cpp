// kestrovan-emuctl: sends one request to a running emulator and prints its
// answer. Exit status 0 when the emulator answered "ok", 1 otherwise, 2 for
// a usage error. The requests are listed by `kestrovan-emuctl --help` (from
// the emulator's table of requests, emulator/ControlRequests.cpp).

#include "emulator/ControlRequests.h"
#include "platform/SystemRoot.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char* const kUsage = "usage: kestrovan-emuctl [--socket PATH] REQUEST [ARGUMENTS...]\n"
                           "Sends one request to the running emulator (kestrovan-emulatord) and prints its answer.\n"
                           "The socket defaults to <system root>/run/emulator-control.sock. Requests:\n";

} // namespace

int main(int argc, char** argv)
{
    // Index of the first word of the request: 1, or 3 once "--socket PATH" has been taken off the
    // front.
    int first = 1;
    std::string socketPath = (platform::systemRoot() / "run" / "emulator-control.sock").string();
    if (argc > 2 && std::string(argv[1]) == "--socket")
    {
        socketPath = argv[2];
        first = 3;
    }
    if (first >= argc || (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")))
    {
        // With "--help" alone first is 1 and argc 2, so the text goes to stdout with status 0.
        // With no words, or "--socket PATH" and nothing after it, first equals argc, which is a
        // usage error on stderr.
        const bool asked = first < argc;
        (asked ? std::cout : std::cerr) << kUsage << emulator::controlUsage();
        return asked ? 0 : 2;
    }
    std::string request;
    for (int i = first; i < argc; ++i)
    {
        const std::string argument = argv[i];
        // A tab separates the words of a request and a line feed ends it, so an argument holding
        // either would be read as something else.
        if (argument.find_first_of("\t\n") != std::string::npos)
        {
            std::cerr << "kestrovan-emuctl: arguments may not hold tabs or line feeds\n";
            return 2;
        }
        // The words "stream" and "step" become "stream\tstep", and the line feed added after the
        // loop completes the request.
        request += (i > first ? "\t" : "") + argument;
    }
    request += "\n";

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, because the copy below includes the terminating zero.
    if (socketPath.size() >= sizeof address.sun_path)
    {
        std::cerr << "kestrovan-emuctl: socket path too long\n";
        return 1;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        std::cerr << "kestrovan-emuctl: cannot reach the emulator at " << socketPath << ": " << std::strerror(errno)
                  << "\n";
        return 1;
    }
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
    // the process before it could report. A short count is treated as a failure as well.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
    {
        std::cerr << "kestrovan-emuctl: cannot send the request\n";
        ::close(fd);
        return 1;
    }
    std::string answer;
    char buffer[4096];
    for (;;)
    {
        pollfd pfd{fd, POLLIN, 0};
        // The ten seconds apply to each wait, not to the whole answer, so a long answer may take
        // longer as long as data keeps coming.
        if (::poll(&pfd, 1, 10000) <= 0)
        {
            std::cerr << "kestrovan-emuctl: no answer from the emulator\n";
            ::close(fd);
            return 1;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, size_t(n));
    }
    ::close(fd);
    std::cout << answer;
    // The verdict is the end of the answer, after any output lines. The size test comes first
    // because size() - 3 would wrap around on a shorter answer.
    const bool ok = answer.size() >= 3 && answer.compare(answer.size() - 3, 3, "ok\n") == 0;
    return ok ? 0 : 1;
}
