#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <initializer_list>
#include <pthread.h>
#include <thread>

namespace platform {

// Delivers asynchronous signals (Ctrl-C's SIGINT, the service manager's
// SIGTERM) to an ordinary thread, which may lock and log as it likes: the
// signals are blocked in every thread and taken with sigwait by this one, so
// no code ever runs inside a signal handler.
//
// The constructor blocks the signals in the calling thread; threads started
// after it inherit that mask. Build it before any other thread starts.
class SignalThread
{
public:
    using Handler = std::function<void(int signalNumber)>;

    SignalThread(std::initializer_list<int> signals, Handler handler);
    ~SignalThread(); // stops and joins the thread; the signals stay blocked
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

private:
    void run();

    sigset_t m_signals;
    Handler m_handler;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

} // namespace platform
