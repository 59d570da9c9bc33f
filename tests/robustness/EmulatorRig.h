#pragma once

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace robustness {

// The emulator daemon (kestrovan-emulatord) serving a system root, with the
// given models plugged in at its start, and its control tool. The daemon can
// be stopped and started again over the same root: the devices then come
// back with what their flash held, as interfaces that were switched off and
// on again.
class EmulatorRig
{
public:
    EmulatorRig(std::filesystem::path root, std::vector<std::string> models);
    ~EmulatorRig();
    EmulatorRig(const EmulatorRig&) = delete;
    EmulatorRig& operator=(const EmulatorRig&) = delete;

    // Starts the daemon; false (with its output in `why`) when it is not
    // ready in time.
    bool start(std::string& why);
    // Ends the daemon with `signalNumber` and returns its exit status.
    std::optional<int> stop(int signalNumber = SIGTERM);
    bool running() const { return m_daemon && m_daemon->running(); }
    testsupport::ChildProcess* daemon() const { return m_daemon.get(); }

    struct Answer
    {
        int status = -1;
        std::string output;
        bool ok() const { return status == 0; }
    };
    // One request of the control tool, waited for.
    Answer control(const std::vector<std::string>& args) const;
    // The same, started and left running: the test goes on while the
    // emulator carries it out.
    std::unique_ptr<testsupport::ChildProcess> startControl(const std::vector<std::string>& args) const;

    // Bytes of a device's application space, as the device holds them now;
    // empty when the emulator cannot tell.
    std::vector<std::uint8_t> appSpace(const std::string& device, std::uint32_t offset, std::uint32_t length) const;
    // The command log, one line per command since the last clear.
    std::vector<std::string> commandLog() const;
    void clearCommandLog() const;

    // What a model's flash holds as its stored settings: the application
    // space as the device last stored it (the flash command), or nothing
    // when it never stored one. The device keeps it in its "App_Settings"
    // segment as the mark "KAPS", the length and the bytes.
    std::optional<std::vector<std::uint8_t>> storedSettings(const std::string& model) const;

private:
    std::filesystem::path m_root;
    std::vector<std::string> m_models;
    std::unique_ptr<testsupport::ChildProcess> m_daemon;
};

// Text of bytes as the control tool prints them: two hex digits a byte.
std::string hexOf(const std::vector<std::uint8_t>& bytes);

} // namespace robustness
