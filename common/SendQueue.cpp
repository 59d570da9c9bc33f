#include "common/SendQueue.h"

#include <cerrno>

#include "platform/Memory.h"
#include "platform/ThreadName.h"

SendQueue::SendQueue(TcpSocket& socket, std::size_t bound, FailureHandler failed, TraceHandler trace)
    : m_socket(socket)
    , m_bound(bound)
    , m_failed(std::move(failed))
    , m_trace(std::move(trace))
{
}

SendQueue::~SendQueue()
{
    Close();
    if (m_thread.joinable())
        m_thread.join();
}

void SendQueue::Start(const char* threadName)
{
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable())
        return;
    m_thread = std::thread([this, name = std::string(threadName)] {
        platform::setCurrentThreadName(name.c_str());
        SendLoop();
    });
    m_senderRuns = true;
}

SendQueue::PushResult SendQueue::Push(std::string_view message, bool traced)
{
    PushResult result;
    std::deque<Message> dropped;
    {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return {Outcome::Closed, ENOTCONN, 0};
        if (m_queuedBytes == 0 && !traced)
        {
            // Nothing queued or being written, so the sender is in no write:
            // what the socket takes now goes at once, without waiting and
            // without waking the sender; only the rest is queued, and what
            // comes after it queues behind it.
            errno = 0;
            const long sent = m_socket.SendNow(message);
            if (sent < 0)
                result = {Outcome::Closed, errno != 0 ? errno : EIO, 0};
            else
                message.remove_prefix(static_cast<std::size_t>(sent));
            if (result.outcome == Outcome::Taken && message.empty())
                return result;
        }
        else if (m_queuedBytes != 0 && m_queuedBytes + message.size() > m_bound)
        {
            // Only what piles up behind a message is bounded, never one message.
            result = {Outcome::Full, 0, m_queuedBytes};
        }
        if (result.outcome == Outcome::Taken)
        {
            m_queuedBytes += message.size();
            m_queue.push_back({std::string(message), traced});
        }
        else
        {
            m_open = false;
            m_queuedBytes = 0;
            if (!m_senderRuns)
                dropped.swap(m_queue);
        }
    }
    if (result.outcome == Outcome::Taken)
    {
        m_changed.notify_one();
        return result;
    }
    // The socket is left to the owner's Close, after its report.
    m_changed.notify_all();
    std::string none;
    Release(dropped, none);
    return result;
}

bool SendQueue::Close()
{
    std::deque<Message> dropped;
    bool wasOpen = false;
    {
        // Taken also so that the wake-up below cannot fall between the
        // sender's test of its wait condition and its wait.
        std::lock_guard lock(m_mutex);
        wasOpen = m_open;
        m_open = false;
        m_queuedBytes = 0;
        // A running sender frees what waits, off the closing thread (which
        // may be one that must not wait, as the server's device thread).
        if (!m_senderRuns)
            dropped.swap(m_queue);
    }
    m_socket.Close(); // also wakes a sender blocked on a peer that reads nothing
    m_changed.notify_all();
    std::string none;
    Release(dropped, none);
    return wasOpen;
}

bool SendQueue::WaitSent(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_until(lock, deadline, [this] { return !m_open || m_queuedBytes == 0; }) && m_open;
}

bool SendQueue::IsOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_open;
}

std::size_t SendQueue::QueuedBytes() const
{
    std::lock_guard lock(m_mutex);
    return m_queuedBytes;
}

bool SendQueue::IsNoProgress(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

void SendQueue::Release(std::deque<Message>& messages, std::string& batch)
{
    std::size_t bytes = batch.capacity();
    for (const Message& message : messages)
        bytes += message.bytes.capacity();
    std::deque<Message>().swap(messages);
    std::string().swap(batch);
    if (bytes >= kLargeBytes)
        platform::returnFreedMemory();
}

void SendQueue::SendLoop()
{
    std::deque<Message> taken;
    std::string batch;
    for (;;)
    {
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return !m_queue.empty() || !m_open; });
            if (!m_open)
            {
                // Closed: what waits is dropped, not drained.
                taken.swap(m_queue);
                m_senderRuns = false;
                break;
            }
            taken.swap(m_queue);
        }
        if (m_trace)
            for (const Message& message : taken)
                if (message.traced)
                    m_trace(message.bytes);
        // Everything waiting goes out in one write, in queue order.
        const std::string* data = &taken.front().bytes;
        if (taken.size() > 1)
        {
            batch.clear();
            for (const Message& message : taken)
                batch += message.bytes;
            data = &batch;
        }
        const std::size_t bytes = data->size();
        errno = 0;
        const bool sent = m_socket.SendAll(*data);
        const int error = errno != 0 ? errno : EIO;
        if (sent)
        {
            taken.clear();
            if (bytes >= kLargeBytes)
                std::string().swap(batch); // the next batch takes only what it needs
            bool allSent = false;
            {
                std::lock_guard lock(m_mutex);
                if (m_open)
                    m_queuedBytes -= bytes; // (a close has set the count to 0)
                allSent = m_queuedBytes == 0;
            }
            if (allSent)
                m_changed.notify_all(); // an owner may wait for it (WaitSent)
            continue;
        }
        bool closedHere = false;
        {
            std::lock_guard lock(m_mutex);
            closedHere = m_open;
            m_open = false;
            m_queuedBytes = 0;
            // What waits behind the failed write goes with it.
            for (Message& message : m_queue)
                taken.push_back(std::move(message));
            m_queue.clear();
            m_senderRuns = false;
        }
        m_changed.notify_all(); // an owner waiting for it to be sent (WaitSent)
        // Only a failure of this write is reported (after a close it is the
        // close's doing), before the socket's shutdown lets the receiving
        // side see the end.
        if (closedHere && m_failed)
            m_failed(error);
        m_socket.Close();
        Release(taken, batch);
        return;
    }
    Release(taken, batch);
}
