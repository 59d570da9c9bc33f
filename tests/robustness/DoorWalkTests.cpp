// A seeded random walk of what peers do at the door of the real server:
// connections that stay silent, keep alive within and past what a client
// sends before its details, say who they are (from this machine, from an
// approved colleague's machine, from machines that are not approved), say
// it and end their sending side or reset, send a command first, reconnect
// in bursts from one address, crowd the waiting room, and leave, so that the
// places fill and free and addresses gather penalties. Well-behaved
// clients say who they are 0-50 ms after their connect; attackers on 1 to
// 30 addresses of their own end each connection every way (a reset, a
// close or the end of their sending side, after a command, after their
// details or after keep-alives) and connect again at once for a few steps;
// now and then the server is stopped for 0.5-2 s (a stall). After every
// step:
// - a connection that has said who it is is never closed as one that has
//   not (nor as one whose details are overdue);
// - one that has said who it is and stays gets its handshake within a
//   second of its turn (its address's turn for a handshake included), or is
//   closed for a reason the log gives that holds;
// - nobody is told every place is taken while one is free to it;
// - a keep-alive within the allowance is answered, one past it closes the
//   connection unanswered;
// - a local client whose details come late is never closed for a newcomer
//   while a remote connection waits, and no local or approved client that
//   said who it is is closed unanswered without a reason the log gives;
// - the server's descriptors stay bounded, and within a second of a stall's
//   end a local newcomer is answered (the door has caught up).
// At the end the accept thread's CPU time per connection, the attackers'
// connections counted, is bounded.
//
// The suite walks two seeds of a few dozen steps (about half a minute on two
// cores). Longer, on demand:
//   WALK_COUNT=20 WALK_STEPS=200 build/tests/robustness_tests --gtest_filter='DoorWalkTest.Fresh*'
// walks 20 fresh seeds; WALK_SEED=<seed> replays the one a failure names.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include "common/Logging.h"
#include "tests/robustness/ProcessCounts.h"
#include "tests/support/FirstFrameFlood.h"
#include "tests/support/Ports.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/RecordWalk.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ServerTest.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadCpu.h"

namespace robustness {
namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The server's keep-alive time-out in the walk: client details are due
// within it, and the walker keeps its clients alive well inside it.
constexpr int kKeepaliveSeconds = 3;
// What the door allows before client details: two keep-alives, and one
// more for each second waited.
constexpr unsigned kKeepAlivesAtOnce = 2;
constexpr std::size_t kPlaces = 10;
constexpr std::size_t kAddressBound = 3;
// A promise of "within a second", as a loaded machine keeps it.
const auto kSecond = answeredWithin(std::chrono::seconds(1));
constexpr std::size_t kSuiteSteps = 45;
// A silent connection says who it is, or keeps alive, only this soon after it
// came, well before its details are due.
constexpr auto kMaySpeakWithin = std::chrono::milliseconds(1500);
// Descriptors the server may hold: its own, ten clients with their
// threads' pipes, the waiting room and what each address may have waiting
// for its turn, and the listen queue's crowd being closed.
constexpr std::size_t kDescriptorBound = 400;
// How attackers end their connections.
constexpr FirstFrame kAttacks[] = {
    FirstFrame::Reset,        FirstFrame::DetailsReset,          FirstFrame::DetailsLeave,
    FirstFrame::DetailsClose, FirstFrame::DetailsHalfClose,      FirstFrame::SubscriptionClose,
    FirstFrame::HalfClosed,   FirstFrame::SubscriptionHalfClose, FirstFrame::KeepAlives,
    FirstFrame::Silent};

enum class Kind
{
    Local,
    Approved,
    Unapproved
};

struct Peer
{
    int number = 0;
    std::string address;
    Kind kind = Kind::Unapproved;
    std::unique_ptr<ProtocolClient> connection;
    std::string name; // "address:port"
    Clock::time_point connectedAt;
    unsigned keepAlives = 0;                 // sent before it said who it is
    std::optional<Clock::time_point> saidAt; // its whole details sent (or a first command)
    bool confirmed = false;                  // the server showed it had them
    bool command = false;                    // it spoke with a command first
    bool halfClosed = false;
    bool chatty = false;
    bool late = false;                           // well-behaved, its details sent a moment after its connect
    std::optional<Clock::time_point> answeredAt; // its handshake, or an answer to its command
    std::optional<Clock::time_point> closedAt;   // by the server
    std::optional<Clock::time_point> leftAt;     // by the walker (a close or a reset)
    Clock::time_point lastKeepAlive;
    unsigned echoes = 0;
    bool closedWithReason = false; // the log says why it was closed unanswered
    bool reported = false;         // a failure named it already

