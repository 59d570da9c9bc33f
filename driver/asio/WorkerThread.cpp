#include "driver/asio/WorkerThread.h"

#include "driver/asio/AsioDice.h"

#include "platform/ThreadName.h"

#include <chrono>
#include <system_error>

namespace asio {

WorkerThread::WorkerThread() : m_ownEvent(platform::Event::Reset::Manual) {}

WorkerThread::~WorkerThread()
{
    stop();
    // A thread that stopped itself is joined here at the latest.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

bool WorkerThread::start(AsioDice* owner, Function function, platform::Event* wakeEvent, const char* name)
{
    if (m_thread.joinable())
        return false;
    m_wakeEvent = wakeEvent;
    {
        std::lock_guard lock(m_mutex);
        m_running = false;
    }
    try
    {
        m_thread = std::thread([this, owner, function, name] {
            platform::setCurrentThreadName(name);
            {
                std::lock_guard lock(m_mutex);
                m_running = true;
            }
            m_started.notify_all();
            (owner->*function)(m_ownEvent);
        });
    }
    catch (const std::system_error&)
    {
        return false;
    }
    std::unique_lock lock(m_mutex);
    m_started.wait_for(lock, std::chrono::milliseconds(200), [this] { return m_running; });
    return true;
}

void WorkerThread::stop()
{
    platform::Event& signalled = m_wakeEvent != nullptr ? *m_wakeEvent : m_ownEvent;
    signalled.set();
    if (m_thread.joinable())
    {
        if (m_thread.get_id() == std::this_thread::get_id())
            return; // the owner joins it later
        m_thread.join();
    }
    signalled.reset();
    std::lock_guard lock(m_mutex);
    m_running = false;
}

} // namespace asio
