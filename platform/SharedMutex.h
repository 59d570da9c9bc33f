#pragma once

#include <string>
#include <string_view>

namespace platform {

// A machine-wide mutex known by name for work that is time-critical: a
// process-shared pthread mutex in a small shared-memory file under
// <system root>/run/, robust (a holder that dies leaves it to the next
// taker, who is told) and priority-inheriting (a real-time waiter lifts the
// holder). Taking and releasing it uncontended are user-space atomics, no
// system call. Objects of the same name exclude each other, also within one
// process. Not recursive.
//
// NamedMutex (an flock) stays the stand-in where a lock must simply go with
// its process (single-instance guards) and nobody waits for it.
class SharedMutex
{
public:
    explicit SharedMutex(std::string_view name);
    ~SharedMutex();
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    enum class Locked
    {
        Yes,
        OwnerDied, // taken from a holder that ended while it held it; made consistent again
        Failed     // not taken: the mutex could not be made or has become unusable
    };
    // Waits until this object holds the mutex.
    Locked lock();
    // Takes it only when it is free (Failed when it is held).
    Locked tryLock();
    void unlock();

    // True when the mutex could be created or opened.
    bool valid() const { return m_shared != nullptr; }
    // The system error of a failed creation or of the last failed lock.
    int error() const { return m_error; }
    // Whether the waiters lift the holder's priority (where the system offers it).
    bool priorityInheriting() const;

    // The file that holds a mutex of this name.
    static std::string filePath(std::string_view name);

private:
    struct Shared;
    Locked taken(int result);

    Shared* m_shared = nullptr;
    int m_error = 0;
};

} // namespace platform