    bool open() const { return !closedAt && !leftAt; }
    // Ended by either side, at most `within` ago.
    bool endedWithin(Clock::duration within, Clock::time_point now) const
    {
        const auto ended = closedAt ? closedAt : leftAt;
        return ended && now - *ended < within;
    }
};

class DoorWalk
{
public:
    DoorWalk(std::uint64_t seed, ChildProcess& server, std::uint16_t port, const std::vector<std::string>& remote,
             const std::vector<std::string>& attackers)
        : m_random(seed)
        , m_server(server)
        , m_port(port)
        , m_attackers(attackers)
    {
        m_addresses.push_back({"127.0.0.1", Kind::Local});
        m_addresses.push_back({"127.0.0.2", Kind::Local});
        m_addresses.push_back({kOtherRemoteAddresses[0], Kind::Approved});
        m_addresses.push_back({kRemoteAddress, Kind::Unapproved});
        m_addresses.push_back({kOtherRemoteAddresses[1], Kind::Unapproved});
        m_addresses.push_back({kOtherRemoteAddresses[2], Kind::Unapproved});
        for (const std::string& address : remote)
            m_addresses.push_back({address, Kind::Unapproved});
    }

    // Runs `steps` steps; the failures found, each naming its step.
    std::vector<std::string> Run(std::size_t steps)
    {
        const double acceptBefore = AcceptSeconds();
        for (m_step = 1; m_step <= steps && m_failures.size() < 5; ++m_step)
        {
            if (m_attack && m_step >= m_attackUntil)
                StopAttack();
            Step();
            Settle();
            Check();
        }
        StopAttack();
        // What is left is given its time, and checked once more.
        const auto end = Clock::now() + 2 * kSecond;
        while (Clock::now() < end)
        {
            Pump(milliseconds(50));
            KeepAlive();
        }
        Check();
        const double acceptSeconds = AcceptSeconds() - acceptBefore;
        // A connection costs the door an accept, a look or two and a
        // close: well under a millisecond of its thread (three under a
        // sanitizer), whatever it does.
        const double bound = 0.2 + static_cast<double>(m_connections) * (kSanitizedBuild ? 0.003 : 0.001);
        m_log << "the accept thread: " << acceptSeconds * 1000 << " ms of CPU for " << m_connections
              << " connections\n";
        if (acceptSeconds > bound)
            Fail("the accept thread took " + std::to_string(acceptSeconds) + " s for " + std::to_string(m_connections) +
                 " connections");
        return m_failures;
    }

    std::string Log() const { return m_log.str(); }
    std::size_t Connections() const { return m_connections; }
    std::size_t Handshakes() const { return m_handshakes; }

private:
    struct Address
    {
        std::string text;
        Kind kind;
    };

    void Fail(const std::string& what)
    {
        m_failures.push_back("step " + std::to_string(m_step) + ": " + what);
        m_log << "  FAILED: " << what << "\n";
    }

    std::size_t Pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(m_random); }
    const Address& AnyAddress() { return m_addresses[Pick(m_addresses.size())]; }
    const Address& RemoteUnapproved()
    {
        for (;;)
        {
            const Address& a = AnyAddress();
            if (a.kind == Kind::Unapproved)
                return a;
        }
    }

    // An open peer that has not said who it is and may still say it before
    // its details are due; nothing when there is none.
    Peer* Unsaid()
    {
        std::vector<Peer*> candidates;
        for (auto& peer : m_peers)
            if (peer->open() && !peer->saidAt && !peer->chatty && Clock::now() - peer->connectedAt < kMaySpeakWithin)
                candidates.push_back(peer.get());
        return candidates.empty() ? nullptr : candidates[Pick(candidates.size())];
    }

    // A new connection from `address`; nothing when it could not be made.
    // Returns once the server has taken it in (or turned it away), so that
    // the next step finds the door as this one left it.
    Peer* Connect(const Address& address)
    {
        auto peer = std::make_unique<Peer>();
        peer->number = m_nextPeer++;
        peer->address = address.text;
        peer->kind = address.kind;
        try
        {
            peer->connection = std::make_unique<ProtocolClient>(m_port, address.text);
        }
        catch (const std::runtime_error& e)
        {
            m_log << "  connect from " << address.text << " failed: " << e.what() << "\n";
            return nullptr;
        }
        ++m_connections;
        peer->connectedAt = Clock::now();
        peer->name = address.text + ":" + std::to_string(peer->connection->localPort());
        m_peers.push_back(std::move(peer));
        Peer* made = m_peers.back().get();
        const std::string taken = "Connected to client " + made->name + "\n";
        if (!WaitFor([&] { return m_server.output().find(taken) != std::string::npos || !made->open(); }))
            Fail(made->name + " was neither taken in nor turned away");
        return made;
    }

