/*
 * Implements a named mutex that works between processes by placing a robust pthread mutex in a
 * small file that each user maps shared. The constructor opens the file and, under a file lock,
 * initialises the mutex if nobody has yet. Locking then works on the mapping alone, and taken()
 * turns the pthread results into Locked values. Failures are kept in m_error, and an object
 * without a mapping answers Failed to each lock attempt.
 */
#include "platform/SharedMutex.h"

#include "platform/OwnFile.h"
#include "platform/SystemRoot.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr uint32_t kMagic = 0x4B53484D; // set once the mutex is initialised

} // namespace

// This is the layout of the file itself, so processes that share a name must agree on its size and
// field order.
struct SharedMutex::Shared
{
    uint32_t magic;
    uint32_t protocol; // PTHREAD_PRIO_INHERIT or PTHREAD_PRIO_NONE
    pthread_mutex_t mutex;
};

// Separators become "_" to keep the name a single file: "Global\Job" gives "Global_Job.mutex".
std::string SharedMutex::filePath(std::string_view name)
{
    std::string leaf;
    for (char c : name)
        leaf += (c == '\\' || c == '/') ? '_' : c;
    return (systemPath("run") / (leaf + ".mutex")).string();
}

SharedMutex::SharedMutex(std::string_view name)
{
    const std::string path = filePath(name);
    std::error_code ignored;
    // The error can be ignored because a missing folder makes the open below fail, and that error
    // is kept.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    // Only a file of its own is mapped (see OwnFile.h).
    OwnFile opened = openOwnFile(path, OwnFileMode::Lock);
    const int fd = opened.file.release();
    if (fd < 0)
    {
        m_error = opened.error;
        return;
    }
    // The file lock only orders the first initialisation between processes;
    // the mutex itself lives in the mapping.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR)
    {
    }
    struct stat status
    {};
    void* address = MAP_FAILED;
    // Growing a new file fills it with zeros, so its magic does not match and initialisation
    // follows. A file that is already large enough is left alone, since others may be using its
    // mutex.
    if (::fstat(fd, &status) == 0 && (status.st_size >= off_t(sizeof(Shared)) || ::ftruncate(fd, sizeof(Shared)) == 0))
        address = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED)
        m_error = errno;
    else
    {
        auto* shared = static_cast<Shared*>(address);
        if (shared->magic != kMagic)
        {
            // New, or left half-made by a process that ended while making it.
            pthread_mutexattr_t attributes;
            pthread_mutexattr_init(&attributes);
            pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
            // With a robust mutex, the death of a holder gives the next locker EOWNERDEAD instead
            // of an endless wait.
            pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
            shared->protocol = PTHREAD_PRIO_INHERIT;
            if (pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) != 0)
                shared->protocol = PTHREAD_PRIO_NONE;
            const int made = pthread_mutex_init(&shared->mutex, &attributes);
            pthread_mutexattr_destroy(&attributes);
            // The magic is written last, so a process that dies earlier leaves the file to be
            // initialised again by the next one.
            if (made == 0)
                __atomic_store_n(&shared->magic, kMagic, __ATOMIC_RELEASE);
            else
                m_error = made;
        }
        if (shared->magic == kMagic)
            m_shared = shared;
        else
            ::munmap(address, sizeof(Shared));
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

SharedMutex::~SharedMutex()
{
    // Only this mapping goes away; the mutex and its file stay for other processes.
    if (m_shared != nullptr)
        ::munmap(m_shared, sizeof(Shared));
}

bool SharedMutex::priorityInheriting() const
{
    return m_shared != nullptr && m_shared->protocol == PTHREAD_PRIO_INHERIT;
}

// After Yes or OwnerDied the caller holds the mutex and must unlock it. OwnerDied also warns that
// the protected data may be half changed.
SharedMutex::Locked SharedMutex::taken(int result)
{
    switch (result)
    {
    case 0:
        return Locked::Yes;
    case EOWNERDEAD:
        // The holder ended inside its work; ours is to go on from here.
        if (pthread_mutex_consistent(&m_shared->mutex) == 0)
            return Locked::OwnerDied;
        m_error = EOWNERDEAD;
        // Unlocking without having made the mutex consistent leaves it unusable, and later
        // attempts get ENOTRECOVERABLE.
        pthread_mutex_unlock(&m_shared->mutex);
        return Locked::Failed;
    default: // ENOTRECOVERABLE, EBUSY, EAGAIN, EDEADLK
        // A tryLock on a mutex held elsewhere also ends here, told apart by EBUSY in m_error.
        m_error = result;
        return Locked::Failed;
    }
}

SharedMutex::Locked SharedMutex::lock()
{
    if (m_shared == nullptr)
        return Locked::Failed;
    return taken(pthread_mutex_lock(&m_shared->mutex));
}

SharedMutex::Locked SharedMutex::tryLock()
{
    if (m_shared == nullptr)
        return Locked::Failed;
    return taken(pthread_mutex_trylock(&m_shared->mutex));
}

// Must be called by the thread that took the lock; a robust mutex refuses others, and that result
// is not reported.
void SharedMutex::unlock()
{
    if (m_shared != nullptr)
        pthread_mutex_unlock(&m_shared->mutex);
}

} // namespace platform
