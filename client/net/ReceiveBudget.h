#pragma once

// What one server connection has handed on and that still waits for the
// message thread, counted in bytes (each waiting event's text and its
// bookkeeping). The connection's receive thread reads the next frame only
// while the count is under the limit: a server that sends faster than the
// window takes what it sent waits on its own socket, and nothing it sent is
// dropped. Whoever holds an event charges and releases it here; the budget
// outlives the connection while events of it wait.
//
// Its mutex is a leaf: taken under the model's queue mutex, never the other
// way round.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>

class ReceiveBudget
{
public:
    explicit ReceiveBudget(std::size_t limit) : m_limit(limit) {}

    // Any thread: what waits grew (positive) or was taken (negative). A
    // release that brings the count under the limit wakes the reader.
    void adjust(std::ptrdiff_t bytes)
    {
        std::lock_guard lock(m_mutex);
        if (bytes >= 0)
            m_waiting += static_cast<std::size_t>(bytes);
        else
            m_waiting -= std::min(m_waiting, static_cast<std::size_t>(-bytes));
        if (m_reading && m_waiting < m_limit)
            m_room.notify_all();
    }
    // Receive thread: true at once while under the limit; else waits until
    // the message thread has taken enough, or the budget is closed (false).
    // `waited` tells whether it had to wait.
    bool waitForRoom(bool* waited = nullptr)
    {
        std::unique_lock lock(m_mutex);
        if (waited)
            *waited = m_waiting >= m_limit && !m_closed;
        m_reading = true;
        m_room.wait(lock, [this] { return m_closed || m_waiting < m_limit; });
        m_reading = false;
        return !m_closed;
    }
    // The connection ends: a waiting reader goes on to find it ended.
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_room.notify_all();
    }
    std::size_t waiting() const
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }
    std::size_t limit() const { return m_limit; }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_room;
    std::size_t m_waiting = 0;
    bool m_reading = false; // the reader waits for room
    bool m_closed = false;
    const std::size_t m_limit;
};
