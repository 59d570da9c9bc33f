#pragma once

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace testsupport {

// The emulator daemon (kestrovan-emulatord) serving a system root, with the
// given models ("MODEL[@SERIAL]") plugged in at its start, and its control
// tool. The daemon can be stopped and started again over the same root: the
// devices then come back with what their flash held, as interfaces that were
// switched off and on again. Destruction stops it.
class EmulatorDaemon
{
public:
    // The description files the server ships (resources/Devices).
    static std::filesystem::path shippedDevices();

    // `profiles` empty: the daemon's own default (the profiles shipped with
    // the emulator).
    EmulatorDaemon(std::filesystem::path root, std::vector<std::string> models,
                   std::filesystem::path devices = shippedDevices(), std::filesystem::path profiles = {});
    ~EmulatorDaemon();
    EmulatorDaemon(const EmulatorDaemon&) = delete;
    EmulatorDaemon& operator=(const EmulatorDaemon&) = delete;

    // Starts the daemon; false (with its output in `why`) when it is not
    // ready in time.
    bool start(std::string& why);
    // Ends the daemon with `signalNumber` and returns its exit status.
    std::optional<int> stop(int signalNumber = SIGTERM);
    bool running() const { return m_daemon && m_daemon->running(); }
    ChildProcess* daemon() const { return m_daemon.get(); }

    struct Answer
    {
        int status = -1;
        std::string output; // standard output
        std::string errors; // standard error
        bool ok() const { return status == 0; }
    };
    // One request of the control tool, waited for.
    Answer control(const std::vector<std::string>& args) const;
    // The same, started and left running: the test goes on while the
    // emulator carries it out.
    std::unique_ptr<ChildProcess> startControl(const std::vector<std::string>& args) const;
    // One request straight to the daemon's control socket, without starting
    // the tool (for measurements); its answer without the closing "ok".
    // Throws when the daemon cannot be reached or refuses it.
    std::string request(const std::vector<std::string>& args) const;

    // Bytes of a device's application space, as the device holds them now;
    // empty when the emulator cannot tell.
    std::vector<std::uint8_t> appSpace(const std::string& device, std::uint32_t offset, std::uint32_t length) const;
    // The command log, one line per command since the last clear.
    std::vector<std::string> commandLog() const;
    void clearCommandLog() const;
    // Emulator handles of the plugged devices ("0x..."), in plug order.
    std::vector<std::string> deviceHandles() const;

    // What a model's flash holds as its stored settings: the application
    // space as the device last stored it (the flash command), or nothing
    // when it never stored one. The device keeps it in its "App_Settings"
    // segment as the mark "KAPS", the length and the bytes.
    std::optional<std::vector<std::uint8_t>> storedSettings(const std::string& model) const;

private:
    std::filesystem::path m_root;
    std::vector<std::string> m_models;
    std::filesystem::path m_devices;
    std::filesystem::path m_profiles;
    std::unique_ptr<ChildProcess> m_daemon;
};

// Text of bytes as the control tool prints them: two hex digits a byte.
std::string hexOf(const std::vector<std::uint8_t>& bytes);
// The non-empty lines of a text.
std::vector<std::string> linesOf(const std::string& text);

} // namespace testsupport
