#pragma once

// Faults injected into the emulated driver and devices (through the control
// requests or by tests in-process), and the matching of command faults to
// the commands they hit. A new kind of fault adds its state here, a setter
// on Emulator and a control request; the room that acts on it (socket loop,
// root driver, device) reads it from the emulator's InjectedFaults.

#include "emulator/DriverInterface.h"
#include "emulator/EmulatedDevice.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace emulator {

// A fault in the answers of device and root commands.
struct CommandFault
{
    enum class Kind
    {
        Status,       // answer with this status
        AnswerLength, // answer length field cut to `value` bytes (0: empty answer)
        IoctlBytes,   // the request completes with only `value` bytes returned
        Vanish,       // the device disappears while the command runs
        Refuse,       // the command is not carried out and answers with status `value`
    };
    Kind kind = Kind::Status;
    int category = -1; // -1: any
    int command = -1;  // -1: any
    uint32_t value = 0;
    int remaining = -1; // how many commands it hits; -1: until cleared
    // When it ends by itself; the default time point: never.
    std::chrono::steady_clock::time_point until{};
};

// The command faults one command meets: at most one of each kind.
struct MatchedFaults
{
    std::optional<CommandFault> status;
    std::optional<CommandFault> answerLength;
    std::optional<CommandFault> ioctlBytes;
    std::optional<CommandFault> vanish;
    std::optional<CommandFault> refuse;
};

// Every injected fault; a default-made one is a driver without faults.
struct InjectedFaults
{
    std::vector<CommandFault> commands;
    std::chrono::steady_clock::time_point busyUntil{}; // opens answered busy until then
    uint32_t driverMinimum = kDriverInterfaceVersion;  // the interface version the driver asks for
    int failWaits = 0;                                 // wait requests that complete with an error
    int malformWaits = 0;                              // wait requests that answer 8 bytes
    uint32_t extraHandles = 0;                         // the root status claims more handles than it holds
    bool resetMidway = false;                          // a reset drops the device before it answers
    DeviceFaults device;

    // Takes the command faults that match a command (category and number;
    // `handle` 0 for a root command, which cannot vanish). The first fault of
    // each kind wins; one with a count loses a use and goes when it runs out.
    MatchedFaults takeCommandFaults(uint16_t category, uint16_t command, uint64_t handle);
};

} // namespace emulator
