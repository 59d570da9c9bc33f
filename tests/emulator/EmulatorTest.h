#pragma once

// The in-process emulator serving two small fixture models, and helpers
// that talk to it the way the platform access library does: through the
// device I/O stand-in only.

#include "emulator/Emulator.h"
#include "platform/DeviceInterfaces.h"
#include "platform/DeviceIo.h"
#include "tests/support/EmulatorFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emutest {

namespace dio = platform::deviceio;

// USB model behind interface class 1, Thunderbolt model behind class 0.
constexpr const char* kUsbModel = "Test USB";
constexpr const char* kThunderboltModel = "Test TB";

// The description both fixture models share (sizes the tests rely on).
constexpr uint32_t kAppSpaceSize = 8192;
constexpr uint32_t kFlashCommand = 7;
constexpr uint32_t kMonitorGroup = 0x400000;

struct CommandAnswer
{
    uint32_t status = 0xFFFFFFFF;
    std::vector<uint8_t> answer;
};

// Little-endian payload building.
struct Payload
{
    std::vector<uint8_t> bytes;
    Payload& u8(uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    Payload& u16(uint16_t v)
    {
        u8(uint8_t(v));
        return u8(uint8_t(v >> 8));
    }
    Payload& u32(uint32_t v)
    {
        u16(uint16_t(v));
        return u16(uint16_t(v >> 16));
    }
    Payload& data(const std::vector<uint8_t>& d)
    {
        bytes.insert(bytes.end(), d.begin(), d.end());
        return *this;
    }
};

uint32_t le32(const std::vector<uint8_t>& bytes, size_t at);
uint64_t le64(const std::vector<uint8_t>& bytes, size_t at);

struct DriverEvent
{
    uint32_t type = 0;
    uint32_t value = 0;
    uint64_t handle = 0;
};

class EmulatorTest : public testsupport::EmulatorFixture
{
protected:
    EmulatorTest() : EmulatorFixture("sonavir-emulator") {}

    void SetUp() override;
    void TearDown() override;

    // The fixture models, written into the test's folder.
    emulator::EmulatorOptions options() const override;

    // Enumerates the class like the library and opens its "\pal" interface.
    std::string palPath(int interfaceClass) const;
    dio::DeviceHandle openRoot(int interfaceClass, bool attach = true);

    CommandAnswer command(dio::DeviceHandle file, uint64_t device, uint16_t category, uint16_t number,
                          const std::vector<uint8_t>& request = {}, uint32_t answerSize = 0);
    // Sends one request and waits for it, pending or not; false with the
    // error in dio::lastError() when it fails.
    static bool waitedIoctl(dio::DeviceHandle file, uint32_t code, const std::vector<uint8_t>& in,
                            std::vector<uint8_t>& out, uint32_t* bytes);
    // Fails the test unless the command succeeds with status 0.
    std::vector<uint8_t> ok(dio::DeviceHandle file, uint64_t device, uint16_t category, uint16_t number,
                            const std::vector<uint8_t>& request = {}, uint32_t answerSize = 0);
    std::vector<uint8_t> rootStatus(dio::DeviceHandle file);

    // The next driver event on the file (overlapped wait, bounded).
    std::optional<DriverEvent> nextEvent(dio::DeviceHandle file,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Skips events until one of `type` (and `handle`, when not 0) arrives.
    std::optional<DriverEvent> eventOfType(dio::DeviceHandle file, uint32_t type, uint64_t handle = 0);
    // Drops every event queued on an attached file: `raiseMarker` raises a
    // notification with kDrainMarker, and the events are read up to it, so
    // the test never waits for silence.
    static constexpr uint32_t kDrainMarker = 0x80000000u;
    void drainEvents(dio::DeviceHandle file, const std::function<void()>& raiseMarker);
    // The same with the marker raised by the in-process emulator's `device`.
    void drainEvents(dio::DeviceHandle file, const std::string& device = kUsbModel);

    std::vector<dio::DeviceHandle> m_files;
};

// Writes the fixture description and profiles into `folder`.
void writeFixtureModels(const std::filesystem::path& descriptions, const std::filesystem::path& profiles);

} // namespace emutest
