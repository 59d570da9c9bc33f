// Command round trips through the device I/O stand-in to the emulator
// daemon, each sampled in turn with the floor: a bare Unix-socket request and
// reply of the same sizes to another process (benchfloor::interleave). Prints
// p50, p99 and max of both, their ratios and the machine's load.
//
//   bench_emulator [round-trips]
//
// Starts kestrovan-emulatord (from its own folder) in a temporary system
// root with a small fixture model, and prints one line per case.

#include "bench/common/BenchFloor.h"
#include "platform/DeviceInterfaces.h"
#include "platform/DeviceIo.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Measures what a command costs through the device I/O layer compared with a plain socket exchange
// of equal size. main builds a temporary system root, spawns the daemon in it, polls until its
// device interface appears and opens that interface. A first status command yields the device
// handle that commandInput puts into later requests. Each case then runs twice over the same file
// handle, synchronous and overlapped, with standInRoundTrip and the socket floor sampled by turns.
// The daemon is stopped and reaped before the temporary folder is deleted.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace dio = platform::deviceio;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kIoctlCommand = 0x222008;
// Added to both the request and the reply size of the floor, so that the bare socket carries as
// many bytes as the packets it is compared with.
constexpr size_t kProtocolHeader = 16; // the stand-in's packet header

void writeText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the daemon is spawned to read the file.
    std::ofstream(path) << text;
}

struct Case
{
    const char* name;
    uint16_t category;
    uint16_t command;
    std::vector<uint8_t> request;
    // Bytes of answer after the 8 that lead every output buffer; 0 for a command that returns no
    // data.
    uint32_t answerSize;
};

// Builds a 16-byte little-endian head followed by the request: the device handle in bytes 0 to 7,
// category in 8 and 9, command in 10 and 11, and zeros in 12 to 15. Category 2048 (0x0800) becomes
// 00 08, and the app-space read with its 8 request bytes comes to 24 bytes.
std::vector<uint8_t> commandInput(const Case& c, uint64_t device)
{
    std::vector<uint8_t> in(16, 0);
    for (int i = 0; i < 8; ++i)
        in[size_t(i)] = uint8_t(device >> (8 * i));
    in[8] = uint8_t(c.category);
    in[9] = uint8_t(c.category >> 8);
    in[10] = uint8_t(c.command);
    in[11] = uint8_t(c.command >> 8);
    in.insert(in.end(), c.request.begin(), c.request.end());
    return in;
}

