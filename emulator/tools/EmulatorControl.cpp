// kestrovan-emuctl: sends one request to a running emulator and prints its
// answer. Exit status 0 when the emulator answered "ok", 1 otherwise.
//
//   kestrovan-emuctl plug "Model name" [SERIAL]
//   kestrovan-emuctl unplug DEVICE | reset DEVICE | devices
//   kestrovan-emuctl driver load|unload CLASS
//   kestrovan-emuctl field DEVICE OFFSET BIT-OFFSET BITS VALUE [GROUP|MASK]
//   kestrovan-emuctl bytes DEVICE OFFSET HEX [GROUP|MASK]
//   kestrovan-emuctl notify DEVICE MASK
//   kestrovan-emuctl meter DEVICE INDEX|all VALUE
//   kestrovan-emuctl lock DEVICE 0|1 | rate CLASS HZ | source CLASS ID
//   kestrovan-emuctl appspace DEVICE OFFSET LENGTH | routes DEVICE BAND
//   kestrovan-emuctl fault status|answer-length|ioctl-bytes CATEGORY|any COMMAND|any VALUE [COUNT]
//   kestrovan-emuctl fault vanish CATEGORY|any COMMAND|any [COUNT]
//   kestrovan-emuctl fault busy-open MS | driver-minimum VERSION | extra-handles N
//   kestrovan-emuctl fault wait-fail [N] | wait-malformed [N] | erase-stuck [0|1] | crc-mismatch [0|1] | clear
//   kestrovan-emuctl log [clear]
//
// DEVICE is a handle (0x...), a serial number or a model name.

#include "platform/SystemRoot.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    int first = 1;
    std::string socketPath = (platform::systemRoot() / "run" / "emulator-control.sock").string();
    if (argc > 2 && std::string(argv[1]) == "--socket")
    {
        socketPath = argv[2];
        first = 3;
    }
    if (first >= argc)
    {
        std::cerr << "usage: kestrovan-emuctl [--socket PATH] REQUEST [ARGUMENTS...]\n";
        return 2;
    }
    std::string request;
    for (int i = first; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument.find_first_of("\t\n") != std::string::npos)
        {
            std::cerr << "kestrovan-emuctl: arguments may not hold tabs or line feeds\n";
            return 2;
        }
        request += (i > first ? "\t" : "") + argument;
    }
    request += "\n";

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path)
    {
        std::cerr << "kestrovan-emuctl: socket path too long\n";
        return 1;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        std::cerr << "kestrovan-emuctl: cannot reach the emulator at " << socketPath << ": " << std::strerror(errno) << "\n";
        return 1;
    }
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
        pollfd pfd { fd, POLLIN, 0 };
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
    const bool ok = answer.size() >= 3 && answer.compare(answer.size() - 3, 3, "ok\n") == 0;
    return ok ? 0 : 1;
}
