// Local clients of one machine that connect, read their whole handshake,
// leave and connect again as fast as they can, beside fourteen interfaces,
// against the real server and emulator. A handshake goes to every
// connection of the sender's host, so a client often reads another's and
// leaves before its own is given: the server then has handshakes to give
// to peers that have gone. Throughout, the device thread keeps its poll (a
// subscribed client keeps receiving the meters' bundles), the threads the
// clients leave behind stay within what the places hold, and Ctrl-C ends
// the server within a second.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/robustness/DeviceClient.h"
#include "tests/robustness/ProcessCounts.h"
#include "tests/robustness/QuietServerTest.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/RepeatingThread.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ServerTest.h"

namespace robustness {
namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kInterfaces = 14;
constexpr int kReconnecters = 7;
constexpr std::size_t kPlaces = 10;          // clients served at once
constexpr std::size_t kThreadsPerClient = 2; // its receive and send threads
constexpr long kFullScale = 0x7FFFFF;        // of a 24-bit meter

// A local client that connects, says who it is, reads frames until it has
// had a handshake (the id, the device list and every device's values:
// its own or that of another connection of its host) and leaves, again
// and again.
class HandshakeTaker
{
public:
    HandshakeTaker(std::uint16_t port, std::size_t devices)
        : m_thread([this, port, devices] {
            while (m_running)
                Connect(port, devices);
        })
    {
    }
    ~HandshakeTaker() { stop(); }

    void stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    long long handshakes() const { return m_handshakes; }

private:
    void Connect(std::uint16_t port, std::size_t devices)
    {
        try
        {
            ProtocolClient connection(port);
            connection.sendDetails("flood-machine", kServerMachineGuid);
            bool told = false;
            bool listed = false;
            std::size_t bundles = 0;
            while (m_running)
            {
                const auto message = connection.receive(std::chrono::seconds(2));
                if (!message)
                    return; // closed, or its handshake waits: it connects again
                if (message->starts_with("<client-details"))
                {
                    told = true;
                    listed = false;
                    bundles = 0;
                }
                else if (told && message->starts_with("<device-arrival>"))
                    listed = true;
                else if (listed && message->starts_with("<set devid="))
                    ++bundles;
                if (bundles == devices)
                {
                    ++m_handshakes;
                    return; // leaves, whatever else is on its way
                }
            }
        }
        catch (const std::runtime_error&)
        {
            // Closed or refused while it sent: it connects again.
        }
    }

