#include "driver/asio/WorkerThread.h"

#include "driver/asio/AsioDice.h"

#include "platform/ThreadName.h"

#include <chrono>
#include <system_error>
#include <vector>

namespace asio {

namespace {

// Threads whose worker went while they ran (their owner was deleted on
// them). Each is only returning then, so whoever joins it waits for no more
// than that.
class FinishingThreads
{
public:
    ~FinishingThreads() { joinAllBut(std::thread{}); }

    // Joins every thread set aside so far but the calling one (a thread
    // cannot join itself); `finishing`, when given, is set aside in their
    // place. A thread only joins those set aside before it, so no two wait
    // for each other, and no more than one is ever left behind.
    void joinAllBut(std::thread finishing)
    {
        std::vector<std::thread> earlier;
        {
            std::lock_guard lock(m_mutex);
            std::erase_if(m_threads, [&](std::thread& thread) {
                if (thread.get_id() == std::this_thread::get_id())
                    return false;
                earlier.push_back(std::move(thread));
                return true;
            });
            if (finishing.joinable())
                m_threads.push_back(std::move(finishing));
        }
        for (auto& thread : earlier)
            thread.join();
    }

private:
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

FinishingThreads& finishingThreads()
{
    static FinishingThreads finishing;
    return finishing;
}

} // namespace

void WorkerThread::joinFinishedThreads()
{
    finishingThreads().joinAllBut(std::thread{});
}

WorkerThread::WorkerThread() : m_ownEvent(platform::Event::Reset::Manual) {}

WorkerThread::~WorkerThread()
{
    stop();
    if (m_thread.joinable())
    {
        // The owner goes on this very thread (released inside a callback):
        // the thread ends by itself right after its function returns. It
        // joins the threads that went so before it, and is joined by the
        // next one, by joinFinishedThreads or when the library goes.
        if (onThisThread())
            finishingThreads().joinAllBut(std::move(m_thread));
        else
            m_thread.join();
    }
}

bool WorkerThread::start(AsioDice* owner, Function function, platform::Event* wakeEvent, const char* name)
{
    if (m_thread.joinable())
    {
        if (onThisThread() || !m_stopRequested)
            return false;
        join(); // told to end: it does so without anything from the caller
    }
    m_wakeEvent = wakeEvent;
    m_stopRequested = false;
    {
        std::lock_guard lock(m_mutex);
        m_running = false;
    }
    try
    {
        m_thread = std::thread([this, owner, function, name] {
            m_id = std::this_thread::get_id();
            platform::setCurrentThreadName(name);
            {
                std::lock_guard lock(m_mutex);
                m_running = true;
            }
            m_started.notify_all();
            // Nothing of the worker is touched once the function returns:
            // the owner may have gone with it.
            (owner->*function)(m_ownEvent);
        });
    }
    catch (const std::system_error&)
    {
        return false;
    }
    m_id = m_thread.get_id();
    std::unique_lock lock(m_mutex);
    m_started.wait_for(lock, std::chrono::milliseconds(200), [this] { return m_running; });
    return true;
}

void WorkerThread::requestStop()
{
    m_stopRequested = true;
    platform::Event& signalled = m_wakeEvent != nullptr ? *m_wakeEvent : m_ownEvent;
    signalled.set();
}

void WorkerThread::stop()
{
    requestStop();
    if (m_thread.joinable() && onThisThread())
        return; // joined later, from another thread
    join();
}

void WorkerThread::join()
{
    if (m_thread.joinable())
        m_thread.join();
    m_id = std::thread::id{};
    platform::Event& signalled = m_wakeEvent != nullptr ? *m_wakeEvent : m_ownEvent;
    signalled.reset();
    m_stopRequested = false;
    std::lock_guard lock(m_mutex);
    m_running = false;
}

} // namespace asio
