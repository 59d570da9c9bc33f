// Set round trip: a subscribed client sets an item of an emulated interface
// and waits for its echo, again and again; in the same run the same number of
// round trips of a bare loopback TCP ping-pong with frames of the same sizes,
// read the way the server reads them (header, then payload): the floor.
//
//   bench_server_roundtrip [--sets N] [--model NAME] [--warmup N] [--case quiet|loaded|both]
//
// A set and a ping-pong are taken in turn (benchfloor::interleave), so the
// floor meets the same machine as the sets. The loaded case sends the set to
// one of four interfaces whose meters move, with nine more clients subscribed
// to all four (the set client is subscribed to its interface, so meter
// bundles reach it too).
//
// The quiet case then measures the sets once more against the least their
// own path could cost: the ping-pong plus, for each device command a set
// makes (counted in the emulator's log), a bare Unix-socket request and
// reply to another process. Through the emulator each device command crosses
// to its daemon and back; on the target platform it is a call into the
// kernel driver. That line has no target: it says how much of a set's time
// is the server's own.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "bench/server/MeterLoad.h"
#include "platform/ThreadName.h"

namespace serverbench {
namespace {

// Reads exactly `size` bytes; false on close or error.
bool readExactly(int fd, char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A loopback TCP peer that answers every frame with `answer` (a whole frame),
// on a thread of its own, with the sockets' default options as the server
// uses them.
class PingPongPeer
{
public:
    explicit PingPongPeer(std::string answer) : m_answer(std::move(answer))
    {
        m_listener = benchfloor::listenOnLoopback(1, m_port);
        m_thread = std::thread([this] {
            platform::setCurrentThreadName("bench-pingpong");
            serve();
        });
    }
    ~PingPongPeer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_connection >= 0)
            ::shutdown(m_connection, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
        if (m_connection >= 0)
            ::close(m_connection);
    }
    std::uint16_t port() const { return m_port; }

private:
    void serve()
    {
        m_connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (m_connection < 0)
            return;
        char header[15] = {};
        std::string payload;
        while (readExactly(m_connection, header, 14))
        {
            payload.resize(std::stoul(std::string(header + 7, 6), nullptr, 16));
            if (!readExactly(m_connection, payload.data(), payload.size()))
                break;
            if (::send(m_connection, m_answer.data(), m_answer.size(), MSG_NOSIGNAL) != ssize_t(m_answer.size()))
                break;
        }
    }

    std::string m_answer;
    int m_listener = -1;
    std::atomic<int> m_connection{-1};
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

// One case: a fresh rig, then sets and floor ping-pongs taken in turn.
void measureCase(const Options& options, bool load)
{
    const long sets = std::max(1L, options.number("sets"));
    const long warmup = std::max(0L, options.number("warmup"));
    const std::string model = options.text("model");

    BenchRig rig("roundtrip");
    rig.setSetting("KeepaliveTimeout", 0); // the client sends nothing but sets
    std::vector<std::string> plugs = {model};
    if (load)
    {
        plugs = kFourInterfaces;
        if (std::find(plugs.begin(), plugs.end(), model) == plugs.end())
            plugs.back() = model;
    }
    rig.startEmulator(plugs);
    rig.startServer();
    BenchClient client(rig.port(), "bench-roundtrip");
    client.waitForDevices(plugs.size());
    std::unique_ptr<ClientFleet> others;
    std::unique_ptr<MeterDriver> meters;
    if (load)
    {
        others = std::make_unique<ClientFleet>(rig.port(), 9, plugs.size());
        meters = std::make_unique<MeterDriver>(rig);
    }
    const std::uint32_t device = client.deviceOf(model);
    const std::string item = client.itemId(device, "nickname");
    client.subscribe(device);

    // Two values in turn, so that every set changes the item and is echoed.
    const std::string devid = std::to_string(device);
    const std::string values[2] = {"RtA", "RtB"};
    std::string setFrames[2], echoes[2];
    for (int i = 0; i < 2; ++i)
    {
        setFrames[i] = "<set devid=\"" + devid + "\"><item id=\"" + item + "\" value=\"" + values[i] + "\"/></set>";
        echoes[i] = "<item id=\"" + item + "\" value=\"" + values[i] + "\"/>";
    }
    const std::string echoPrefix = "<set devid=\"" + devid + "\">";
    auto& connection = client.connection();
    long setsSent = 0;
    std::size_t slow = 0;
    const auto roundTrip = [&] {
        const int which = int(setsSent++ & 1);
        const auto start = Clock::now();
        connection.send(setFrames[which]);
        const auto echo = connection.receiveMatching(
            [&](const std::string& message) {
                return message.starts_with(echoPrefix) && message.find(echoes[which]) != std::string::npos;
            },
            10s);
        if (!echo)
            throw std::runtime_error("no echo within 10 s for set " + std::to_string(setsSent) + "\n" +
                                     rig.serverErrors());
        slow += Clock::now() - start > 100ms ? 1 : 0;
    };

    // The floor: the same frame sizes over a bare loopback connection.
    const std::string echoFrame = testsupport::frame(echoPrefix + echoes[0] + "</set>");
    PingPongPeer peer(echoFrame);
    testsupport::ProtocolClient floorClient(peer.port());
    long pings = 0;
    const auto pingPong = [&] {
        floorClient.send(setFrames[pings++ & 1]);
        if (!floorClient.receive(10s))
            throw std::runtime_error("the ping-pong peer did not answer");
    };

    // Device commands per set, from the emulator's log over a short probe,
    // taken before any other set so that no flash store an earlier set
    // schedules (2 to 3 s after it) falls into it.
    constexpr long kProbe = 100;
    double commandsPerSet = 0;
    if (!load)
    {
        const unsigned long from = lastSequence(rig);
        for (long i = 0; i < kProbe; ++i)
            roundTrip();
        std::size_t commands = 0;
        for (const auto& entry : readLog(rig))
            commands += entry.sequence > from && !entry.command.empty() ? 1 : 0;
        commandsPerSet = double(commands) / kProbe;
    }

    const auto samples = benchfloor::interleave(warmup, sets, pingPong, roundTrip);
    const double target = load ? 5 : 3;
    std::printf("set round trip, %s, item %s (\"nickname\"), frames %zu/%zu bytes, %s\n", model.c_str(), item.c_str(),
                testsupport::frame(setFrames[0]).size(), echoFrame.size(),
                load ? "LOADED: 4 interfaces with moving meters, 10 subscribed clients"
                     : "QUIET: one interface, one client");
    benchfloor::printComparison("set -> echo through the server", "loopback TCP ping-pong", samples, target);
    if (!load)
    {
        // The set's path with nothing of the server in it, taken in turn
        // with the sets as the first floor was.
        const long deviceLegs = std::lround(commandsPerSet);
        constexpr std::size_t kDevicePacket = 64; // a command and its answer, with the stand-in's header
        benchfloor::UnixEcho device(kDevicePacket, benchfloor::UnixEcho::Peer::Process);
        const auto pathFloor = [&] {
            pingPong();
            for (long leg = 0; leg < deviceLegs; ++leg)
                device.roundTrip(kDevicePacket);
        };
        std::printf("  %-46s %.2f (emulator's log, %ld sets)\n", "device commands per set", commandsPerSet, kProbe);
        std::printf("  bare path: the ping-pong, then %ld Unix-socket request/reply to another process\n", deviceLegs);
        const auto path = benchfloor::interleave(warmup, sets, pathFloor, roundTrip);
        benchfloor::printComparison("set -> echo through the server", "bare path", path);
    }
    std::printf("  %-46s %zu of %zu\n", "sets slower than 100 ms", slow, std::size_t(setsSent));
    if (meters && meters->lateSteps() != 0)
        std::printf("  %-46s %zu\n", "late meter steps of the load", meters->lateSteps());
    meters.reset(); // before the emulator goes
    others.reset();
    std::fflush(stdout);
    const auto status = rig.stop();
    if (status != 0)
        std::fprintf(stderr, "the server ended with status %d\n", status ? *status : -1);
}

int run(const Options& options)
{
    const std::string which = options.text("case");
    if (which != "quiet" && which != "loaded" && which != "both")
        throw std::runtime_error("--case takes quiet, loaded or both");
    printMachine();
    if (which != "loaded")
        measureCase(options, false);
    if (which != "quiet")
        measureCase(options, true);
    return 0;
}

} // namespace
} // namespace serverbench

int main(int argc, char** argv)
{
    const serverbench::Options options(
        argc, argv,
        "Round trip of a client set to its echo through Sonavir Server and an emulated interface,\n"
        "against a bare loopback TCP ping-pong of the same frame sizes.",
        {{"sets", {"10000", "measured round trips"}},
         {"warmup", {"200", "round trips before measuring"}},
         {"model", {"Quindel QA USB", "emulated interface whose nickname is set"}},
         {"case",
          {"both", "quiet (one interface, one client), loaded (four interfaces with moving meters, ten "
                   "clients) or both"}}});
    try
    {
        return serverbench::run(options);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "bench_server_roundtrip: %s\n", error.what());
        return 1;
    }
}