    std::string Identity(const Peer& peer, std::string& key) const
    {
        switch (peer.kind)
        {
        case Kind::Local:
            key = kServerMachineGuid;
            return "studio-" + std::to_string(peer.number);
        case Kind::Approved:
            key = "trusted-key";
            return "trusted-pc";
        case Kind::Unapproved:
            break;
        }
        key = "visitor-key";
        return "visitor-" + std::to_string(peer.number);
    }

    // A local or approved client that says who it is 0-50 ms after its
    // connect; a local one is never closed meanwhile (a remote connection
    // waits in the room before it, whatever the attackers do).
    void ArriveLate(const Address& address)
    {
        Peer* peer = Connect(address);
        if (peer == nullptr || !peer->open())
            return;
        const milliseconds after(std::uniform_int_distribution<int>(0, 50)(m_random));
        m_log << m_step << ": " << peer->name << " says who it is " << after.count() << " ms after its connect\n";
        peer->late = true;
        while (Clock::now() < peer->connectedAt + after)
            Pump(milliseconds(1));
        if (peer->open())
            SayWhoItIs(*peer, false);
        else if (peer->kind == Kind::Local)
            Fail(peer->name + ", a local or approved client, was closed " +
                 std::to_string(std::chrono::duration_cast<milliseconds>(Clock::now() - peer->connectedAt).count()) +
                 " ms after its connect, before its details");
    }

    // It says who it is; returns once the server shows it has its details:
    // it answers, closes it, or says it waits for its turn.
    void SayWhoItIs(Peer& peer, bool thenEndSending)
    {
        std::string key;
        const std::string hostname = Identity(peer, key);
        try
        {
            peer.connection->sendDetails(hostname, key);
            if (thenEndSending)
            {
                peer.connection->endSending();
                peer.halfClosed = true;
            }
        }
        catch (const std::runtime_error&)
        {
            return; // closed meanwhile: pumped below
        }
        peer.saidAt = Clock::now();
        Confirm(peer);
    }

    void Confirm(Peer& peer)
    {
        const std::string waits = "A client from " + peer.name + " waits for its handshake";
        peer.confirmed = WaitFor(
            [&] { return peer.answeredAt || !peer.open() || m_server.output().find(waits) != std::string::npos; });
        if (!peer.confirmed)
            Fail(peer.name + " said who it is and was neither answered, closed nor set to wait");
    }

