#pragma once

// One thread at a time that runs a member function of the driver object
// with a stop event. stop() signals the wake event given to start() (or the
// worker's own event when none was given) and joins the thread. A thread
// cannot join itself: asked to stop from its own thread (a host stopping the
// stream from inside a callback), it is only told to end, and the next
// start(), stop() from another thread, or the destructor joins it.

#include "platform/Event.h"

#include <atomic>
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
    // A thread that was told to stop and has not been joined yet is joined
    // first. False when the thread cannot be created, or one is still
    // attached that was not told to stop or is the caller itself (a worker
    // never runs two threads).
    bool start(AsioDice* owner, Function function, platform::Event* wakeEvent, const char* name);
    // Tells the thread to end without waiting for it.
    void requestStop();
    // Tells the thread to end and joins it, unless called from that thread.
    void stop();
    bool attached() const { return m_thread.joinable(); }
    // Whether the calling thread is this worker's thread.
    bool onThisThread() const { return m_id.load() == std::this_thread::get_id(); }
    // Whether the thread was told to end (until it is joined).
    bool stopRequested() const { return m_stopRequested.load(); }

    // Joins the threads whose owner went on their own thread (released
    // inside a callback): they were only returning. Before the library
    // says it can be unloaded, none of them may still run its code.
    static void joinFinishedThreads();

private:
    void join();

    platform::Event* m_wakeEvent = nullptr;
    platform::Event m_ownEvent;
    std::mutex m_mutex;
    std::condition_variable m_started;
    bool m_running = false;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<std::thread::id> m_id{};
    std::thread m_thread;
};

} // namespace asio
