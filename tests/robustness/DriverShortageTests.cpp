// The platform access library in the real server without a free file
// descriptor: an interface plugged meanwhile is neither lost nor taken for
// the others leaving; the library says once why it waits, and the interface
// arrives once descriptors are free, with no device change to wake it.

#include <string>

#include "tests/robustness/DeviceClient.h"
#include "tests/robustness/QuietServerTest.h"
#include "tests/support/DescriptorLimit.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/TempDir.h"

namespace robustness {
namespace {

using namespace testsupport;

constexpr const char* kPresentModel = kQuindelQAUsb.name;
// Behind a root driver of another interface class than the present one, and
// not plugged before: its driver is new to the library.
constexpr const char* kNewModel = "Quindel QD";
constexpr const char* kShortage = "Too many open files.";

class DriverShortage : public QuietServerTest
{
protected:
    // The library's error lines go to the server's standard error.
    std::uint16_t startTracingServer()
    {
        StartOptions options;
        options.traceMask = TraceLifecycle | TraceConnections | TraceDevices;
        options.environment["KESTROVAN_PAL_TRACE"] = "0x1";
        return startListening(options);
    }
};

TEST_F(DriverShortage, AnInterfacePluggedWithoutAFreeDescriptorArrivesOnceOneIsFree)
{
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' check of a virtual call's object type probes memory
    // through a pipe: a server without a free descriptor ends at its first
    // virtual call ("object has invalid vptr"), whatever the library does.
    GTEST_SKIP() << "a sanitized server cannot run without a free descriptor";
#endif
    StartEmulator({kPresentModel});
    const std::uint16_t port = startTracingServer();
    DeviceClient client(port);
    const auto present = client.waitForArrival(kPresentModel);
    ASSERT_TRUE(present) << m_server->errors();

    DescriptorLimit limit(m_server->pid());
    limit.exhaust();
    ASSERT_TRUE(m_emulator->control({"plug", kNewModel}).ok());
    ASSERT_TRUE(m_server->waitForError(kShortage, 30s)) << m_server->errors();
    const std::string errors = m_server->errors();
    const auto at = errors.find(kShortage);
    const auto start = errors.rfind('\n', at) + 1; // npos + 1 is the text's start
    const std::string line = errors.substr(start, errors.find('\n', at) - start);
    EXPECT_NE(line.find("KestrovanPal"), std::string::npos) << line;
    EXPECT_NE(line.find("Unable to "), std::string::npos) << line;
    EXPECT_NE(line.find("Trying again"), std::string::npos) << line;

    limit.restore();
    const auto arrived = client.waitForArrival(kNewModel);
    ASSERT_TRUE(arrived) << m_server->errors();
    ASSERT_TRUE(client.subscribe(*arrived));
    EXPECT_TRUE(client.setNickname(*arrived, "Arrived")) << m_server->errors();
    // The interface already there stayed through the shortage, and the
    // retries of one shortage said why only once.
    EXPECT_FALSE(client.removed(*present));
    EXPECT_TRUE(client.served());
    EXPECT_EQ(occurrences(m_server->errors(), kShortage), 1u) << m_server->errors();
}

} // namespace
} // namespace robustness