    void Step()
    {
        // What peers do, and how often.
        enum Action
        {
            Silent,
            Crowd,
            KeepAliveWithin,
            KeepAlivePast,
            Say,
            SayAnew,
            SayAndEndSending,
            SayAndReset,
            SayLate,
            Attack,
            Stall,
            CommandFirst,
            Burst,
            Leave,
            TimePasses,
        };
        static const std::vector<std::pair<Action, int>> kWeights = {
            {Silent, 12},
            {Crowd, 3},
            {KeepAliveWithin, 8},
            {KeepAlivePast, 3},
            {Say, 14},
            {SayAnew, 12},
            {SayAndEndSending, 10},
            {SayAndReset, 6},
            {SayLate, 12},
            {Attack, 6},
            {Stall, 2},
            {CommandFirst, 4},
            {Burst, 4},
            {Leave, 10},
            {TimePasses, 8},
        };
        int total = 0;
        for (const auto& [action, weight] : kWeights)
            total += weight;
        int roll = std::uniform_int_distribution<int>(0, total - 1)(m_random);
        Action action = TimePasses;
        for (const auto& [candidate, weight] : kWeights)
        {
            if (roll < weight)
            {
                action = candidate;
                break;
            }
            roll -= weight;
        }

        switch (action)
        {
        case Silent:
        {
            const Address& address = AnyAddress();
            m_log << m_step << ": a silent connection from " << address.text << "\n";
            Connect(address);
            break;
        }
        case Crowd:
        {
            m_log << m_step << ": a crowd of eight silent connections from as many remote addresses\n";
            for (int i = 0; i < 8; ++i)
                Connect(RemoteUnapproved());
            break;
        }
        case KeepAliveWithin:
        case KeepAlivePast:
        {
            Peer* peer = Unsaid();
            if (peer == nullptr)
                break;
            // Counted from a little after it came, as the server counts from its accept.
            const auto waited =
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - peer->connectedAt - milliseconds(100));
            const unsigned allowed = kKeepAlivesAtOnce + static_cast<unsigned>(std::max<long long>(0, waited.count()));
            if (action == KeepAliveWithin)
            {
                if (peer->keepAlives >= allowed)
                    break;
                m_log << m_step << ": " << peer->name << " keeps alive (" << peer->keepAlives + 1 << " of " << allowed
                      << ")\n";
                const unsigned echoes = peer->echoes;
                ++peer->keepAlives;
                peer->connection->send("<keep-alive/>");
                if (!WaitFor([&] { return peer->echoes > echoes || !peer->open(); }))
                    Fail(peer->name + "'s keep-alive within the allowance was not answered");
                else if (peer->closedAt)
                    Fail(peer->name + " was closed for a keep-alive within the allowance");
                break;
            }
            const unsigned count = allowed + 2 - std::min(peer->keepAlives, allowed);
            m_log << m_step << ": " << peer->name << " keeps alive " << count << " times at once, past the allowance\n";
            std::string bytes;
            for (unsigned i = 0; i < count; ++i)
                bytes += frame("<keep-alive/>");
            peer->chatty = true;
            peer->connection->sendRaw(bytes);
            if (!WaitFor([&] { return !peer->open(); }))
                Fail(peer->name + " kept alive past the allowance and was not closed");
            break;
        }
        case Say:
        {
            Peer* peer = Unsaid();
            if (peer == nullptr)
                break;
            m_log << m_step << ": " << peer->name << " says who it is\n";
            SayWhoItIs(*peer, false);
            break;
        }
        case SayAnew:
        case SayAndEndSending:
        case SayAndReset:
        {
            const Address& address = AnyAddress();
            Peer* peer = Connect(address);
            if (peer == nullptr || !peer->open())
                break;
            if (action == SayAndReset)
            {
                m_log << m_step << ": " << peer->name << " says who it is and resets\n";
                std::string key;
                const std::string hostname = Identity(*peer, key);
                peer->connection->sendRaw(frame(detailsOf(hostname, key)));
                peer->connection->reset();
                peer->leftAt = Clock::now();
                break;
            }
            m_log << m_step << ": " << peer->name << " comes and says who it is"
                  << (action == SayAndEndSending ? ", then ends its sending side" : "") << "\n";
            SayWhoItIs(*peer, action == SayAndEndSending);
            break;
        }
        case SayLate:
        {
            const Address& address = AnyAddress();
            if (address.kind != Kind::Unapproved)
                ArriveLate(address);
            break;
        }
        case Attack:
        {
            StopAttack();
            // Silent connections, which fill the waiting room, half the
            // time; one connection an address (where each weighs alike)
            // half the time.
            const FirstFrame kind = Pick(2) == 0 ? FirstFrame::Silent : kAttacks[Pick(std::size(kAttacks))];
            const std::size_t count = 1 + Pick(m_attackers.size());
            const std::size_t perAddress = Pick(2) == 0 ? 1 : 1 + Pick(3);
            const std::vector<std::string> addresses(m_attackers.begin(),
                                                     m_attackers.begin() + static_cast<long>(count));
            m_attackUntil = m_step + 1 + Pick(6);
            m_log << m_step << ": attackers on " << count << " addresses, " << perAddress
                  << " connections each, each connection " << nameOf(kind) << ", until step " << m_attackUntil << "\n";
            m_attack = std::make_unique<FirstFrameFlood>(m_port, addresses, kind, perAddress, 2000, "walk-attack");
            // A well-behaved newcomer comes once the attack is in full swing.
            const long inSwing = static_cast<long>(count * perAddress);
            WaitFor([&] { return m_attack->connections() >= inSwing && m_attack->rounds() >= 20; });
            ArriveLate(m_addresses[Pick(3)]);
            break;
        }
        case Stall:
        {
            const milliseconds stall(std::uniform_int_distribution<int>(500, 2000)(m_random));
            m_log << m_step << ": the server stalls for " << stall.count() << " ms\n";
            ::kill(m_server.pid(), SIGSTOP);
            const auto end = Clock::now() + stall;
            while (Clock::now() < end)
                Pump(milliseconds(20));
            ::kill(m_server.pid(), SIGCONT);
            m_stallEnd = Clock::now();
            // Within a second of the stall's end the door has taken what
            // queued meanwhile (a newcomer whose connection request meets
            // a full queue waits for its retry, a second later).
            if (!WaitFor([&] { return listenQueueLength(m_port).value_or(0) < 64; }))
                Fail("the listen queue still holds " + std::to_string(listenQueueLength(m_port).value_or(0)) +
                     " connections after a stall");
            else if (Clock::now() - m_stallEnd > kSecond)
                Fail("the door took " +
                     std::to_string(std::chrono::duration_cast<milliseconds>(Clock::now() - m_stallEnd).count()) +
                     " ms to take the listen queue after a stall");
            const auto caughtUp = Clock::now();
            // Within a second of the stall's end the door has caught up.
            Peer* probe = Connect(m_addresses[0]);
            if (probe == nullptr || !probe->open())
            {
                // Turned away at once only while every place is held by
                // clients that may not be made to go.
                const std::size_t held = MayHoldAPlace([](const Peer& p) { return p.kind != Kind::Unapproved; });
                if (held < kPlaces)
                    Fail("a local newcomer after a stall was not taken in, " + std::to_string(held) +
                         " places held by local or approved clients; the server says: " + LinesNaming(probe));
                break;
            }
            SayWhoItIs(*probe, false);
            if (!WaitFor([&] { return probe->answeredAt || !probe->open(); }) || !probe->answeredAt)
                Fail(probe->name + ", a local newcomer after a stall, was not answered");
            else if (*probe->answeredAt - caughtUp > kSecond)
                Fail(probe->name + ", a local newcomer, was answered " +
                     std::to_string(std::chrono::duration_cast<milliseconds>(*probe->answeredAt - caughtUp).count()) +
                     " ms after the door caught up from a stall");
            break;
        }
        case CommandFirst:
        {
            Peer* peer = Connect(AnyAddress());
            if (peer == nullptr || !peer->open())
                break;
            m_log << m_step << ": " << peer->name << " subscribes first\n";
            peer->command = true;
            // Without its details it is nobody approved, unless it is on
            // this machine.
            if (peer->kind == Kind::Approved)
                peer->kind = Kind::Unapproved;
            peer->connection->send("<device-subscribe devid=\"1\"/>");
            peer->saidAt = Clock::now();
            Confirm(*peer);
            break;
        }
        case Burst:
        {
            const Address& address = RemoteUnapproved();
            m_log << m_step << ": a burst of four reconnects from " << address.text << "\n";
            for (int i = 0; i < 4; ++i)
            {
                Peer* peer = Connect(address);
                if (peer == nullptr || !peer->open())
                    continue;
                SayWhoItIs(*peer, false);
                if (peer->open())
                {
                    peer->connection->reset();
                    peer->leftAt = Clock::now();
                }
            }
            break;
        }
        case Leave:
        {
            std::vector<Peer*> open;
            for (auto& peer : m_peers)
                if (peer->open())
                    open.push_back(peer.get());
            if (open.empty())
                break;
            Peer* peer = open[Pick(open.size())];
            // One that waits for its turn resets: a peer that only ends its
            // side still hears, and would be given its place and handshake.
            const bool waits = peer->confirmed && !peer->answeredAt;
            m_log << m_step << ": " << peer->name << (waits ? " resets" : " leaves") << "\n";
            if (waits)
                peer->connection->reset();
            else
                peer->connection->shutdownBoth();
            peer->leftAt = Clock::now();
            break;
        }
        case TimePasses:
        {
            const milliseconds pause(std::uniform_int_distribution<int>(200, 1500)(m_random));
            m_log << m_step << ": " << pause.count() << " ms pass\n";
            const auto end = Clock::now() + pause;
            while (Clock::now() < end)
            {
                Pump(milliseconds(20));
                KeepAlive();
            }
            break;
        }
        }
    }

    // Reads what has come on every open connection, waiting up to `wait`
    // on the first for something to come.
    void Pump(milliseconds wait = milliseconds(0))
    {
        for (auto& peer : m_peers)
        {
            if (!peer->open())
                continue;
            while (auto message = peer->connection->receive(wait))
            {
                wait = milliseconds(0);
                if (*message == "<keep-alive/>")
                    ++peer->echoes;
                else if (!peer->answeredAt && (message->starts_with("<client-details id=") || peer->command))
                {
                    peer->answeredAt = Clock::now();
                    if (peer->command && peer->kind == Kind::Unapproved)
                        m_lastHandshake[peer->address] = std::max(m_lastHandshake[peer->address], *peer->answeredAt);
                    ++m_handshakes;
                    m_log << "  " << peer->name << " answered\n";
                }
            }
            if (peer->connection->closed() && !peer->leftAt)
            {
                peer->closedAt = Clock::now();
                m_log << "  " << peer->name << " closed by the server\n";
            }
        }
    }

    // The walker's clients keep alive, as a client does, well within the
    // time-out.
    void KeepAlive()
    {
        for (auto& peer : m_peers)
        {
            if (!peer->open() || !peer->confirmed || peer->halfClosed ||
                Clock::now() - peer->lastKeepAlive < milliseconds(700))
                continue;
            peer->lastKeepAlive = Clock::now();
            try
            {
                peer->connection->send("<keep-alive/>");
            }
            catch (const std::runtime_error&)
            {
                // Closed: pumped.
            }
        }
    }

    bool WaitFor(const std::function<bool()>& condition)
    {
        const auto deadline = Clock::now() + 5 * kSecond;
        while (!condition())
        {
            if (Clock::now() >= deadline)
                return false;
            Pump(milliseconds(5));
            KeepAlive();
        }
        return true;
    }

    void Settle()
    {
        Pump();
        KeepAlive();
    }

    Peer* Named(const std::string& name)
    {
        for (auto& peer : m_peers)
            if (peer->name == name)
                return peer.get();
        return nullptr;
    }

    // Connections that may hold a place: answered, or said who they are
    // (placed, perhaps, and not answered yet), and not seen to end, or ended
    // a moment ago (the server may not have read that yet).
    std::size_t MayHoldAPlace(const std::function<bool(const Peer&)>& which) const
    {
        std::size_t count = 0;
        const auto now = Clock::now();
        for (const auto& peer : m_peers)
            if ((peer->answeredAt || peer->confirmed) && which(*peer) &&
                (peer->open() || peer->endedWithin(kSecond, now)))
                ++count;
        return count;
    }

    void Check()
    {
        // The lines first: what the server did before them is read after.
        const std::string output = m_server.output();
        const std::string errors = m_server.errors();
        Pump();
        // The server's lines since the last check.
        std::istringstream lines(output.substr(std::min(m_outputSeen, output.size())) +
                                 errors.substr(std::min(m_errorsSeen, errors.size())));
        m_outputSeen = output.size();
        m_errorsSeen = errors.size();
        for (std::string line; std::getline(lines, line);)
            CheckLine(line);

        // A client that said who it is and stays is answered within a
        // second of its turn: its address's next turn after the last one
        // given to it (a second after), or at once.
        const auto now = Clock::now();
        for (auto& peer : m_peers)
        {
            if (!peer->confirmed || peer->answeredAt || !peer->open() || peer->reported)
                continue;
            // Its address's next turn after the last handshake the log
            // showed for it (one a second), or at once.
            // A stall holds every turn up until it ends.
            Clock::time_point turn = std::max(*peer->saidAt, m_stallEnd);
            // (One that spoke with a command first takes its address's
            // turn too: its answer marks the turn it took.)
            if (peer->kind == Kind::Unapproved)
                if (const auto last = m_lastHandshake.find(peer->address); last != m_lastHandshake.end())
                    turn = std::max(turn, last->second + std::chrono::seconds(1));
            if (now > turn + kSecond + milliseconds(250))
            {
                peer->reported = true;
                Fail(peer->name + " said who it is " +
                     std::to_string(std::chrono::duration_cast<milliseconds>(now - *peer->saidAt).count()) +
                     " ms ago and has not been answered");
            }
        }
        // A local or approved client that said who it is is answered, or
        // closed for a reason the log gives (every place held by others
        // that may not be made to go).
        for (auto& peer : m_peers)
        {
            if (peer->kind != Kind::Unapproved && peer->confirmed && !peer->command && peer->closedAt &&
                now - *peer->closedAt > kSecond && !peer->answeredAt && !peer->reported && !peer->closedWithReason)
            {
                peer->reported = true;
                Fail(peer->name + ", a local or approved client, said who it is and was closed unanswered");
            }
        }
        const ProcessCounts counts = countsOf(m_server.pid());
        if (counts.descriptors > kDescriptorBound)
            Fail("the server holds " + std::to_string(counts.descriptors) + " descriptors");
        // A client that said who it is and ended its sending side is
        // answered, then closed, unless the log says why not (judged a
        // moment after the close: the server's lines reach the walker
        // through a pipe, later than the close through the socket).
        for (auto& peer : m_peers)
        {
            if (peer->halfClosed && peer->closedAt && now - *peer->closedAt > kSecond && !peer->answeredAt &&
                !peer->reported && !peer->closedWithReason)
            {
                peer->reported = true;
                Fail(peer->name + " ended its sending side after its details and was closed unanswered");
            }
        }
    }

    void CheckLine(const std::string& line)
    {
        const std::string handshake = "Handshake for a client from ";
        if (const auto at = line.find(handshake); at != std::string::npos)
            m_lastHandshake[line.substr(at + handshake.size())] = Clock::now();
        // Closed as one that has not said who it is: never one that has.
        for (const std::string prefix :
             {"Closing the connection from ", "Out of descriptors: closing the connection from ", "Client "})
        {
            const auto at = line.find(prefix);
            if (at == std::string::npos)
                continue;
            const auto start = at + prefix.size();
            const std::string name = line.substr(start, line.find_first_of(", ", start) - start);
            const bool asSilent = line.find("has not said who it is") != std::string::npos ||
                                  line.find("sent no client details") != std::string::npos;
            Peer* peer = Named(name);
            // (A client that spoke with a command first takes a place
            // without saying who it is: its details are due all the same.)
            if (asSilent && peer != nullptr && peer->confirmed && !peer->command)
                Fail("closed as one that has not said who it is, after it had: " + line);
        }
        // A local client whose details come a moment late goes last from
        // the waiting room: only when every other waiting connection is
        // local too (the walker's own silent ones).
        if (line.find(", for a newcomer") != std::string::npos)
        {
            const std::string closing = "Closing the connection from ";
            const auto at = line.find(closing);
            Peer* peer = at == std::string::npos
                             ? nullptr
                             : Named(line.substr(at + closing.size(),
                                                 line.find(',', at + closing.size()) - at - closing.size()));
            if (peer != nullptr && peer->late && peer->kind == Kind::Local)
            {
                std::size_t localWaiting = 0;
                for (const auto& other : m_peers)
                    if (other.get() != peer && other->kind == Kind::Local && !other->saidAt &&
                        (other->open() || other->endedWithin(kSecond, Clock::now())))
                        ++localWaiting;
                if (localWaiting < 15)
                    Fail("a local client whose details came late was closed for a newcomer: " + line);
            }
        }
        // A one-shot query from an address that has cost the door lately
        // is closed as a peer that reset is.
        if (line.find("left the door unfinished lately") != std::string::npos)
        {
            const std::string closing = "Closing the connection from ";
            const auto at = line.find(closing);
            if (at != std::string::npos)
                if (Peer* peer = Named(
                        line.substr(at + closing.size(), line.find(',', at + closing.size()) - at - closing.size())))
                    peer->closedWithReason = true;
        }
        // Turned away at its address's bound: the bound is full.
        const std::string refused = "Refused a connection from ";
        if (const auto at = line.find(refused);
            at != std::string::npos && line.find("already has") != std::string::npos)
        {
            const auto start = at + refused.size();
            Peer* peer = Named(line.substr(start, line.find(':', line.find(':', start) + 1) - start));
            if (peer != nullptr)
            {
                peer->closedWithReason = true;
                const std::size_t others = MayHoldAPlace([&](const Peer& p) {
                    return &p != peer && p.address == peer->address && p.kind == Kind::Unapproved;
                });
                if (others < kAddressBound)
                    Fail("refused at its address's bound while the address held " + std::to_string(others) + ": " +
                         line);
            }
        }
        // Told every place is taken: no place was free to it.
        const std::string noPlace = "No place for client ";
        if (const auto at = line.find(noPlace); at != std::string::npos)
        {
            const std::string address =
                line.substr(at + noPlace.size(), line.find(':', at + noPlace.size()) - at - noPlace.size());
            // An attacker's, which is not approved and churns.
            if (std::find(m_attackers.begin(), m_attackers.end(), address) != m_attackers.end())
                return;
            const std::size_t placed = MayHoldAPlace([](const Peer&) { return true; });
            // Attackers hold places the walker does not see.
            if (placed < kPlaces && !AttackRanWithin(kSecond))
                Fail("told every place is taken while at most " + std::to_string(placed) + " were held: " + line);
            // A local or approved client takes the place of a remote one
            // that is not approved. (The line names its address: the one
            // refused is among those of the address not answered.)
            bool mayPushOut = true;
            for (const auto& peer : m_peers)
                if (peer->address == address && !peer->answeredAt && peer->kind == Kind::Unapproved)
                    mayPushOut = false;
            for (const auto& peer : m_peers)
                if (mayPushOut && peer->kind == Kind::Unapproved && peer->answeredAt && peer->open() &&
                    !peer->halfClosed)
                    Fail("told every place is taken while " + peer->name + ", not approved, held one: " + line);
            // (The line comes before the close: the one refused may not
            // have seen it yet.)
            for (auto& peer : m_peers)
                if (peer->address == address && !peer->answeredAt)
                    peer->closedWithReason = true;
        }
        if (line.find("Every client slot is taken: closing the remote client") != std::string::npos)
        {
            const auto open = line.find(" (");
            const auto close = line.find(')', open);
            if (open != std::string::npos && close != std::string::npos)
                for (auto& peer : m_peers)
                    if (peer->address == line.substr(open + 2, close - open - 2))
                        peer->closedWithReason = true;
        }
    }

    // The server's lines so far that name the peer, to tell why it was
    // closed (a line may still be on its way).
    std::string LinesNaming(const Peer* peer) const
    {
        if (peer == nullptr)
            return "(its connection could not be made)";
        std::istringstream lines(m_server.output() + m_server.errors());
        std::string found;
        for (std::string line; std::getline(lines, line);)
            if (line.find(peer->name) != std::string::npos)
                found += "\n    " + line;
        return found;
    }

    void StopAttack()
    {
        if (!m_attack)
            return;
        m_attack->stop();
        m_connections += static_cast<std::size_t>(m_attack->connections());
        m_log << m_step << ": the attackers stop after " << m_attack->connections() << " connections\n";
        m_attack.reset();
        m_attackEnd = Clock::now();
    }

    bool AttackRanWithin(Clock::duration within) const
    {
        return m_attack || (m_attackEnd && Clock::now() - *m_attackEnd < within);
    }

    double AcceptSeconds() const
    {
        const auto threads = threadCpuSeconds(m_server.pid());
        const auto found = threads.find("sv-accept");
        return found == threads.end() ? 0.0 : found->second;
    }

    std::mt19937_64 m_random;
    ChildProcess& m_server;
    const std::uint16_t m_port;
    const std::vector<std::string> m_attackers;
    std::vector<Address> m_addresses;
    std::vector<std::unique_ptr<Peer>> m_peers;
    std::unique_ptr<FirstFrameFlood> m_attack;
    std::size_t m_attackUntil = 0;
    std::optional<Clock::time_point> m_attackEnd;
    Clock::time_point m_stallEnd{};
    std::map<std::string, Clock::time_point> m_lastHandshake; // by address, as the walker read the log
    int m_nextPeer = 0;
    std::size_t m_step = 0;
    std::size_t m_connections = 0;
    std::size_t m_handshakes = 0;
    std::size_t m_outputSeen = 0;
    std::size_t m_errorsSeen = 0;
    std::vector<std::string> m_failures;
    std::ostringstream m_log;
};

