#pragma once

// A server test with the emulator daemon beside the server, in the test's
// own system root, and the emulator's control tool.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <csignal>

#include <gtest/gtest.h>

#include "tests/server/ServerProcess.h"

namespace servertest {

class EmulatorServerTest : public ServerTest
{
protected:
    static std::filesystem::path shippedDevices() { return testsupport::sourceDir() / "resources" / "Devices"; }

    // Starts kestrovan-emulatord with the description files of `devices` and
    // `models` plugged in; returns once it is ready.
    void StartEmulator(const std::filesystem::path& devices, const std::vector<std::string>& models)
    {
        testsupport::ChildProcess::Options options;
        options.environment["KESTROVAN_SYSROOT"] = root().string();
        options.args = {"--devices", devices.string()};
        for (const auto& model : models)
            options.args.insert(options.args.end(), {"--plug", model});
        m_emulator = std::make_unique<testsupport::ChildProcess>(testsupport::binDir() / "kestrovan-emulatord", options);
        ASSERT_TRUE(m_emulator->waitForOutput("kestrovan-emulatord: ready")) << m_emulator->errors();
    }

    void TearDown() override
    {
        if (m_server)
            stop(*m_server);
        if (m_emulator)
        {
            m_emulator->signal(SIGTERM);
            m_emulator->wait();
        }
    }

    // One request to the emulator's control tool; its output.
    std::string emuctl(const std::vector<std::string>& args)
    {
        testsupport::ChildProcess::Options options;
        options.environment["KESTROVAN_SYSROOT"] = root().string();
        options.args = args;
        testsupport::ChildProcess tool(testsupport::binDir() / "kestrovan-emuctl", options);
        const auto status = tool.wait();
        EXPECT_EQ(status, 0) << tool.output() << tool.errors();
        return tool.output();
    }

    // A value line as the server writes it.
    static std::string item(const std::string& id, const std::string& value)
    {
        return "<item id=\"" + id + "\" value=\"" + value + "\"/>";
    }

    std::unique_ptr<testsupport::ChildProcess> m_emulator;
};

} // namespace servertest
