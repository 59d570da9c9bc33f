// kestrovan-emulatord: serves the emulated kernel driver and interfaces to
// the device I/O stand-in, publishing the driver's interfaces under the
// system root until SIGTERM or SIGINT.

#include "emulator/Emulator.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace {

void usage()
{
    std::cerr << "usage: kestrovan-emulatord [--devices DIR] [--profiles DIR] [--state DIR]\n"
                 "                           [--busy-ms N] [--reset-ms N] [--plug MODEL[@SERIAL][#CLASS]]...\n";
}

std::filesystem::path defaultDescriptions(const char* argv0)
{
    // Beside an installed server: <bin>/Resources/Devices; else the source tree's.
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing; argv0 then stands in for the
    // program's path.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        self = argv0;
    const auto installed = self.parent_path() / "Resources" / "Devices";
    // A failed check also yields false here, so it leads to the compiled-in folder.
    if (std::filesystem::is_directory(installed, ec))
        return installed;
    return SONAVIR_DEVICE_DESCRIPTIONS;
}

} // namespace

int main(int argc, char** argv)
{
    emulator::EmulatorOptions options;
    // The defaults are set before the arguments are read, so --devices and --profiles replace
    // them.
    options.descriptionsFolder = defaultDescriptions(argv[0]);
    options.profilesFolder = SONAVIR_EMULATOR_PROFILES;
    // Kept as text until the emulator exists; the parts are split and checked only then.
    std::vector<std::string> plugs;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // Takes the word after the option and moves the loop's own index onto it. For "--busy-ms
        // 50" at i = 1 it returns argv[2] and leaves i at 2, so the loop goes on at 3. A missing
        // word ends the process with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
            {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        try
        {
            if (arg == "--devices")
                options.descriptionsFolder = value();
            else if (arg == "--profiles")
                options.profilesFolder = value();
            else if (arg == "--state")
                options.stateFolder = value();
            else if (arg == "--busy-ms")
                options.busyAtStart = std::chrono::milliseconds(std::stoul(value()));
            else if (arg == "--reset-ms")
                options.resetDelay = std::chrono::milliseconds(std::stoul(value()));
            else if (arg == "--plug")
                plugs.push_back(value());
            else
            {
                usage();
                return 2;
            }
        }
        catch (const std::exception&)
        {
            // std::stoul gets here by throwing when the text holds no number or one out of range.
            std::cerr << "kestrovan-emulatord: bad value for " << arg << "\n";
            return 2;
        }
    }

    // Signals are taken by sigwait below, never by a handler; threads
    // started from here on inherit the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // This must come before the emulator is built, and sigwait needs the signals blocked. One that
    // arrives during startup stays pending, so the start completes and sigwait then returns at
    // once.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    emulator::Emulator emulator(options);
    try
    {
        // Each entry is copied because the class suffix is cut off it below.
        for (std::string plug : plugs)
        {
            // "#CLASS": behind a root driver of that interface class.
            std::optional<uint32_t> interfaceClass;
            // The suffix is removed before the '@' split, or it would end up in the serial.
            // "Duo@A1#1" gives class 1 and leaves "Duo@A1", which splits into model "Duo" and
            // serial "A1". Without '#' the class stays unset.
            if (const auto hash = plug.rfind('#'); hash != std::string::npos)
            {
                const std::string number = plug.substr(hash + 1);
                // Exactly one digit is accepted, so "#", "#3" and "#01" all throw and end the
                // start with status 1.
                if (number.size() != 1 || number[0] < '0' || number[0] > '2')
                    throw std::runtime_error("interface class must be 0, 1 or 2: " + plug);
                interfaceClass = uint32_t(number[0] - '0');
                plug.resize(hash);
            }
            const auto at = plug.rfind('@');
            const std::string model = at == std::string::npos ? plug : plug.substr(0, at);
            // Without '@' the whole text is the model and the serial is empty.
            const std::string serial = at == std::string::npos ? std::string() : plug.substr(at + 1);
            emulator.plug(model, serial, std::nullopt, interfaceClass);
            std::cout << "kestrovan-emulatord: plugged " << model << std::endl;
        }
        // Runs after the loop, so the devices from the command line are plugged before the
        // emulator starts.
        emulator.start();
    }
    catch (const std::exception& e)
    {
        std::cerr << "kestrovan-emulatord: " << e.what() << std::endl;
        return 1;
    }
    std::cout << "kestrovan-emulatord: serving on " << emulator.socketPath().string() << std::endl;
    // std::endl flushes, so a program reading this output through a pipe gets the line at once and
    // not when a buffer fills.
    std::cout << "kestrovan-emulatord: ready" << std::endl;

    int received = 0;
    // The main thread sleeps here until one of the two signals comes, then shuts down in ordinary
    // code, free of the limits on signal handlers.
    sigwait(&signals, &received);
    std::cout << "kestrovan-emulatord: stopping (" << strsignal(received) << ")" << std::endl;
    emulator.stop();
    std::cout << "kestrovan-emulatord: stopped" << std::endl;
    return 0;
}
