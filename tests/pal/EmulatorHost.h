#pragma once

// What the emulator tests share: a system root of the test's own, the
// fixture models, an in-process emulator, and a host that journals every
// callback of the library.

#include "emulator/Emulator.h"
#include "pal-impl/common/Pal.h"
#include "tests/support/EmulatorFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace paltest {

constexpr const char* kUsbModel = "PalTestUSB";     // 300 meters, 16 mixes of 30 inputs, interface class 1
constexpr const char* kTbModel = "PalTestTB";       // Thunderbolt, no mixer or router, interface class 0
constexpr const char* kOtherModel = "PalTestOther"; // product id 0x9001, interface class 2

std::filesystem::path fixtureFolder();

// The host side of the library: every callback becomes a journal line
// "<tag> <event>", where the tag is "d1", "d2"... in order of arrival.
class JournalHost : public Pal::SystemDelegate
{
public:
    JournalHost();
    ~JournalHost() override;

    void deviceAdded(std::shared_ptr<Pal::Device> device) override;
    void deviceRemoved(std::shared_ptr<Pal::Device> device) override;
    bool supportsUsb() override { return usb; }

    std::vector<std::string> journal() const;
    void clearJournal();
    bool has(const std::string& line) const;
    // Waits for the line (bounded); true when it came.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Lines of one tag, without the tag.
    std::vector<std::string> linesOf(const std::string& tag) const;

    std::shared_ptr<Pal::Device> device(const std::string& tag) const;
    std::string tagOf(const Pal::Device* device) const;
    size_t deviceCount() const;

    bool usb = true;

private:
    class Delegate;
    void note(const std::string& line);

    mutable std::mutex m_mutex;
    std::vector<std::string> m_journal;
    std::map<std::string, std::shared_ptr<Pal::Device>> m_devices;
    std::map<std::string, std::unique_ptr<Delegate>> m_delegates;
    int m_next = 0;
    friend class Delegate;
};

// The in-process emulator serving the fixture models of this folder.
class PalEmulatorTest : public testsupport::EmulatorFixture
{
protected:
    PalEmulatorTest() : EmulatorFixture("pal-emulator") {}

    emulator::EmulatorOptions options() const override;
};

} // namespace paltest
