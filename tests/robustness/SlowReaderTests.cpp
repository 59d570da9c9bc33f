// A client that stops reading. The server's writes to it block its own
// sender thread until the send time-out (the keep-alive time-out); a
// broadcast that must reach it is only queued for it. This test measures how
// long other clients wait meanwhile, prints the figures, and checks that the
// stuck client is let go and everybody else is served all along.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/robustness/RawPeer.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/RepeatingThread.h"
#include "tests/support/ServerTest.h"

namespace robustness {
namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

long long millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Each thread of a process with the system call it waits in:
// /proc/<pid>/task/<tid>/syscall starts with the call's number for a blocked
// thread, "running" for one that is not.
struct ThreadCall
{
    std::string name;
    std::string call;
};

std::vector<ThreadCall> threadCalls(pid_t pid)
{
    std::vector<ThreadCall> threads;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    {
        ThreadCall thread;
        std::getline(std::ifstream(task.path() / "comm"), thread.name);
        std::ifstream(task.path() / "syscall") >> thread.call;
        threads.push_back(std::move(thread));
    }
    return threads;
}

// What the stuck client's send thread in the server is doing.
enum class Sender
{
    None,    // no client send thread (none yet, or the client was let go)
    Sending, // waits in a send (write, writev, sendto or sendmsg)
    Other,   // running, or waiting for something else
};

Sender senderState(pid_t pid)
{
    Sender state = Sender::None;
    for (const ThreadCall& thread : threadCalls(pid))
    {
        if (thread.name != "sv-client-send")
            continue;
        if (thread.call == "1" || thread.call == "20" || thread.call == "44" || thread.call == "46")
            return Sender::Sending;
        state = Sender::Other;
    }
    return state;
}

// What the server's threads are doing and the end of its output: said when
// a flood never got the server stuck.
std::string serverState(ChildProcess& server)
{
    std::ostringstream out;
    out << "the server's threads:";
    for (const ThreadCall& thread : threadCalls(server.pid()))
        out << "\n  " << thread.name << ": " << thread.call;
    const std::string output = server.output();
    constexpr std::size_t kTail = 4096;
    out << "\nthe end of its output:\n" << (output.size() > kTail ? output.substr(output.size() - kTail) : output);
    return out.str();
}

// A client with a small receive buffer that never reads after its first
// echo, and that keeps sending keep-alives until the server takes no more:
// then the server's echo to it is blocked in a send.
class StuckClient
{
public:
    explicit StuckClient(std::uint16_t port) : m_peer(port, {}, kSmallBuffer, kSmallBuffer)
    {
        // It says who it is, as every client must to be kept.
        m_peer.sendAll(frame(detailsOf("stuck-pc", "stuck-key")));
    }