// One command through the stand-in; false when it failed.
bool standInRoundTrip(dio::DeviceHandle file, const std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                      bool overlapped)
{
    uint32_t bytes = 0;
    const auto outputSize = uint32_t(output.size());
    bool done = false;
    if (overlapped)
    {
        dio::Overlapped request;
        done = dio::deviceIoControl(file, kIoctlCommand, input.data(), uint32_t(input.size()), output.data(),
                                    outputSize, &bytes, &request);
        // A pending request is not a failure: the wait must finish before request leaves scope,
        // since the operation still refers to it. A call that completes at once skips the wait.
        if (!done && dio::lastError() == dio::kErrorIoPending)
            done = dio::getOverlappedResult(file, request, &bytes, true);
    }
    else
        done = dio::deviceIoControl(file, kIoctlCommand, input.data(), uint32_t(input.size()), output.data(),
                                    outputSize, &bytes, nullptr);
    // A finished transfer can still carry a refused command, so the first four output bytes must
    // also be zero. The output therefore needs at least 4 bytes; the smallest case, the ping, has
    // 8.
    return done && output[0] == 0 && output[1] == 0 && output[2] == 0 && output[3] == 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number reads as 0 and is raised to 1. Counts below 10 get no warm-up, as
    // count / 10 is then 0.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/bench-emulator-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path dir = pattern;
    const fs::path root = dir / "root";
    ::setenv("KESTROVAN_SYSROOT", root.c_str(), 1);
    writeText(dir / "Devices" / "Bench.xml",
              "<device><appspace appspace-size=\"4096\"/><routing num=\"64\"/></device>\n");
    writeText(dir / "profiles" / "Bench.profile", "product-id = 0x8210\ninterface-class = 1\nserial = B1\n");

    // The daemon, from the folder this program was built into.
    const fs::path daemon = fs::read_symlink("/proc/self/exe").parent_path() / "kestrovan-emulatord";
    // Named strings keep the pointers in args valid until the spawn.
    const std::string devices = (dir / "Devices").string(), profiles = (dir / "profiles").string();
    const char* args[] = {daemon.c_str(),   "--devices", devices.c_str(), "--profiles",
                          profiles.c_str(), "--plug",    "Bench",         nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0); // keep the table readable
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so anything but 0 is a failure. The daemon
    // inherits the environment, including the system root set above.
    const int spawned = ::posix_spawn(&pid, daemon.c_str(), &actions, nullptr, const_cast<char**>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
    {
        std::fprintf(stderr, "cannot start %s\n", daemon.c_str());
        return 1;
    }

    const auto guid = *dio::parseGuid("{AC4D0455-50D7-4498-B3CD-9A41D130B759}");
    std::string path;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (path.empty() && Clock::now() < deadline)
    {
        const auto set = dio::DeviceInterfaceSet::present(guid);
        if (set.size() != 0)
            path = set.paths()[0];
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // waiting for another process to start
    }
    // A timeout leaves path empty and gives the invalid handle, so both failures share the cleanup
    // below. The overlapped flag is needed for the second mode of each case.
    dio::DeviceHandle file = path.empty() ? dio::kInvalidDeviceHandle
                                          : dio::createFile(path, dio::kGenericRead | dio::kGenericWrite, 0,
                                                            dio::kOpenAlways, dio::kFileFlagOverlapped);
    if (file == dio::kInvalidDeviceHandle)
    {
        std::fprintf(stderr, "cannot open the emulated driver (%u)\n", dio::lastError());
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        fs::remove_all(dir);
        return 1;
    }

    // The device handle from the root status.
    const Case status{"status", 1024, 4, {}, 88};
    // 8 leading bytes plus the 88 of the status answer.
    std::vector<uint8_t> out(96);
    uint32_t bytes = 0;
    auto input = commandInput(status, 0);
    dio::deviceIoControl(file, kIoctlCommand, input.data(), uint32_t(input.size()), out.data(), 96, &bytes, nullptr);
    uint64_t device = 0;
    for (int i = 0; i < 8; ++i)
        device |= uint64_t(out[size_t(8 + 40 + i)]) << (8 * i);

    // The read's last four request bytes are its length, little-endian: F8 03 00 00 is 0x3F8, or
    // 1016, and must agree with answerSize.
    const Case cases[] = {
        {"ping (System 0)", 0, 0, {}, 0},
        {"app-space read 1016 bytes", 2048, 0, {0, 0, 0, 0, 0xF8, 0x03, 0, 0}, 1016},
    };
    benchfloor::printMachine();
    std::printf("%d round trips per case, %d warm-up, each sampled in turn with the floor\n", count, count / 10);
    for (const auto& c : cases)
    {
        const auto in = commandInput(c, device);
        std::vector<uint8_t> output(c.answerSize + 8);
        // Built per case because the reply size is fixed here: for the app-space read 16 + 1024 =
        // 1040 bytes, against a request of 16 + 24 = 40. The peer is a separate process, as the
        // daemon is.
        benchfloor::UnixEcho floor(kProtocolHeader + output.size(), benchfloor::UnixEcho::Peer::Process);
        const auto floorOnce = [&] { floor.roundTrip(kProtocolHeader + in.size()); };
        for (const bool overlapped : {false, true})
        {
            const auto once = [&] {
                if (!standInRoundTrip(file, in, output, overlapped))
                    throw std::runtime_error("the command failed");
            };
            const auto samples = benchfloor::interleave(count / 10, count, floorOnce, once);
            std::printf("%s, %s\n", c.name, overlapped ? "overlapped ioctl" : "synchronous ioctl");
            benchfloor::printComparison("ioctl through the stand-in to the daemon", "Unix-socket request/reply",
                                        samples);
        }
    }

    dio::closeHandle(file);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
    return 0;
}