    std::atomic<bool> m_running{true};
    std::atomic<long long> m_handshakes{0};
    std::thread m_thread; // last: starts once the rest is made
};

using HandshakeFlood = QuietServerTest;

// Every handshake wrote all fourteen descriptions and value bundles under
// the device manager's lock, also for a peer that had gone, and the device
// thread waited behind every thread that waited for it: the poll stopped
// (0.1 to 0.2 bundles a second), over a thousand client threads piled up
// and Ctrl-C took half a minute.
TEST_F(HandshakeFlood, KeepsThePollGoingHoldsTheThreadsAndCtrlCEndsTheServerAtOnce)
{
    std::string why;
    enterOwnNetworkNamespace(why); // thousands of loopback connections
    // Five behind each root driver of two classes, four behind the third's
    // (as ScaleFlow plugs them: a root driver takes five).
    StartEmulator({});
    const std::uint16_t port = startQuietServer();
    DeviceClient watcher(port);
    const char* thunderbolt[] = {kQuindelQB.name, "Quindel QC", "Quindel QD", "Quindel QA"};
    const char* usb[] = {kQuindelQAUsb.name, kMoravelMD3.name, "Quindel QB USB", "Quindel QC USB", "Quindel+ QA"};
    for (int i = 0; i < 5; ++i)
        emuctl({"plug", thunderbolt[i % 4], "FLOOD-0-" + std::to_string(i)});
    for (int i = 0; i < 5; ++i)
        emuctl({"plug", usb[i], "FLOOD-1-" + std::to_string(i)});
    for (int i = 0; i < 4; ++i)
        emuctl({"plug", "class", "2", thunderbolt[i], "FLOOD-2-" + std::to_string(i)});
    while (watcher.arrivals().size() < kInterfaces)
        ASSERT_TRUE(watcher.next(std::chrono::seconds(30)))
            << watcher.arrivals().size() << " of " << kInterfaces << " arrived\n"
            << m_server->errors();
    // The first interface's meters move, as a signal makes them, so that
    // every poll has its levels to send.
    std::optional<std::uint32_t> watched;
    for (const auto& arrival : watcher.arrivals())
        if (arrival.description.find("serial-number=\"FLOOD-0-0\"") != std::string::npos)
            watched = arrival.id;
    ASSERT_TRUE(watched);
    long level = kFullScale;
    RepeatingThread signal([&] {
        level = level < kFullScale / 1000 ? kFullScale : level * 9 / 10;
        try
        {
            m_emulator->request({"meter", "FLOOD-0-0", "all", std::to_string(level)});
        }
        catch (const std::runtime_error&)
        {
            return false; // the emulator has gone
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the signal's pace, not a wait
        return true;
    });
    ASSERT_TRUE(watcher.subscribe(*watched));
    const std::string bundleOfIt = "<set devid=\"" + std::to_string(*watched) + "\">";
    // The poll's bundles, counted in slices of a second.
    const auto bundlesEachSecond = [&](int seconds) {
        std::vector<int> counts;
        for (int second = 0; second < seconds; ++second)
        {
            const auto end = Clock::now() + std::chrono::seconds(1);
            int count = 0;
            while (Clock::now() < end)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
                const auto message = watcher.next(std::max(left, std::chrono::milliseconds(1)));
                if (message && message->starts_with(bundleOfIt))
                    ++count;
            }
            counts.push_back(count);
        }
        return counts;
    };
    // The better of two quiet seconds: the first may begin before the
    // signal does.
    const std::vector<int> quietSeconds = bundlesEachSecond(2);
    const int quiet = *std::max_element(quietSeconds.begin(), quietSeconds.end());
    ASSERT_GT(quiet, 0) << "the meters of the subscribed interface do not move";
    const ProcessCounts baseline = settledCounts(m_server->pid());

    std::atomic<std::size_t> mostThreads{0};
    RepeatingThread threadWatch([&] {
        const std::size_t threads = countsOf(m_server->pid()).threads;
        if (threads > mostThreads)
            mostThreads = threads;
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // a sampling period, not a wait for an event
        return true;
    });
    std::vector<std::unique_ptr<HandshakeTaker>> takers;
    for (int i = 0; i < kReconnecters; ++i)
        takers.push_back(std::make_unique<HandshakeTaker>(port, kInterfaces));
    const auto floodStarted = Clock::now();
    const std::vector<int> flooded = bundlesEachSecond(kSanitizedBuild ? 3 : 4);
    long long handshakes = 0;
    for (const auto& taker : takers)
        handshakes += taker->handshakes();
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStarted).count();

    // Ctrl-C with the clients still at it.
    const auto stopped = Clock::now();
    m_server->signal(SIGINT);
    const auto status = m_server->wait(std::chrono::seconds(60));
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
    threadWatch.stop();
    signal.stop();
    for (auto& taker : takers)
        taker->stop();

    std::cout << "handshakes " << handshakes << " (" << static_cast<long long>(handshakes / floodSeconds)
              << "/s); bundles a second before " << quiet << ", during";
    for (const int count : flooded)
        std::cout << ' ' << count;
    std::cout << "; threads " << baseline.threads << " before, at most " << mostThreads << " during; Ctrl-C to exit "
              << stopMs.count() << " ms\n";

    EXPECT_EQ(status, 0) << "Ctrl-C was not honoured during the flood\n" << m_server->errors();
    // Within a second of Ctrl-C, as a stop promises (a sanitized server three times that).
    EXPECT_LE(stopMs, answeredWithin(std::chrono::milliseconds(1000)));
    EXPECT_GT(handshakes, 0);
    // The poll's 40 ms give 25 bundles a second: it goes on every second of
    // the flood, on the whole at a third of what it gave before at least (a
    // loaded machine gives fewer; a sanitized server, which does a third of
    // the work in the same time beside a flood that takes more of the
    // machine, a fifth).
    int bundles = 0;
    for (std::size_t second = 0; second < flooded.size(); ++second)
    {
        EXPECT_GE(flooded[second], 1) << "second " << second << " of the flood";
        bundles += flooded[second];
    }
    EXPECT_GE(bundles, static_cast<int>(flooded.size()) * quiet / (kSanitizedBuild ? 5 : 3));
    // The watcher holds one place; every other place may hold a client's
    // threads (one that has gone keeps its place while they finish).
    EXPECT_LE(mostThreads.load(), baseline.threads + (kPlaces - 1) * kThreadsPerClient);
}

} // namespace
} // namespace robustness
