/*
 * Both kinds of event come down to one non-blocking descriptor that is readable exactly while
 * unread bytes or a non-zero count remain in it. Setting writes 8 bytes and resetting reads until
 * nothing is left. The waits poll that descriptor and then drain it for auto-reset events. A
 * machine-wide event's path follows from its handle value alone, so another process needs only
 * that number to open the FIFO and write.
 */
#include "platform/Event.h"

#include "platform/ProcessInfo.h"
#include "platform/SystemRoot.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::atomic<uint32_t> g_nextEvent{1};

std::string machineEventPath(uint64_t handleValue)
{
    // Upper half, dot, lower half: process id 4321 and counter 7 give the file name "4321.7".
    return (systemPath("run/events") /
            (std::to_string(handleValue >> 32) + "." + std::to_string(uint32_t(handleValue))))
        .string();
}

int pollTimeout(std::optional<std::chrono::milliseconds> timeout)
{
    return timeout ? int(std::max<int64_t>(0, timeout->count())) : -1;
}

} // namespace

Event::Event(Reset reset, bool initiallySignalled, Scope scope) : m_reset(reset)
{
    if (scope == Scope::Process)
        m_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    else
    {
        // The process id in the upper half keeps the value apart from those of other running
        // processes and from 0, which means no handle.
        const uint64_t value = (uint64_t(uint32_t(currentProcessId())) << 32) | g_nextEvent.fetch_add(1);
        const std::string path = machineEventPath(value);
        ::unlink(path.c_str()); // left by an earlier process with the same id
        if (::mkfifo(path.c_str(), 0600) == 0)
        {
            // Opened for reading and writing, so it never reads end-of-file.
            m_fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (m_fd >= 0)
                m_handleValue = value;
            else
                ::unlink(path.c_str());
        }
    }
    if (initiallySignalled)
        set();
}

Event::~Event()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_handleValue != 0)
        ::unlink(machineEventPath(m_handleValue).c_str());
}

void Event::set()
{
    if (m_fd < 0)
        return;
    const uint64_t one = 1;
    // A FIFO takes any byte count; 8 keeps the two kinds alike. A full FIFO
    // is signalled already.
    [[maybe_unused]] auto written = ::write(m_fd, &one, sizeof one);
}

void Event::drain()
{
    uint64_t buffer[8];
    // Ends when the empty descriptor fails with EAGAIN; a blocking descriptor would hang here.
    while (::read(m_fd, buffer, sizeof buffer) > 0)
    {
    }
}

void Event::reset()
{
    if (m_fd >= 0)
        drain();
}

void Event::consumed()
{
    if (m_reset == Reset::Auto && m_fd >= 0)
        drain();
}

bool Event::wait(std::optional<std::chrono::milliseconds> timeout)
{
    Event* self = this;
    return waitForAnyEvent(&self, 1, timeout) == 0;
}

bool Event::signalByHandle(uint64_t handleValue)
{
    if (handleValue == 0)
        return false;
    // With O_NONBLOCK, opening a FIFO that nobody has open for reading fails at once instead of
    // blocking, so one left by a dead process gives false.
    const int fd = ::open(machineEventPath(handleValue).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const uint64_t one = 1;
    const bool ok = ::write(fd, &one, sizeof one) > 0 || errno == EAGAIN;
    ::close(fd);
    return ok;
}

int waitForAnyEvent(Event* const* events, size_t count, std::optional<std::chrono::milliseconds> timeout)
{
    constexpr size_t kMaxEvents = 64; // MAXIMUM_WAIT_OBJECTS
    if (count == 0 || count > kMaxEvents)
        return -1;
    pollfd fds[kMaxEvents];
    for (size_t i = 0; i < count; ++i)
        fds[i] = {events[i]->fd(), POLLIN, 0};
    for (;;)
    {
        const int ready = ::poll(fds, count, pollTimeout(timeout));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        if (ready == 0)
            return int(count);
        // The lowest signalled index wins, and only that event is consumed; others signalled at
        // the same time stay so for the next wait.
        for (size_t i = 0; i < count; ++i)
            if (fds[i].revents & POLLIN)
            {
                events[i]->consumed();
                return int(i);
            }
        return -1;
    }
}

} // namespace platform