// The last `count` lines of `text`.
std::string lastLines(const std::string& text, std::size_t count)
{
    std::size_t at = text.size();
    for (std::size_t lines = 0; lines <= count; ++lines)
    {
        if (at == 0 || (at = text.rfind('\n', at - 1)) == std::string::npos)
            return text;
    }
    return text.substr(at + 1);
}

class DoorWalkTest : public ServerTest
{
protected:
    void SetUp() override
    {
        std::string why;
        std::vector<std::string> addresses;
        if (!enterNetworkWithRemotePeer(why) || !addPeerAddresses(42, addresses, why))
            GTEST_SKIP() << "no remote peers can be played here: " << why;
        m_remote.assign(addresses.begin(), addresses.begin() + 12);
        m_attackers.assign(addresses.begin() + 12, addresses.end());
        setEphemeralPortRange(10000, 65000);
    }

    // One walk against a fresh server; false when it failed.
    bool Walk(std::uint64_t seed, std::size_t steps, std::size_t& connections, std::size_t& handshakes)
    {
        writeFile(authFile(), "1\r\ntrusted-key,trusted-pc,approved\r\n");
        setSetting("KeepaliveTimeout", kKeepaliveSeconds);
        StartOptions options;
        options.traceMask = TraceConnections;
        auto server = startServer(options);
        const std::uint16_t port = tcpPort(*server);
        DoorWalk walk(seed, *server, port, m_remote, m_attackers);
        const std::vector<std::string> failures = walk.Run(steps);
        connections += walk.Connections();
        handshakes += walk.Handshakes();
        const auto status = stop(*server);
        if (failures.empty() && status == 0)
            return true;
        std::string text;
        for (const std::string& failure : failures)
            text += "  " + failure + "\n";
        ADD_FAILURE() << "seed " << seed << " (replay: WALK_SEED=" << seed << " WALK_STEPS=" << steps
                      << " build/tests/robustness_tests --gtest_filter='DoorWalkTest.Fresh*'):\n"
                      << text << "exit status " << status.value_or(-1) << "\nsteps:\n"
                      << walk.Log() << "server errors:\n"
                      << server->errors() << "the server's last lines:\n"
                      << lastLines(server->output(), 300);
        return false;
    }

