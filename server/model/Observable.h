#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/Logging.h"

// Receives the events of an Observable<T>; the subject is the observed object.
template <typename T>
class IObserver
{
public:
    virtual void Notify(uint32_t eventCode, T* subject) = 0;

protected:
    ~IObserver() = default;
};

// Observer list with a notifying flag. A class becomes observable by deriving
// from Observable<Itself>, which then passes itself as the subject; a class
// that holds an Observable as a member gives the subject at construction.
//
// Notifications may come from several threads at once (a device's callbacks
// arrive on the platform library's threads), so the list and the record of
// who is notifying are guarded by a mutex. The list is copied before the
// observers are called, so no lock is held while an observer runs and an
// observer may take any lock of its own. Changing the list from inside a
// notification on the same thread is refused, as before; a change from
// another thread is allowed, and a detach waits until notifications running
// on other threads have finished, so a detached observer is never called
// afterwards.
template <typename T>
class Observable
{
public:
    Observable() = default;
    explicit Observable(T* subject) : m_subject(subject) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    void AttachObserver(IObserver<T>* observer)
    {
        std::lock_guard lock(m_mutex);
        if (IsNotifyingOnThisThread())
            ThrowError(BeginError() << "AttachObserver called from notification");
        m_observers.push_back(observer);
    }

    void DetachObserver(IObserver<T>* observer)
    {
        std::unique_lock lock(m_mutex);
        if (IsNotifyingOnThisThread())
            ThrowError(BeginError() << "DetachObserver called from notification");
        m_idle.wait(lock, [this] { return m_notifyingThreads.empty(); });
        const auto found = std::find(m_observers.begin(), m_observers.end(), observer);
        if (found != m_observers.end())
            m_observers.erase(found);
    }

    void NotifyObservers(uint32_t eventCode)
    {
        std::vector<IObserver<T>*> observers;
        {
            std::lock_guard lock(m_mutex);
            m_notifyingThreads.push_back(std::this_thread::get_id());
            observers = m_observers;
        }
        // Clears this thread's notifying entry also when an observer throws.
        struct NotifyingScope
        {
            Observable& owner;
            ~NotifyingScope() { owner.EndNotifying(); }
        } scope{*this};

        T* const subject = Subject();
        for (IObserver<T>* observer : observers)
            observer->Notify(eventCode, subject);
    }

    // True while a notification runs on any thread.
    bool IsNotifying() const
    {
        std::lock_guard lock(m_mutex);
        return !m_notifyingThreads.empty();
    }

    size_t ObserverCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_observers.size();
    }

    ~Observable() = default;

private:
    T* Subject()
    {
        if (m_subject != nullptr)
            return m_subject;
        if constexpr (std::is_base_of_v<Observable<T>, T>)
            return static_cast<T*>(this);
        else
            return nullptr;
    }

    bool IsNotifyingOnThisThread() const
    {
        return std::find(m_notifyingThreads.begin(), m_notifyingThreads.end(), std::this_thread::get_id()) !=
               m_notifyingThreads.end();
    }

    void EndNotifying()
    {
        std::lock_guard lock(m_mutex);
        const auto entry = std::find(m_notifyingThreads.begin(), m_notifyingThreads.end(), std::this_thread::get_id());
        if (entry != m_notifyingThreads.end())
            m_notifyingThreads.erase(entry);
        if (m_notifyingThreads.empty())
            m_idle.notify_all();
    }

    T* m_subject = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    std::vector<IObserver<T>*> m_observers;
    // One entry per notification in progress (a thread may nest notifications).
    std::vector<std::thread::id> m_notifyingThreads;
};
