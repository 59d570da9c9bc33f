// The UDP discovery responder of the running server.

#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/ProtocolClient.h"
#include "tests/support/ServerTest.h"

namespace servertest {
using namespace testsupport;
namespace {

// Starts the real server, sends it single UDP datagrams and compares each reply as a whole with an
// announcement built here, or expects silence for 300 ms. The expected text holds this machine's
// host name and the TCP port of the same server run, so it can be built only once that server
// listens. Each test first retries until one answer has come, because silence before that could
// just mean that the responder is not bound yet. From then on a single exchange is enough, and a
// missing reply counts as a refusal.
std::string expectedAnnouncement(std::uint16_t tcpPort)
{
    char hostname[256] = {};
    ::gethostname(hostname, sizeof hostname - 1);
    return frame("<server-announcement app='BRISANE-CONTROL' version='4' hostname='" + std::string(hostname) +
                 "' port='" + std::to_string(tcpPort) + "'/>");
}

class Discovery : public ServerTest
{
protected:
    // Asks until the responder answers (it binds 2 s after the start).
    std::optional<std::string> discover(std::uint16_t port)
    {
        std::optional<std::string> answer;
        // Each try waits up to 300 ms and stores its result outside the lambda, so the reply that
        // ends the wait is the one returned. If the last try fails too, the caller gets an empty
        // optional.
        testsupport::waitUntil(
            [&] { return (answer = exchangeDatagram(port, discoveryRequest(), 300ms)).has_value(); });
        return answer;
    }
};

TEST_F(Discovery, AnswersAValidRequestWithTheTcpPort)
{
    const std::uint16_t port = startListening();
    // The retry is needed only here: once this answer has come the socket is bound, and the
    // exchanges below go out once each.
    EXPECT_EQ(discover(m_discoveryPort), expectedAnnouncement(port));
    // Every version from 1 to 4 is a valid request; extra attributes are ignored.
    for (const std::string version : {"1", "2", "3", " 4"})
    {
        SCOPED_TRACE(version);
        EXPECT_EQ(exchangeDatagram(m_discoveryPort, discoveryRequest("BRISANE-CONTROL", version)),
                  expectedAnnouncement(port));
    }
    // An extra attribute is accepted after app and version; the next test shows that swapping
    // those two is not.
    EXPECT_EQ(
        exchangeDatagram(m_discoveryPort, frame("<client-discovery app='BRISANE-CONTROL' version='4' extra='x'/>")),
        expectedAnnouncement(port));
    EXPECT_TRUE(m_server->waitForOutput("Responding (to 127.0.0.1:"));
}

TEST_F(Discovery, IgnoresEveryInvalidRequestAndGoesOnAnswering)
{
    const std::uint16_t port = startListening();
    // Without this wait the invalid requests could meet an unbound port, and their silence would
    // prove nothing.
    ASSERT_TRUE(discover(m_discoveryPort).has_value());

    const std::string valid = "<client-discovery app=\"BRISANE-CONTROL\" version=\"4\"/>";
    const std::vector<std::pair<std::string, std::string>> invalid = {
        {"version 0", discoveryRequest("BRISANE-CONTROL", "0")},
        {"version 5", discoveryRequest("BRISANE-CONTROL", "5")},
        {"no version number", discoveryRequest("BRISANE-CONTROL", "x")},
        {"other app", discoveryRequest("BRISANE-CONTROL2")},
        {"app in lower case", discoveryRequest("brisane-control")},
        {"attributes swapped", frame("<client-discovery version=\"4\" app=\"BRISANE-CONTROL\"/>")},
        {"other element", frame("<server-discovery app=\"BRISANE-CONTROL\" version=\"4\"/>")},
        {"no version", frame("<client-discovery app=\"BRISANE-CONTROL\"/>")},
        {"not XML", frame("<client-discovery app=\"BRISANE-CONTROL\" version=\"4\"")},
        {"length one short", "Length=" + std::string("00003a ") + valid},
        {"length one long", "Length=00003c " + valid},
        {"no header", valid},
        {"zero length", "Length=000000 "},
        {"header without blank", "Length=00003bX" + valid},
    };
    for (const auto& [name, datagram] : invalid)
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(exchangeDatagram(m_discoveryPort, datagram, 300ms).has_value());
    }
    // The payload that was refused without a header is answered once it is framed, so the
    // responder has also outlived all the bad datagrams.
    EXPECT_EQ(exchangeDatagram(m_discoveryPort, frame(valid)), expectedAnnouncement(port));
}

// Anyone can send an oversized or an empty datagram: it is dropped, the
// socket stays, and the very next request is answered (no pause to bind
// again, in which another program could take the ports).
TEST_F(Discovery, AnOversizedOrEmptyDatagramIsDroppedAndTheNextRequestAnswered)
{
    const std::uint16_t port = startListening();
    ASSERT_TRUE(discover(m_discoveryPort).has_value());
    for (const std::string& datagram : {std::string(600, 'x'), std::string(), std::string(4000, 'y')})
    {
        SCOPED_TRACE(datagram.size());
        EXPECT_FALSE(exchangeDatagram(m_discoveryPort, datagram, 300ms).has_value());
        // One exchange without retries: discover() would hide a pause in which the socket is
        // closed and bound again.
        EXPECT_EQ(exchangeDatagram(m_discoveryPort, discoveryRequest()), expectedAnnouncement(port));
    }
    EXPECT_EQ(stop(*m_server), 0);
    // The output is searched only after the responder's last line has arrived, so a second
    // "listening" line could not be missed by reading too early.
    ASSERT_TRUE(m_server->waitForOutput("Discovery exiting..."));
    const std::string output = m_server->output();
    const auto first = output.find("Discovery listening on port ");
    ASSERT_NE(first, std::string::npos);
    // The search starts one character past the first match; a second match would mean that the
    // socket had been bound again.
    EXPECT_EQ(output.find("Discovery listening on port ", first + 1), std::string::npos);
}

// The well-known ports are fixed, so these run in a network namespace of their own.
class WellKnownDiscoveryPorts : public Discovery
{
protected:
    // A skip raised in SetUp keeps the test body from running, so the fixed ports are never used
    // outside a private namespace.
    void SetUp() override
    {
        std::string why;
        if (!enterOwnNetworkNamespace(why))
            GTEST_SKIP() << "needs its own network namespace for the fixed discovery ports: " << why;
    }
};

TEST_F(WellKnownDiscoveryPorts, AnswersOnTheFirstFreePort)
{
    setRegistryValue(root(), kProductKey, "DiscoveryPort", "dword", "0"); // 0 keeps the default
    {
        const std::uint16_t port = startListening();
        EXPECT_EQ(discover(30096), expectedAnnouncement(port));
        // Port 33097 is silent while 30096 is free: it is a fallback, not a second port served at
        // the same time.
        EXPECT_FALSE(exchangeDatagram(33097, discoveryRequest(), 300ms).has_value());
        EXPECT_EQ(stop(*m_server), 0);
    }
    {
        // The port must be held before the server starts and stay held until it has stopped, so
        // that the responder finds 30096 taken and moves on to 33097.
        HeldPort taken(SOCK_DGRAM, 30096);
        ASSERT_TRUE(taken.bound());
        const std::uint16_t port = startListening();
        EXPECT_EQ(discover(33097), expectedAnnouncement(port));
        EXPECT_EQ(stop(*m_server), 0);
    }
}

TEST_F(WellKnownDiscoveryPorts, TheRegistryPortReplacesTheFirst)
{
    setSetting("DiscoveryPort", 40001);
    const std::uint16_t port = startListening();
    EXPECT_EQ(discover(40001), expectedAnnouncement(port));
    // Silence here shows that the setting replaces 30096 and does not add a port to it. The answer
    // on 40001 came first, so the responder is known to be up.
    EXPECT_FALSE(exchangeDatagram(30096, discoveryRequest(), 300ms).has_value());
    EXPECT_TRUE(m_server->waitForOutput("Discovery listening on port 40001"));
}

} // namespace
} // namespace servertest
