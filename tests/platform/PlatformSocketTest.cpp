/*
 * Checks the socket layer with real sockets over the loopback address: error results, waking a
 * blocked accept, datagram sizes, port conflicts and address lookup. Tests that bind let the
 * system pick a port and learn it from localAddress, so no fixed port has to be free. The
 * listening end of the stream tests closes itself in a destructor; the other sockets are closed by
 * hand.
 */
#include "platform/Socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <thread>

using namespace platform;

namespace {

// Binding to port 0 lets the system choose; the number is read back before listening, so port can
// be used as soon as the constructor ends.
struct Listener
{
    SocketHandle socket = openSocket(SocketKind::Stream);
    std::uint16_t port = 0;

    Listener()
    {
        EXPECT_EQ(bindAny(socket, 0), 0);
        SocketAddress local;
        EXPECT_TRUE(localAddress(socket, local));
        port = local.port;
        EXPECT_TRUE(listenOn(socket, 4));
    }
    ~Listener() { closeSocket(socket); }
};

SocketHandle connectLoopback(std::uint16_t port)
{
    SocketHandle client = openSocket(SocketKind::Stream);
    EXPECT_TRUE(connectTo(client, {0x7F000001, port}));
    return client;
}

TEST(PlatformSocketTest, SendingToAPeerThatHasGoneFailsWithoutSigpipe)
{
    // SIGPIPE keeps its default action (ending the process) for this test.
    auto previous = std::signal(SIGPIPE, SIG_DFL);
    Listener listener;
    SocketHandle client = connectLoopback(listener.port);
    SocketAddress peer;
    SocketHandle accepted = acceptConnection(listener.socket, peer);
    ASSERT_NE(accepted, kInvalidSocket);
    EXPECT_TRUE(peer.isLoopback());
    closeSocket(accepted);

    const std::string data(4096, 'x');
    long result = 0;
    // A send can still succeed after the peer has closed, because the data only has to reach the
    // local buffer. Repeating it gives the peer's reset time to arrive, and the loop stops at the
    // first failure.
    for (int i = 0; i < 100 && result >= 0; ++i)
        result = sendBytes(client, data.data(), data.size());
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(lastSocketError() == EPIPE || lastSocketError() == ECONNRESET) << lastSocketError();
    closeSocket(client);
    std::signal(SIGPIPE, previous);
}

TEST(PlatformSocketTest, ShutdownWakesABlockedAccept)
{
    Listener listener;
    std::thread acceptor([&] {
        SocketAddress peer;
        EXPECT_EQ(acceptConnection(listener.socket, peer), kInvalidSocket);
    });
    // Whether the shutdown comes before or during the accept, it must fail.
    shutdownSocket(listener.socket);
    // If the shutdown left the accept blocked, this join would never return.
    acceptor.join();
}

TEST(PlatformSocketTest, AnOversizedDatagramIsAnErrorNotATruncation)
{
    SocketHandle receiver = openSocket(SocketKind::Datagram);
    ASSERT_EQ(bindAny(receiver, 0), 0);
    SocketAddress local;
    ASSERT_TRUE(localAddress(receiver, local));
    // A datagram that never comes then fails the test instead of hanging it.
    ASSERT_TRUE(setReceiveTimeout(receiver, 5000));

    SocketHandle sender = openSocket(SocketKind::Datagram);
    const std::string big(600, 'b');
    const std::string small(512, 's');
    ASSERT_EQ(sendBytesTo(sender, big.data(), big.size(), {0x7F000001, local.port}), 600);
    ASSERT_EQ(sendBytesTo(sender, small.data(), small.size(), {0x7F000001, local.port}), 512);

    char buffer[512];
    SocketAddress from;
    // 600 bytes do not fit the 512-byte buffer. The failed call still uses up that datagram, so
    // the next one returns the 512-byte message, which fills the buffer exactly.
    EXPECT_EQ(receiveDatagram(receiver, buffer, sizeof buffer, from), -1);
    EXPECT_EQ(lastSocketError(), EMSGSIZE);
    EXPECT_EQ(receiveDatagram(receiver, buffer, sizeof buffer, from), 512);
    EXPECT_TRUE(from.isLoopback());
    closeSocket(sender);
    closeSocket(receiver);
}

TEST(PlatformSocketTest, ATakenPortIsRefusedAsUnavailable)
{
    SocketHandle first = openSocket(SocketKind::Datagram);
    setExclusiveAddressUse(first);
    ASSERT_EQ(bindAny(first, 0), 0);
    SocketAddress local;
    ASSERT_TRUE(localAddress(first, local));

    SocketHandle second = openSocket(SocketKind::Datagram);
    setExclusiveAddressUse(second);
    // first is still open, so its port is taken. bindAny returns the error code itself, with 0 for
    // success.
    const int error = bindAny(second, local.port);
    EXPECT_TRUE(isPortUnavailableError(error)) << error;
    closeSocket(second);
    closeSocket(first);
}

TEST(PlatformSocketTest, ResolvingAnAddressTextGivesItOnce)
{
    int error = -1;
    auto addresses = resolveIPv4("127.0.0.1", 30096, error);
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].address, 0x7F000001u);
    EXPECT_EQ(addresses[0].port, 30096);
    EXPECT_EQ(addresses[0].addressText(), "127.0.0.1");

    EXPECT_TRUE(resolveIPv4("no-such-host.invalid", 1, error).empty());
}

} // namespace
