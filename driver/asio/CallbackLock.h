#pragma once

// The callback mutex: serialises every call into the host and guards the
// callbacks pointer. It is recursive (a host may call the driver back from
// inside a callback, and the driver then calls the host again on the same
// thread), and a waiter may give way: the switch thread waits for it only
// as long as its stream is meant to run, so that a host which stops the
// stream from inside another thread's callback can join the switch thread
// instead of waiting for it for ever.

#include <condition_variable>
#include <mutex>
#include <thread>

namespace asio {

class CallbackLock
{
public:
    void lock()
    {
        lockUnless([] { return false; });
    }

    // Takes the lock, or gives up (false) once giveUp() answers true. giveUp
    // is checked before every wait and after wake().
    template <typename GiveUp>
    bool lockUnless(GiveUp giveUp)
    {
        const auto self = std::this_thread::get_id();
        std::unique_lock lock(m_mutex);
        while (m_depth != 0 && m_owner != self)
        {
            if (giveUp())
                return false;
            ++m_waiters;
            m_changed.wait(lock);
            --m_waiters;
        }
        m_owner = self;
        ++m_depth;
        return true;
    }

    // Takes the lock only when no other thread holds it (this one may).
    bool tryLock()
    {
        const auto self = std::this_thread::get_id();
        std::lock_guard lock(m_mutex);
        if (m_depth != 0 && m_owner != self)
            return false;
        m_owner = self;
        ++m_depth;
        return true;
    }

    void unlock()
    {
        std::lock_guard lock(m_mutex);
        if (--m_depth == 0)
        {
            m_owner = {};
            if (m_waiters != 0)
                m_changed.notify_all();
        }
    }

    // Makes waiters check their give-up condition again.
    void wake()
    {
        std::lock_guard lock(m_mutex);
        if (m_waiters != 0)
            m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread::id m_owner;
    int m_depth = 0;
    int m_waiters = 0;
};

} // namespace asio
