#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// A machine-wide mutex known by name, for keeping a program to one instance
// or serialising work across processes. It is an exclusive flock on a lock
// file under <system root>/run/, so the kernel releases it when the holding
// process ends, however it ends. Two objects of the same name exclude each
// other also within one process. Work that waits for a machine-wide lock
// in real time uses SharedMutex instead.
class NamedMutex
{
public:
    // Creates the mutex and tries to take it at once, without waiting.
    explicit NamedMutex(std::string_view name);
    // Creates or opens the mutex without taking it (CreateMutex, not owned);
    // take it with lock().
    struct NotOwned
    {};
    NamedMutex(std::string_view name, NotOwned);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Waits until this object holds the mutex; false when it could not be
    // created. Not recursive. unlock() releases it.
    bool lock();
    void unlock();

    // True when the mutex could be created or opened.
    bool valid() const { return m_fd >= 0; }
    // True when this object holds the mutex.
    bool owned() const { return m_held; }
    // Another process holds it already.
    bool alreadyExists() const { return m_alreadyExists; }
    // The system error of a failed creation (0 when none).
    int error() const { return m_error; }

    // What stood at the lock file's path instead of a file ("a folder", ...),
    // set aside to `setAsideTo()` (empty when it could not be moved); empty
    // when nothing did.
    const std::string& foundInstead() const { return m_foundInstead; }
    const std::filesystem::path& setAsideTo() const { return m_setAsideTo; }

    // The lock file that stands for a mutex name.
    static std::string lockFilePath(std::string_view name);

private:
    // The lock file, opened as a file of the program's own (see OwnFile.h).
    int openLockFile(std::string_view name);

    int m_fd = -1;
    bool m_held = false;
    bool m_alreadyExists = false;
    int m_error = 0;
    std::string m_foundInstead;
    std::filesystem::path m_setAsideTo;
};

} // namespace platform
