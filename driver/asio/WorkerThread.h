#pragma once

// One thread at a time that runs a member function of the driver object
// with a stop event. stop() signals the wake event given to start() (or the
// worker's own event when none was given) and joins the thread.

#include "platform/Event.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace asio {

class AsioDice;

class WorkerThread
{
public:
    using Function = void (AsioDice::*)(platform::Event& stopEvent);

    WorkerThread();
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts the thread (named `name`) and waits up to 200 ms for it to run.
    // False when the thread cannot be created, or one is still attached (a
    // worker never runs two threads).
    bool start(AsioDice* owner, Function function, platform::Event* wakeEvent, const char* name);
    // Signals, joins and detaches the thread. Called from the worker's own
    // thread it only signals: a thread cannot join itself.
    void stop();
    bool attached() const { return m_thread.joinable(); }

private:
    platform::Event* m_wakeEvent = nullptr;
    platform::Event m_ownEvent;
    std::mutex m_mutex;
    std::condition_variable m_started;
    bool m_running = false;
    std::thread m_thread;
};

} // namespace asio