    // Sends keep-alives until the server's send thread waits in a send (it
    // never gets room, as this client reads nothing): the number sent, or 0
    // when that does not happen within `timeout`. A connection the server
    // closes meanwhile was stuck too.
    std::size_t floodUntilStuck(pid_t server, std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        std::string batch;
        for (int i = 0; i < 2048; ++i)
            batch += frame("<keep-alive/>");
        std::size_t bytes = 0;
        std::size_t offset = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Stuck: the server's send thread waits in a send, or the server has
        // let the client go already (its send thread was there and is gone;
        // this side may not learn of the close while it reads nothing).
        bool senderSeen = false;
        for (;;)
        {
            const Sender sender = senderState(server);
            if (sender == Sender::Sending || (senderSeen && sender == Sender::None))
                break;
            senderSeen = senderSeen || sender != Sender::None;
            if (std::chrono::steady_clock::now() >= deadline)
                return 0;
            pollfd p{m_peer.fd(), POLLOUT, 0};
            if (::poll(&p, 1, 10) <= 0) // a step of the polling: the server may be stuck already
                continue;
            if ((p.revents & POLLOUT) == 0)
                return bytes / frame("<keep-alive/>").size();
            const ssize_t n =
                ::send(m_peer.fd(), batch.data() + offset, batch.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
                return bytes / frame("<keep-alive/>").size();
            if (n > 0)
            {
                bytes += static_cast<std::size_t>(n);
                offset = (offset + static_cast<std::size_t>(n)) % batch.size();
            }
        }
        return bytes / frame("<keep-alive/>").size();
    }

    std::uint16_t localPort() const { return m_peer.localPort(); }

private:
    static constexpr int kSmallBuffer = 4096; // little to fill on our side
    RawPeer m_peer;
};

class SlowReader : public ServerTest
{
protected:
    std::unique_ptr<ProtocolClient> connectServed(std::uint16_t port)
    {
        auto client = std::make_unique<ProtocolClient>(port);
        client->sendDetails("reader-pc", "reader-key");
        client->send("<keep-alive/>");
        EXPECT_EQ(client->receiveStartingWith("<keep-alive/>"), "<keep-alive/>");
        return client;
    }
};

// The echo to a client that reads nothing times out; the client is then
// let go, instead of its thread blocking for a further time-out on every
// keep-alive it still has queued (holding its socket, so that every broadcast
// would wait behind it).
TEST_F(SlowReader, IsDisconnectedWhenItsEchoTimesOut)
{
    std::string why;
    enterOwnNetworkNamespace(why);
    setSetting("KeepaliveTimeout", 1);
    const std::uint16_t port = startListening();
    StuckClient stuck(port);
    ASSERT_GT(stuck.floodUntilStuck(m_server->pid()), 0u) << serverState(*m_server);
    // Tens of thousands of keep-alives are still queued: a server that went
    // on echoing them would keep the client for hours.
    EXPECT_TRUE(m_server->waitForOutput("Disconnected from client 127.0.0.1:" + std::to_string(stuck.localPort()),
                                        std::chrono::seconds(30)));
    auto next = connectServed(port);
    EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
}

TEST_F(SlowReader, StallsOthersOnlyUntilItsSendTimesOut)
{
    constexpr int kSendTimeoutSeconds = 2; // the keep-alive time-out is the send time-out
    std::string why;
    enterOwnNetworkNamespace(why);
    setSetting("KeepaliveTimeout", kSendTimeoutSeconds);
    const std::uint16_t port = startListening();

    StuckClient stuck(port);
    const std::size_t flooded = stuck.floodUntilStuck(m_server->pid());
    ASSERT_GT(flooded, 0u) << serverState(*m_server);
    // The others come once the server is stuck on its writes, so that they
    // never wait long enough for their own keep-alive time-out.
    auto bystander = connectServed(port);
    auto broadcaster = connectServed(port);
    // It waits for its broadcast as long as the stuck client holds it up,
    // about the keep-alive time-out: it keeps alive meanwhile.
    broadcaster->keepAlive(std::chrono::milliseconds(500));

    // The bystander pings all along and records its slowest echo.
    std::atomic<long long> slowestEcho{0};
    std::atomic<int> missedEchoes{0};
    RepeatingThread pinger([&] {
        const auto sent = Clock::now();
        bystander->send("<keep-alive/>");
        if (bystander->receiveStartingWith("<keep-alive/>", std::chrono::seconds(30)) != "<keep-alive/>")
            ++missedEchoes;
        slowestEcho = std::max(slowestEcho.load(), millisecondsSince(sent));
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // pacing of the pings, not a wait for the server
        return true;
    });

    // A broadcast (the approval message after a subscribe) goes to every
    // client, the stuck one too.
    const auto subscribed = Clock::now();
    broadcaster->send("<device-subscribe devid=\"1\"/>");
    const auto approval = broadcaster->receiveStartingWith("<approval ", std::chrono::seconds(60));
    const long long broadcastStall = millisecondsSince(subscribed);
    const auto echoSent = Clock::now();
    broadcaster->send("<keep-alive/>");
    EXPECT_EQ(broadcaster->receiveStartingWith("<keep-alive/>"), "<keep-alive/>");
    const long long echoAfterBroadcast = millisecondsSince(echoSent);

    // A newcomer is taken on once the client list is free again.
    const auto connected = Clock::now();
    auto newcomer = connectServed(port);
    const long long newcomerWait = millisecondsSince(connected);

    pinger.stop();

    std::cout << "stuck client (" << flooded << " keep-alives unread), send time-out " << kSendTimeoutSeconds
              << " s: broadcast delivered after " << broadcastStall << " ms; bystander's slowest echo " << slowestEcho
              << " ms; newcomer served after " << newcomerWait << " ms\n";
    RecordProperty("broadcast_stall_ms", std::to_string(broadcastStall));
    RecordProperty("bystander_slowest_echo_ms", std::to_string(slowestEcho.load()));

    EXPECT_TRUE(approval) << m_server->errors();
    EXPECT_EQ(missedEchoes, 0);
    EXPECT_LT(echoAfterBroadcast, 10000);
    // The stuck client was let go (its send timed out, or its silence did
    // when the socket buffers took every echo), and the server goes on.
    const std::string stuckAddress = "127.0.0.1:" + std::to_string(stuck.localPort());
    EXPECT_TRUE(m_server->waitForOutput("Disconnected from client " + stuckAddress, std::chrono::seconds(30)));
    EXPECT_TRUE(m_server->running());
    auto after = connectServed(port);
    EXPECT_EQ(stop(*m_server), 0) << m_server->errors();
}

} // namespace
} // namespace robustness
