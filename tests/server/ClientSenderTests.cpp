// A client's sends: whoever sends (the device thread, the client's own
// receive thread) writes what the socket takes at once while nothing waits
// for that client and queues the rest; the client's sender thread writes the
// queue. Messages arrive in the order each thread sent them, and a peer that
// reads nothing holds up no one.

#include <sys/socket.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/Framing.h"
#include "common/Settings.h"
#include "server/ClientImpl.h"
#include "tests/common/SocketPair.h"
#include "tests/support/TempDir.h"

namespace servertest {
namespace {

class ClientSender : public ::testing::Test
{
protected:
    // No keep-alive time-outs: a write to a peer that reads nothing stays
    // blocked for as long as the test wants.
    void SetUp() override
    {
        m_savedTimeout = KeepaliveTimeout;
        KeepaliveTimeout = 0;
    }
    void TearDown() override { KeepaliveTimeout = m_savedTimeout; }

    // The connection's buffers made small, so that a large message can
    // never be all on its way while the peer does not read.
    std::unique_ptr<ClientImpl> connect(bool smallBuffers)
    {
        if (smallBuffers)
        {
            const int size = 4096;
            EXPECT_EQ(setsockopt(m_pair.server->Handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
            EXPECT_EQ(setsockopt(m_pair.client, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
        }
        auto client = std::make_unique<ClientImpl>(7, std::move(m_pair.server));
        client->StartReceiving();
        // Who it is, so its receive thread keeps the connection open.
        m_pair.clientSend(FrameNetworkMessage("<client-details hostname=\"pc\" client-key=\"key\"/>"));
        return client;
    }

    // The payloads of `count` frames read at the peer.
    std::vector<std::string> receiveFrames(std::size_t count)
    {
        std::vector<std::string> payloads;
        while (payloads.size() < count)
        {
            const std::string header = m_pair.clientReceive(kNetworkHeaderSize);
            if (header.size() != kNetworkHeaderSize || header.rfind("Length=", 0) != 0)
                break;
            const std::size_t length = std::stoul(header.substr(7, 6), nullptr, 16);
            payloads.push_back(m_pair.clientReceive(length));
        }
        return payloads;
    }

    commontest::SocketPair m_pair;
    std::uint32_t m_savedTimeout = 0;
};

std::string Bundle(int number)
{
    return "<set devid=\"1\"><item id=\"40\" value=\"" + std::to_string(number) + "\"/></set>";
}

// The device thread's pass goes on while the client's socket is full: the
// first message goes out only in part at once, its rest is queued (the
// sender blocks in a write that cannot complete), and every further send is
// queued behind it at once. What was queued then arrives whole and in order.
TEST_F(ClientSender, APeerThatReadsNothingHoldsUpNoSender)
{
    auto client = connect(true);
    const std::string large(256 * 1024, 'x'); // far more than the buffers on the way hold
    const std::string first = FrameNetworkMessage(large);
    ASSERT_TRUE(client->Send(first));
    const std::size_t firstRest = client->QueuedBytes();
    EXPECT_GT(firstRest, 0u);
    EXPECT_LT(firstRest, first.size()); // the socket took a part at once
    std::size_t queued = firstRest;
    for (int i = 0; i < 500; ++i)
    {
        const std::string frame = FrameNetworkMessage(Bundle(i));
        ASSERT_TRUE(client->Send(frame)) << "send " << i;
        queued += frame.size();
    }
    // Nothing more went out: the first message's rest is still being
    // written, so the sends above wrote nothing and waited for no write.
    EXPECT_EQ(client->QueuedBytes(), queued);
    EXPECT_TRUE(client->IsConnected());

    // The peer reads now, with room enough to read at full speed.
    const int size = 4 * 1024 * 1024;
    EXPECT_EQ(setsockopt(m_pair.client, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    const auto payloads = receiveFrames(501);
    ASSERT_EQ(payloads.size(), 501u);
    EXPECT_EQ(payloads[0], large);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(payloads[std::size_t(i) + 1], Bundle(i)) << "message " << i;
}

// Once the sender has written what was queued, sends go out at once again
// (nothing is left queued behind them), still after what was queued before.
TEST_F(ClientSender, SendsGoOutAtOnceAgainOnceTheQueueIsWritten)
{
    auto client = connect(true);
    const std::string large(256 * 1024, 'x');
    ASSERT_TRUE(client->Send(FrameNetworkMessage(large)));
    ASSERT_TRUE(client->Send(FrameNetworkMessage(Bundle(0))));
    ASSERT_GT(client->QueuedBytes(), 0u);

    const int size = 4 * 1024 * 1024;
    EXPECT_EQ(setsockopt(m_pair.client, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    const auto first = receiveFrames(2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], large);
    EXPECT_EQ(first[1], Bundle(0));
    ASSERT_TRUE(testsupport::waitUntil([&] { return client->QueuedBytes() == 0; }));

    for (int i = 1; i <= 20; ++i)
    {
        ASSERT_TRUE(client->Send(FrameNetworkMessage(Bundle(i))));
        EXPECT_EQ(client->QueuedBytes(), 0u) << "send " << i << " was queued";
        const auto payloads = receiveFrames(1);
        ASSERT_EQ(payloads.size(), 1u);
        EXPECT_EQ(payloads[0], Bundle(i));
    }
}

// A peer that stops reading is let go once what waits for it would pass the
// bound; up to then every send is taken.
TEST_F(ClientSender, AQueuePastItsBoundEndsTheClient)
{
    auto client = connect(true);
    ASSERT_TRUE(client->Send(FrameNetworkMessage(std::string(1024 * 1024, 'x'))));
    ASSERT_TRUE(client->Send(FrameNetworkMessage(std::string(2 * 1024 * 1024, 'y'))));
    EXPECT_FALSE(client->Send(FrameNetworkMessage(std::string(ClientImpl::kSendQueueLimit, 'z'))));
}

// Two threads sending at once (meter bundles from the device thread, echoes
// and replies from a client thread): every message arrives whole, and each
// thread's messages in the order it sent them.
TEST_F(ClientSender, ConcurrentSendersKeepTheirOwnOrder)
{
    auto client = connect(false);
    constexpr int kEach = 3000;
    auto sender = [&](char tag) {
        for (int i = 0; i < kEach; ++i)
        {
            const std::string payload = "<m t=\"" + std::string(1, tag) + "\" n=\"" + std::to_string(i) + "\"/>";
            if (!client->Send(FrameNetworkMessage(payload)))
                return;
        }
    };
    std::thread device(sender, 'd');
    std::thread replies(sender, 'r');
    const auto payloads = receiveFrames(2 * kEach);
    device.join();
    replies.join();

    ASSERT_EQ(payloads.size(), std::size_t(2 * kEach));
    std::map<char, int> next{{'d', 0}, {'r', 0}};
    for (const std::string& payload : payloads)
    {
        char tag = 0;
        int number = -1;
        ASSERT_EQ(std::sscanf(payload.c_str(), "<m t=\"%c\" n=\"%d\"/>", &tag, &number), 2) << payload;
        ASSERT_EQ(number, next[tag]) << "from " << tag;
        ++next[tag];
    }
}

} // namespace
} // namespace servertest
