#pragma once

// The in-process emulator: a test's own system root (KESTROVAN_SYSROOT of
// this process while the test runs) and an emulator library instance
// serving it, stopped at the end of the test. Derived fixtures say which
// models it serves through options().

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/Emulator.h"
#include "tests/support/TempDir.h"

namespace testsupport {

class EmulatorFixture : public ::testing::Test
{
protected:
    explicit EmulatorFixture(const std::string& prefix = "sonavir-emulator");

    void SetUp() override;
    void TearDown() override;

    // The emulator's options for this test: the folders of its description
    // files and profiles, and a short reset delay.
    virtual emulator::EmulatorOptions options() const = 0;
    static emulator::EmulatorOptions optionsFor(const std::filesystem::path& descriptions,
                                                const std::filesystem::path& profiles,
                                                std::chrono::milliseconds resetDelay);

    void startEmulator(emulator::EmulatorOptions options);
    void startEmulator() { startEmulator(options()); }
    void stopEmulator() { m_emulator.reset(); }

    // Command-log lines (without their sequence numbers) that contain `text`.
    std::vector<std::string> logLines(const std::string& text) const;

    TempDir m_dir;
    std::filesystem::path m_root; // the system root, inside m_dir
    std::unique_ptr<emulator::Emulator> m_emulator;
};

} // namespace testsupport