    std::vector<std::string> m_remote;
    std::vector<std::string> m_attackers; // addresses of their own
};

// Two seeds of the suite's own; the second brings a local client whose
// details come late during a silent attack that fills the waiting room.
TEST_F(DoorWalkTest, EveryRuleHoldsAfterEveryStep)
{
    std::size_t connections = 0, handshakes = 0;
    for (const std::uint64_t seed : {std::uint64_t{830001}, std::uint64_t{7179807984935898929}})
        Walk(seed, kSuiteSteps, connections, handshakes);
    std::cout << "2 walks of " << kSuiteSteps << " steps: " << connections << " connections, " << handshakes
              << " answered\n";
}

// Fresh seeds from the environment (none in the suite).
TEST_F(DoorWalkTest, FreshSeedsFromTheEnvironment)
{
    const WalkEnvironment environment = WalkEnvironment::Read(kSuiteSteps);
    if (environment.seeds.empty())
        GTEST_SKIP() << "WALK_COUNT or WALK_SEED not set";
    std::size_t connections = 0, handshakes = 0, failed = 0;
    for (const std::uint64_t seed : environment.seeds)
        failed += Walk(seed, environment.steps, connections, handshakes) ? 0 : 1;
    std::cout << environment.seeds.size() << " walks of " << environment.steps << " steps: " << connections
              << " connections, " << handshakes << " answered, " << failed << " failed\n";
}

} // namespace
} // namespace robustness
