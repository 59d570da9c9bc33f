#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/Socket.h"

// The sending half of a connection: sends never wait for the socket, and one
// thread of the queue's own (the sender) writes what they could not.
//
// When nothing is queued or being written, Push writes what the socket takes
// at once, without waiting and without waking the sender (the common case),
// and queues only the rest; otherwise it queues the whole message behind
// what waits. The sender writes the queue in order, several messages in one
// write, blocking within the socket's send time-out: a write that makes no
// progress for that long fails with EAGAIN (IsNoProgress), which ends the
// connection as any failed write does.
//
// Two rules:
// - The bound limits what piles up behind a message, never one message: a
//   message is always taken when nothing waits, however large, so the
//   largest message a side legitimately sends (a handshake with many large
//   devices, a snapshot load) always goes. A message that would take what
//   waits past the bound is refused, and the connection ends. A peer that
//   reads nothing so costs at most the bound plus one message.
// - Nothing is drained when the connection ends: whoever ends it (a failed
//   or refused send, the peer closing or resetting, the owner), what waits
//   is dropped and freed at once, and a write under way is cut short (Close
//   shuts the socket down). A peer that has gone reads nothing more.
//   Draining would keep what waits, and the sender, until the peer read it
//   or the socket's time-out, for every connection of a peer that
//   reconnects in a loop. An owner whose peer has only ended its own side
//   (and so still reads) waits with WaitSent for what was taken to go out
//   before it closes.
//   When what is dropped (or was being written) is large, the freed memory
//   is given back to the system; a large batch's buffer is released once
//   it is written.
//
// Any failure closes the queue (nothing more is taken, what waits is
// dropped) and is reported: by Push in its result, by the sender through the
// failure handler it was given (on the sender thread, once, only when the
// sender's write was what failed). The socket is shut down only after that
// (by the owner's Close, or the sender once its handler returned), so the
// owner's report comes before the receiving side can see the end.
//
// Locks: the queue mutex is a leaf but for the socket's send and use mutexes,
// which Push takes under it, only while nothing is queued or being written
// (so the sender is in no write); the sender writes with nothing held, and
// the handlers run with nothing held.
class SendQueue
{
public:
    // A message queued with `traced` set is handed to this on the sender
    // thread just before it is written (a message dump, which the thread
    // that sent it never writes itself).
    using TraceHandler = std::function<void(const std::string& message)>;
    // The sender's write failed (the errno value); the queue is closed.
    using FailureHandler = std::function<void(int error)>;

    // Large enough that its memory is worth giving back once freed.
    static constexpr std::size_t kLargeBytes = 256 * 1024;

    enum class Outcome
    {
        Taken,  // written, or queued for the sender
        Closed, // the queue was closed, or the write failed (error says why)
        Full,   // refused: it would take what waits past the bound
    };
    struct PushResult
    {
        Outcome outcome = Outcome::Taken;
        int error = 0;           // Closed: the errno value
        std::size_t waiting = 0; // Full: the bytes that were waiting
    };

    // `socket` must outlive the queue. `bound`: the bytes that may wait.
    SendQueue(TcpSocket& socket, std::size_t bound, FailureHandler failed, TraceHandler trace = {});
    // Closes the queue and joins the sender.
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Starts the sender, named `threadName`. Throws std::system_error when
    // the thread cannot be started (the queue stays open: its owner closes it).
    void Start(const char* threadName);
    // Takes one framed message. A failure closes the queue; the owner then
    // ends the connection (Close).
    PushResult Push(std::string_view message, bool traced = false);
    // Ends the connection: drops what waits, shuts the socket down and
    // closes it, wakes the sender. True for the call that closed the queue.
    bool Close();
    // Waits until everything taken so far has been written: true then, false
    // when the queue closed first (a failed write, among them one that made
    // no progress for the socket's send time-out, or a Close) or `deadline`
    // came.
    bool WaitSent(std::chrono::steady_clock::time_point deadline);

    bool IsOpen() const;
    // The bytes queued and not yet written (counting the batch being written).
    std::size_t QueuedBytes() const;
    // Whether a write's error means the peer took nothing for the send time-out.
    static bool IsNoProgress(int error);

private:
    struct Message
    {
        std::string bytes;
        bool traced = false;
    };

    void SendLoop();
    // Frees what was dropped or written, and gives the memory back to the
    // system when it was large.
    static void Release(std::deque<Message>& messages, std::string& batch);

    TcpSocket& m_socket;
    const std::size_t m_bound;
    const FailureHandler m_failed;
    const TraceHandler m_trace;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    bool m_senderRuns = false; // the sender frees what a close drops
    std::deque<Message> m_queue;
    std::size_t m_queuedBytes = 0; // queued + the batch being written
    std::thread m_thread;
};
