/*
 * Runs an emulator inside the test process, over a system root in the test's own temporary
 * directory. SetUp() only publishes that root through KESTROVAN_SYSROOT; startEmulator() is a
 * separate call, and logLines() may be used only while an emulator is held. TearDown() undoes
 * both.
 */
#include "tests/support/EmulatorFixture.h"

#include <cstdlib>

namespace testsupport {

EmulatorFixture::EmulatorFixture(const std::string& prefix) : m_dir(prefix), m_root(m_dir.path() / "root") {}

void EmulatorFixture::SetUp()
{
    ::setenv("KESTROVAN_SYSROOT", m_root.c_str(), 1);
}

void EmulatorFixture::TearDown()
{
    // The emulator goes first, while the variable still names its root.
    m_emulator.reset();
    ::unsetenv("KESTROVAN_SYSROOT");
}

emulator::EmulatorOptions EmulatorFixture::optionsFor(const std::filesystem::path& descriptions,
                                                      const std::filesystem::path& profiles,
                                                      std::chrono::milliseconds resetDelay)
{
    emulator::EmulatorOptions options;
    options.descriptionsFolder = descriptions;
    options.profilesFolder = profiles;
    options.resetDelay = resetDelay;
    return options;
}

void EmulatorFixture::startEmulator(emulator::EmulatorOptions options)
{
    m_emulator = std::make_unique<emulator::Emulator>(std::move(options));
    m_emulator->start();
}

std::vector<std::string> EmulatorFixture::logLines(const std::string& text) const
{
    std::vector<std::string> lines;
    for (const auto& line : m_emulator->commandLog())
    {
        if (line.find(text) == std::string::npos)
            continue;
        // Cuts the sequence number: "17 set" becomes "set". A line without a space stays whole, as
        // npos + 1 is 0.
        lines.push_back(line.substr(line.find(' ') + 1));
    }
    return lines;
}

} // namespace testsupport
