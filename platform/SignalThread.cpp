#include "platform/SignalThread.h"
#include "platform/ThreadName.h"

#include <cerrno>

namespace platform {

SignalThread::SignalThread(std::initializer_list<int> signals, Handler handler) : m_handler(std::move(handler))
{
    sigemptyset(&m_signals);
    for (int s : signals)
        sigaddset(&m_signals, s);
    pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    m_thread = std::thread([this] { run(); });
}

SignalThread::~SignalThread()
{
    // Wake the waiting thread with one of its own signals, aimed at it alone;
    // it sees the stop flag and leaves without calling the handler.
    m_stopping = true;
    for (int s = 1; s < NSIG; ++s)
    {
        if (sigismember(&m_signals, s) == 1)
        {
            pthread_kill(m_thread.native_handle(), s);
            break;
        }
    }
    m_thread.join();
}

void SignalThread::run()
{
    setCurrentThreadName("signals");
    while (!m_stopping)
    {
        int signalNumber = 0;
        if (sigwait(&m_signals, &signalNumber) != 0)
            continue;
        if (m_stopping)
            break;
        m_handler(signalNumber);
    }
}

} // namespace platform
