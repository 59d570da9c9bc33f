// A local client that sends sets as fast as its connection takes them, for
// as long as the test lasts, against the real server and emulator: another
// client's sets are still echoed, an interface that leaves and comes back
// is still reported, and Ctrl-C still ends the server at once.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "tests/robustness/DeviceClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/RepeatingThread.h"
#include "tests/support/ServerTest.h"

namespace robustness {
namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr const char* kSetModel = kQuindelQAUsb.name;
constexpr const char* kLeavingModel = kQuindelQB.name;

class SetFlood : public EmulatorServerTest
{};

TEST_F(SetFlood, DelaysNoOtherClientNorDeviceChangeAndCtrlCStillEnds)
{
    std::string why;
    enterOwnNetworkNamespace(why);
    StartEmulator({kSetModel, kLeavingModel});
    const std::uint16_t port = startListening();

    DeviceClient other(port);
    const auto id = other.waitForArrival(kSetModel);
    const auto leavingId = other.waitForArrival(kLeavingModel);
    ASSERT_TRUE(id && leavingId) << m_server->errors();
    ASSERT_TRUE(other.subscribe(*id));

    // The flood: a local client that is subscribed to nothing (so it has
    // nothing to read) sends nickname sets back to back; its sends wait
    // whenever the server reads no more from it.
    ProtocolClient flooder(port);
    flooder.sendDetails("flood-host", kServerMachineGuid);
    std::string batch;
    for (int i = 0; i < 64; ++i)
        batch += frame(nicknameSet(*id, "Flood " + std::to_string(i % 2)));
    long long floodFrames = 0;
    RepeatingThread flood([&] {
        try
        {
            flooder.sendRaw(batch);
        }
        catch (const std::runtime_error&)
        {
            return false; // the server has gone
        }
        floodFrames += 64;
        return true;
    });

    // Each of the other client's sets is echoed while the flood goes on, and
    // the interface that leaves and comes back is reported both times.
    std::vector<long long> echoMs;
    const auto echoed = [&](int i) {
        const auto sent = Clock::now();
        const bool ok = other.setNickname(*id, "Mine " + std::to_string(i), std::chrono::seconds(10));
        echoMs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count());
        return ok;
    };
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(echoed(i)) << "set " << i << " was not echoed within 10 s of the flood";
    ASSERT_TRUE(m_emulator->control({"unplug", kLeavingModel}).ok());
    EXPECT_TRUE(other.waitForRemoval(*leavingId, std::chrono::seconds(10)));
    ASSERT_TRUE(m_emulator->control({"plug", kLeavingModel}).ok());
    EXPECT_TRUE(other.waitForArrival(kLeavingModel, *leavingId, std::chrono::seconds(10)));
    for (int i = 20; i < 40; ++i)
        ASSERT_TRUE(echoed(i)) << "set " << i << " was not echoed within 10 s of the flood";

    const long peakKiB = m_server->statusKb("VmHWM");
    const auto stopped = Clock::now();
    m_server->signal(SIGINT);
    const auto status = m_server->wait(std::chrono::seconds(10));
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count();
    EXPECT_EQ(status, 0) << "Ctrl-C was not honoured during the flood\n" << m_server->errors();
    flood.stop();

    std::sort(echoMs.begin(), echoMs.end());
    std::cout << "flood of " << floodFrames << " sets: other client's echo p50 " << echoMs[echoMs.size() / 2]
              << " us, max " << echoMs.back() << " us; server peak RSS " << peakKiB << " KiB; Ctrl-C to exit " << stopMs
              << " ms\n";
}

} // namespace
} // namespace robustness
