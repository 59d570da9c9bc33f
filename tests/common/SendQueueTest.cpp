// The send queue over a loopback connection: sends that never wait, its
// bound (which limits what piles up, never one message), the no-progress
// time-out, the drop of what waits when the connection ends, the wake-up of
// a sender blocked on a peer that reads nothing, and a peer that goes.

#include "common/SendQueue.h"

#include "tests/common/SocketPair.h"
#include "tests/support/TempDir.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace commontest {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBound = 1024 * 1024;

class SendQueueTest : public ::testing::Test
{
protected:
    // The sending buffer made small, so that a message of a megabyte can
    // never be all on its way while the peer does not read (the peer's
    // buffer keeps its size, so that it reads at full speed when it reads).
    void SetUp() override
    {
        const int size = 4096;
        ASSERT_EQ(::setsockopt(m_pair.server->Handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    }

    void start(SendQueue::TraceHandler trace = {})
    {
        m_queue = std::make_unique<SendQueue>(
            *m_pair.server, kBound,
            [this](int error) {
                std::lock_guard lock(m_mutex);
                m_failures.push_back(error);
                m_failed.notify_all();
            },
            std::move(trace));
        m_queue->Start("test-send");
    }

    // The first failure the sender reported, waiting up to `timeout` for it.
    std::optional<int> failure(std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(m_mutex);
        if (!m_failed.wait_for(lock, timeout, [this] { return !m_failures.empty(); }))
            return std::nullopt;
        return m_failures.front();
    }

    std::size_t failureCount()
    {
        std::lock_guard lock(m_mutex);
        return m_failures.size();
    }

    // Everything the peer gets until the connection ends.
    std::string peerReadsToTheEnd() { return m_pair.clientReceive(64 * 1024 * 1024); }

    SocketPair m_pair;
    std::mutex m_mutex;
    std::condition_variable m_failed;
    std::vector<int> m_failures;
    std::unique_ptr<SendQueue> m_queue; // after the pair: goes before its socket
};

// Sends never wait: the first message goes out in part at once and the rest
// is queued; whatever comes next queues behind it, so nothing is written
// while the peer reads nothing. Once it reads, everything arrives in order,
// and the queue is empty again.
TEST_F(SendQueueTest, SendsNeverWaitAndArriveInOrder)
{
    start();
    const std::string first(kBound, 'a');
    ASSERT_EQ(m_queue->Push(first).outcome, SendQueue::Outcome::Taken);
    const std::size_t rest = m_queue->QueuedBytes();
    EXPECT_GT(rest, 0u);
    EXPECT_LT(rest, first.size());
    std::string expected = first;
    for (int i = 0; i < 100; ++i)
    {
        const std::string message = "<m n=\"" + std::to_string(i) + "\"/>";
        ASSERT_EQ(m_queue->Push(message).outcome, SendQueue::Outcome::Taken);
        expected += message;
    }
    EXPECT_EQ(m_queue->QueuedBytes(), rest + expected.size() - first.size());

    EXPECT_EQ(m_pair.clientReceive(expected.size()), expected);
    EXPECT_TRUE(testsupport::waitUntil([&] { return m_queue->QueuedBytes() == 0; }));
    EXPECT_TRUE(m_queue->IsOpen());
    EXPECT_EQ(failureCount(), 0u);
}

// The bound limits what piles up behind a message, never one message: a
// message larger than the bound is taken when nothing waits, and arrives
// whole; one that would take what waits past the bound is refused, which
// closes the queue and drops what waits.
TEST_F(SendQueueTest, TheBoundLimitsWhatWaitsNeverOneMessage)
{
    start();
    const std::string giant(3 * kBound, 'g');
    ASSERT_EQ(m_queue->Push(giant).outcome, SendQueue::Outcome::Taken);
    EXPECT_GT(m_queue->QueuedBytes(), kBound);

    const SendQueue::PushResult refused = m_queue->Push("<m/>");
    EXPECT_EQ(refused.outcome, SendQueue::Outcome::Full);
    EXPECT_GT(refused.waiting, kBound);
    EXPECT_FALSE(m_queue->IsOpen());
    EXPECT_EQ(m_queue->QueuedBytes(), 0u);
    EXPECT_EQ(m_queue->Push("<m/>").outcome, SendQueue::Outcome::Closed);
    m_queue->Close();
    // The peer gets what was on its way, never all of the giant.
    EXPECT_LT(peerReadsToTheEnd().size(), giant.size());
    EXPECT_EQ(failureCount(), 0u) << "a refusal is Push's to report, not the sender's";

    // Up to the bound everything is taken while something waits.
    SocketPair other;
    const int size = 4096;
    ASSERT_EQ(::setsockopt(other.server->Handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    SendQueue queue(*other.server, kBound, {});
    queue.Start("test-send");
    ASSERT_EQ(queue.Push(std::string(kBound / 2, 'x')).outcome, SendQueue::Outcome::Taken);
    while (queue.QueuedBytes() + 4096 <= kBound)
        ASSERT_EQ(queue.Push(std::string(4096, 'y')).outcome, SendQueue::Outcome::Taken);
    EXPECT_EQ(queue.Push(std::string(4096, 'z')).outcome, SendQueue::Outcome::Full);
}

// A peer that takes nothing for the socket's send time-out ends the
// connection: the sender reports it once, as no progress, and the queue is
// closed. Up to then the peer was within its rights: nothing failed.
TEST_F(SendQueueTest, APeerThatTakesNothingForTheSendTimeOutIsReported)
{
    ASSERT_TRUE(m_pair.server->SetSendTimeout(300));
    start();
    ASSERT_EQ(m_queue->Push(std::string(kBound, 'x')).outcome, SendQueue::Outcome::Taken);
    const auto error = failure();
    ASSERT_TRUE(error) << "no failure reported";
    EXPECT_TRUE(SendQueue::IsNoProgress(*error)) << *error;
    EXPECT_FALSE(m_queue->IsOpen());
    EXPECT_EQ(m_queue->Push("<m/>").outcome, SendQueue::Outcome::Closed);
    EXPECT_EQ(failureCount(), 1u);
}

// However the connection ends, nothing is drained: a close drops what waits
// at once, wakes a sender blocked on a peer that reads nothing (and one that
// waits for work), and the peer gets no more than the socket had taken. The
// close is not a failure of the sender's.
TEST_F(SendQueueTest, ACloseDropsWhatWaitsAndWakesTheSender)
{
    struct Case
    {
        const char* name;
        std::size_t queued; // 0: the sender waits for work
    };
    for (const Case& c : {Case{"sender blocked in a write", 512 * 1024}, Case{"sender idle", 0}})
    {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        const int size = 4096;
        ASSERT_EQ(::setsockopt(pair.server->Handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        ASSERT_EQ(::setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
        bool failed = false;
        auto queue = std::make_unique<SendQueue>(*pair.server, kBound, [&](int) { failed = true; });
        queue->Start("test-send");
        if (c.queued != 0)
        {
            ASSERT_EQ(queue->Push(std::string(c.queued, 'q')).outcome, SendQueue::Outcome::Taken);
            ASSERT_EQ(queue->Push(std::string(c.queued, 'r')).outcome, SendQueue::Outcome::Taken);
            ASSERT_GT(queue->QueuedBytes(), c.queued);
        }
        EXPECT_TRUE(queue->Close());
        EXPECT_FALSE(queue->Close()) << "only the first close closes";
        EXPECT_EQ(queue->QueuedBytes(), 0u);
        EXPECT_EQ(queue->Push("<m/>").outcome, SendQueue::Outcome::Closed);
        queue.reset(); // joins the sender: returns only if the close woke it
        EXPECT_LT(pair.clientReceive(64 * 1024 * 1024).size(), c.queued + 1);
        EXPECT_FALSE(failed);
    }
}

// A peer that goes (a reset) while much waits for it: the sender's write
// fails, it reports that once (not as a time-out), and what waited is
// dropped.
TEST_F(SendQueueTest, APeerThatGoesEndsTheConnection)
{
    start();
    ASSERT_EQ(m_queue->Push(std::string(512 * 1024, 'x')).outcome, SendQueue::Outcome::Taken);
    ASSERT_EQ(m_queue->Push(std::string(512 * 1024, 'y')).outcome, SendQueue::Outcome::Taken);
    ::linger option{1, 0};
    ASSERT_EQ(::setsockopt(m_pair.client, SOL_SOCKET, SO_LINGER, &option, sizeof option), 0);
    m_pair.closeClient();
    const auto error = failure();
    ASSERT_TRUE(error) << "no failure reported";
    EXPECT_FALSE(SendQueue::IsNoProgress(*error)) << *error;
    EXPECT_FALSE(m_queue->IsOpen());
    EXPECT_EQ(m_queue->QueuedBytes(), 0u);
    EXPECT_FALSE(m_queue->Close()) << "the failure closed it";
    EXPECT_EQ(failureCount(), 1u);
}

// An owner whose peer has only ended its own side waits for what was taken
// to go out: the wait ends true once the peer has read it all, and false
// when its deadline comes first, or at once when the queue is closed
// meanwhile (a server that stops), whatever still waits.
TEST_F(SendQueueTest, WaitSentEndsWhenAllIsWrittenOrTheQueueCloses)
{
    start();
    const std::string first(kBound, 'a');
    ASSERT_EQ(m_queue->Push(first).outcome, SendQueue::Outcome::Taken);
    ASSERT_GT(m_queue->QueuedBytes(), 0u);
    std::thread reader([&] { EXPECT_EQ(m_pair.clientReceive(first.size()), first); });
    EXPECT_TRUE(m_queue->WaitSent(std::chrono::steady_clock::now() + 60s));
    EXPECT_EQ(m_queue->QueuedBytes(), 0u);
    reader.join();

    ASSERT_EQ(m_queue->Push(first).outcome, SendQueue::Outcome::Taken);
    ASSERT_GT(m_queue->QueuedBytes(), 0u);
    EXPECT_FALSE(m_queue->WaitSent(std::chrono::steady_clock::now() + 100ms));
    EXPECT_TRUE(m_queue->IsOpen());
    std::optional<bool> sent;
    std::thread waiter([&] { sent = m_queue->WaitSent(std::chrono::steady_clock::now() + 600s); });
    m_queue->Close();
    waiter.join();
    EXPECT_EQ(sent, false);
}

// A message queued to be traced goes to the trace handler on the sender
// thread, just before it is written, in queue order with the others; a
// traced message is always queued, so the thread that sends never traces.
TEST_F(SendQueueTest, TracedMessagesAreHandedToTheTracerOnTheSenderThread)
{
    std::mutex mutex;
    std::vector<std::string> traced;
    std::vector<std::thread::id> threads;
    start([&](const std::string& message) {
        std::lock_guard lock(mutex);
        traced.push_back(message);
        threads.push_back(std::this_thread::get_id());
    });
    std::string expected;
    for (int i = 0; i < 20; ++i)
    {
        const std::string message = "<m n=\"" + std::to_string(i) + "\"/>";
        ASSERT_EQ(m_queue->Push(message, i % 2 == 0).outcome, SendQueue::Outcome::Taken);
        expected += message;
    }
    EXPECT_EQ(m_pair.clientReceive(expected.size()), expected);
    std::lock_guard lock(mutex);
    ASSERT_EQ(traced.size(), 10u);
    for (std::size_t i = 0; i < traced.size(); ++i)
    {
        EXPECT_EQ(traced[i], "<m n=\"" + std::to_string(2 * i) + "\"/>");
        EXPECT_NE(threads[i], std::this_thread::get_id());
    }
}

} // namespace
} // namespace commontest
