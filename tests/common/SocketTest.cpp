/*
 * Exercises the stream and datagram sockets over loopback: creating, binding, whole-message sends
 * and receives, and what closing does to a call that is blocked. The stream tests mostly take a
 * connected pair and drive its raw client end themselves, so they decide when the peer reads,
 * stays silent or goes. Calls that may block run in a second thread, which is joined before the
 * test looks at the result it left in a local variable. The fixture opens the error log before
 * each test, because refusals and warnings are checked there as well as in return values and
 * exceptions.
 */
#include "common/Socket.h"
#include "tests/common/CommonTestFixture.h"
#include "tests/common/SocketPair.h"

#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

namespace {

class SocketTest : public commontest::SystemRootTest
{
protected:
    void SetUp() override
    {
        // The base set-up runs before the log is opened, and the name is set before InitErrorLog
        // is given it.
        SystemRootTest::SetUp();
        ApplicationName = L"Server";
        InitErrorLog(ApplicationName);
    }
    // Reads the file anew at each call, so it shows what was logged up to that moment.
    std::string errorLog() const { return testsupport::readFile(ErrorLogPath()); }
};

TEST_F(SocketTest, CreatingTwiceIsRefused)
{
    Socket socket(Socket::Stream);
    EXPECT_FALSE(socket.IsOpen());
    EXPECT_TRUE(socket.Create());
    EXPECT_TRUE(socket.IsOpen());
    try
    {
        // A second Create is a caller's mistake and throws; it doesn't return false as a refused
        // Bind does.
        socket.Create();
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Socket already created");
    }
    EXPECT_NE(errorLog().find(" -ERROR- Exception: Socket already created"), std::string::npos);

    // Closed, it may be created again.
    socket.Close();
    EXPECT_FALSE(socket.IsOpen());
    EXPECT_TRUE(socket.Create());
}

TEST_F(SocketTest, BindingPortZeroGivesAPortAndATakenPortIsRefused)
{
    for (int type : {Socket::Stream, Socket::Datagram})
    {
        Socket first(type);
        first.Create();
        EXPECT_EQ(first.Port(), 0);
        ASSERT_TRUE(first.Bind(0));
        EXPECT_NE(first.Port(), 0);
        if (type == Socket::Stream)
        {
            // Where both sockets have SO_REUSEADDR, Linux refuses a second stream bind only if the
            // first one listens. Listening makes the port count as taken in either case.
            ASSERT_TRUE(first.Listen(1));
        }

        Socket second(type);
        second.Create();
        EXPECT_FALSE(second.Bind(first.Port())) << "type " << type;
        // A refused bind leaves the port at 0 and the socket usable: the next line binds the same
        // socket again.
        EXPECT_EQ(second.Port(), 0);
        EXPECT_TRUE(second.Bind(0));
    }
}

TEST_F(SocketTest, OtherBindErrorsThrow)
{
    Socket socket(Socket::Datagram); // never created: the handle is invalid
    try
    {
        socket.Bind(0);
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix and leaves the system's error text open. Only a taken port is answered with
        // false.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to bind a socket: ", 0), 0u) << e.what();
    }
}

TEST_F(SocketTest, AcceptedConnectionSendsAndReceivesWholeMessages)
{
    commontest::SocketPair pair;
    EXPECT_TRUE(pair.server->IsLocalPeer());
    EXPECT_EQ(pair.server->PeerAddressText(), "127.0.0.1");
    EXPECT_NE(pair.server->PeerPort(), 0);

    const std::string big(1 << 20, 'm');
    // A megabyte may not fit in the socket buffers, so SendAll can block until the client reads.
    // Sending and reading from one thread could wait forever.
    std::thread sender([&] { EXPECT_TRUE(pair.server->SendAll(big)); });
    EXPECT_EQ(pair.clientReceive(big.size()), big);
    sender.join();

    pair.clientSend("0123456789");
    char buffer[10];
    EXPECT_EQ(pair.server->ReceiveAll(buffer, sizeof buffer), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
}

TEST_F(SocketTest, AcceptedConnectionSendsSmallMessagesWithoutDelay)
{
    // With Nagle's algorithm on, a value line sent before the peer acknowledged
    // the previous one waits for the peer's delayed acknowledgement.
    commontest::SocketPair pair;
    // Starts at 0, so a non-zero value can only come from getsockopt.
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(pair.server->Handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
}

TEST_F(SocketTest, SendingToAPeerThatHasGoneFailsQuietly)
{
    auto previous = std::signal(SIGPIPE, SIG_DFL); // a SIGPIPE would end this test program
    commontest::SocketPair pair;
    pair.closeClient();
    const std::string chunk(64 * 1024, 'x');
    bool sent = true;
    // The first sends may succeed, since the kernel can take the bytes before it learns that the
    // peer is gone. The loop therefore sends until one fails, at most 50 times.
    for (int i = 0; i < 50 && sent; ++i)
        sent = pair.server->SendAll(chunk);
    EXPECT_FALSE(sent);
    std::signal(SIGPIPE, previous);
}

TEST_F(SocketTest, ClosedConnectionRefusesSendsAndReads)
{
    commontest::SocketPair pair;
    pair.server->Close();
    EXPECT_FALSE(pair.server->IsOpen());
    EXPECT_FALSE(pair.server->SendAll("data"));
    char byte;
    EXPECT_EQ(pair.server->ReceiveAll(&byte, 1), -1);
    pair.server->Close(); // a second close does nothing
    // The read returns empty only because the connection has ended; on an open one with nothing
    // sent it would block.
    EXPECT_EQ(pair.clientReceive(1), "") << "the peer sees the connection end";
}

TEST_F(SocketTest, ClosingTheListenerWakesABlockedAccept)
{
    Socket listener(Socket::Stream);
    listener.Create();
    ASSERT_TRUE(listener.Bind(0));
    ASSERT_TRUE(listener.Listen(1));
    // Starts as a non-null object, so the null checked at the end must have come from Accept.
    std::unique_ptr<TcpSocket> accepted = std::make_unique<TcpSocket>(platform::kInvalidSocket, SocketAddress{});
    std::thread acceptor([&] { accepted = listener.Accept(); });
    // May run before the other thread has reached Accept or while it blocks there; both orders
    // must end with null.
    listener.Close();
    acceptor.join();
    EXPECT_EQ(accepted, nullptr);
}

TEST_F(SocketTest, ClosingWakesAReceiveBlockedOnADatagramSocket)
{
    UdpSocket socket;
    socket.Create();
    ASSERT_TRUE(socket.Bind(0));
    // Starts at 1, so the check below passes only if ReceiveFrom returned and stored 0 or less.
    long result = 1;
    std::thread receiver([&] {
        char buffer[512];
        SocketAddress from;
        result = socket.ReceiveFrom(buffer, sizeof buffer, from);
    });
    socket.Close();
    receiver.join();
    EXPECT_LT(result, 1);
}

TEST_F(SocketTest, ClosingWakesASendBlockedOnAPeerThatReadsNothing)
{
    commontest::SocketPair pair; // the client end never reads
    bool sent = true;
    std::thread sender([&] {
        const std::string chunk(1 << 20, 'x');
        // Up to 1000 sends of a megabyte, far more than the buffers hold, so one of them blocks
        // while the client doesn't read.
        for (int i = 0; i < 1000 && sent; ++i)
            sent = pair.server->SendAll(chunk);
    });
    // Wait until the send is stuck with full buffers, then close.
    int queued = 0;
    // More than 65536 unread bytes at the client show that the sender is under way before the
    // close.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return ::ioctl(pair.client, FIONREAD, &queued) == 0 && queued > (1 << 16); }));
    pair.server->Close();
    sender.join();
    EXPECT_FALSE(sent);
}

TEST_F(SocketTest, ConcurrentSendsNeverInterleave)
{
    commontest::SocketPair pair;
    constexpr int kThreads = 4;
    constexpr int kMessages = 20;
    constexpr std::size_t kSize = 50000;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            // Each thread fills its messages with one letter of its own, 'a' for thread 0 up to
            // 'd' for thread 3, so a mixed block can be told by its content.
            const std::string message(kSize, static_cast<char>('a' + t));
            for (int i = 0; i < kMessages; ++i)
                EXPECT_TRUE(pair.server->SendAll(message));
        });
    // Reads 4 * 20 = 80 blocks while the senders still run; joining them first could block, as
    // nobody would empty the buffers.
    for (int m = 0; m < kThreads * kMessages; ++m)
    {
        const std::string message = pair.clientReceive(kSize);
        ASSERT_EQ(message.size(), kSize);
        // Finds the first byte that differs from the block's first one. Equal sizes keep the
        // blocks aligned with the messages, so such a byte means two sends were interleaved.
        EXPECT_EQ(message.find_first_not_of(message[0]), std::string::npos) << "message " << m << " is mixed";
    }
    for (auto& s : senders)
        s.join();
}

TEST_F(SocketTest, DatagramsAreSentOncePerAddressAndReceivedWithTheirSender)
{
    UdpSocket receiver;
    receiver.Create();
    ASSERT_TRUE(receiver.Bind(0));
    // With a time-out, a lost datagram fails the test and doesn't hang it.
    ASSERT_TRUE(receiver.SetReceiveTimeout(5000));
    UdpSocket sender;
    sender.Create();
    // Bound explicitly so that its port is known and can be compared with the one the receiver
    // reports.
    ASSERT_TRUE(sender.Bind(0));
    sender.EnableBroadcast();

    sender.SendTo("first", 5, "127.0.0.1", receiver.Port());
    sender.SendTo("second", 6, "localhost", receiver.Port());
    char buffer[512];
    SocketAddress from;
    ASSERT_EQ(receiver.ReceiveFrom(buffer, sizeof buffer, from), 5);
    EXPECT_EQ(std::string(buffer, 5), "first");
    EXPECT_EQ(from.port, sender.Port());
    EXPECT_EQ(from.addressText(), "127.0.0.1");
    ASSERT_EQ(receiver.ReceiveFrom(buffer, sizeof buffer, from), 6);
    EXPECT_EQ(std::string(buffer, 6), "second");

    // Nothing more arrived: each send went out exactly once.
    ASSERT_TRUE(receiver.SetReceiveTimeout(200));
    EXPECT_LT(receiver.ReceiveFrom(buffer, sizeof buffer, from), 1);
}

TEST_F(SocketTest, SendingDatagramsTracesThemUnderTheSentDataBit)
{
    // Tracing has to be on before the send, with the bit for sent data, or no line is written.
    StartTrace(ApplicationName, TraceSentData);
    UdpSocket receiver;
    receiver.Create();
    ASSERT_TRUE(receiver.Bind(0));
    UdpSocket sender;
    sender.Create();
    sender.SendTo("hello", 5, "127.0.0.1", receiver.Port());
    EXPECT_NE(testsupport::readFile(TraceLogPath())
                  .find(" UdpSocket: Sent 5 bytes to 127.0.0.1:" + std::to_string(receiver.Port())),
              std::string::npos);
}

TEST_F(SocketTest, DatagramsToAnUnknownHostAreDroppedWithAWarning)
{
    UdpSocket sender;
    sender.Create();
    // The .invalid domain is reserved and never resolves. An unknown host is only logged, so a
    // caller learns nothing of it from the call.
    EXPECT_NO_THROW(sender.SendTo("x", 1, "no-such-host.invalid", 30096));
    EXPECT_NE(errorLog().find(" -WARNING- Unable to find any matching addresses for: no-such-host.invalid:30096"),
              std::string::npos);
}

TEST_F(SocketTest, FailedDatagramSendsAreThrownTogether)
{
    UdpSocket sender; // never created: every send fails
    try
    {
        sender.SendTo("x", 1, "127.0.0.1", 30096);
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        // The exception text has one line for each failed send, each ended by a newline; one
        // address gives one line. EBADF comes from the handle that was never opened.
        EXPECT_EQ(std::string(e.what()), SocketErrorCodeText(EBADF) + "\n");
    }
}

TEST_F(SocketTest, OversizedDatagramFailsTheReceive)
{
    UdpSocket receiver;
    receiver.Create();
    ASSERT_TRUE(receiver.Bind(0));
    ASSERT_TRUE(receiver.SetReceiveTimeout(5000));
    UdpSocket sender;
    sender.Create();
    // One byte more than the 512-byte buffer below. The receive must fail and not hand over the
    // first 512 bytes as if they were the whole datagram.
    const std::string big(513, 'b');
    sender.SendTo(big.data(), big.size(), "127.0.0.1", receiver.Port());
    char buffer[512];
    SocketAddress from;
    EXPECT_LT(receiver.ReceiveFrom(buffer, sizeof buffer, from), 1);
}

} // namespace
