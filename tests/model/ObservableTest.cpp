#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/model/Observable.h"

namespace {

class Subject : public Observable<Subject>
{};

struct Recorder : IObserver<Subject>
{
    void Notify(uint32_t code, Subject* subject) override
    {
        codes.push_back(code);
        subjects.push_back(subject);
        if (onNotify)
            onNotify();
    }
    std::vector<uint32_t> codes;
    std::vector<Subject*> subjects;
    std::function<void()> onNotify;
};

std::string errorOf(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const std::runtime_error& error)
    {
        return error.what();
    }
    return {};
}

TEST(ObservableTest, NotifiesInAttachOrderWithSubject)
{
    Subject subject;
    std::vector<int> order;
    Recorder a, b;
    a.onNotify = [&] { order.push_back(1); };
    b.onNotify = [&] { order.push_back(2); };
    subject.AttachObserver(&a);
    subject.AttachObserver(&b);
    subject.AttachObserver(&a); // twice is allowed
    subject.NotifyObservers(7);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(a.codes, (std::vector<uint32_t>{7, 7}));
    EXPECT_EQ(b.subjects, (std::vector<Subject*>{&subject}));

    // Detach removes the first entry only; an absent observer is ignored.
    subject.DetachObserver(&a);
    Recorder absent;
    subject.DetachObserver(&absent);
    order.clear();
    subject.NotifyObservers(8);
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(ObservableTest, ListChangesFromInsideNotificationAreRefused)
{
    Subject subject;
    Recorder a, other;
    std::string attachError, detachError;
    a.onNotify = [&] {
        attachError = errorOf([&] { subject.AttachObserver(&other); });
        detachError = errorOf([&] { subject.DetachObserver(&a); });
    };
    subject.AttachObserver(&a);
    subject.NotifyObservers(1);
    EXPECT_EQ(attachError, "AttachObserver called from notification");
    EXPECT_EQ(detachError, "DetachObserver called from notification");
    EXPECT_EQ(subject.ObserverCount(), 1u);
    EXPECT_FALSE(subject.IsNotifying());

    // After the notification the list may change again.
    subject.AttachObserver(&other);
    EXPECT_EQ(subject.ObserverCount(), 2u);
}

TEST(ObservableTest, NotifyingFlagClearedWhenObserverThrows)
{
    Subject subject;
    Recorder thrower;
    thrower.onNotify = [] { throw std::runtime_error("boom"); };
    subject.AttachObserver(&thrower);
    EXPECT_THROW(subject.NotifyObservers(1), std::runtime_error);
    EXPECT_FALSE(subject.IsNotifying());
    subject.DetachObserver(&thrower);
    EXPECT_EQ(subject.ObserverCount(), 0u);
}

// Several threads notify at once (as a device's library callbacks do) while
// another thread attaches: every attach succeeds, no notification is lost,
// and the flag is clear at the end.
TEST(ObservableTest, ConcurrentNotificationsAndAttach)
{
    struct Counter : IObserver<Subject>
    {
        void Notify(uint32_t, Subject*) override { ++count; }
        std::atomic<int> count{0};
    };
    Subject subject;
    Counter counter;
    subject.AttachObserver(&counter);

    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::atomic<bool> go{false};
    std::vector<std::thread> notifiers;
    for (int t = 0; t < kThreads; ++t)
        notifiers.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i)
                subject.NotifyObservers(2);
        });
    std::vector<Counter> late(50);
    go = true;
    for (auto& observer : late)
        EXPECT_NO_THROW(subject.AttachObserver(&observer));
    for (auto& thread : notifiers)
        thread.join();

    EXPECT_EQ(counter.count.load(), kThreads * kPerThread);
    EXPECT_FALSE(subject.IsNotifying());
    EXPECT_EQ(subject.ObserverCount(), 51u);
}

// A detach from another thread returns only after notifications that were
// running have finished, so the observer is never called after it left.
TEST(ObservableTest, DetachWaitsForNotificationOnOtherThread)
{
    Subject subject;
    Recorder slow;
    std::atomic<bool> inside{false}, detachCalled{false}, detached{false};
    slow.onNotify = [&] {
        inside = true;
        while (!detachCalled)
            std::this_thread::yield();
        // Give the detaching thread every chance to get through if it does
        // not wait for this notification.
        for (int i = 0; i < 20000 && !detached; ++i)
            std::this_thread::yield();
        EXPECT_FALSE(detached.load()) << "detach returned while the observer still ran";
    };
    subject.AttachObserver(&slow);
    std::thread notifier([&] { subject.NotifyObservers(3); });
    while (!inside)
        std::this_thread::yield();
    std::thread detacher([&] {
        detachCalled = true;
        subject.DetachObserver(&slow);
        detached = true;
    });
    notifier.join();
    detacher.join();
    EXPECT_TRUE(detached.load());
    EXPECT_EQ(subject.ObserverCount(), 0u);
}

} // namespace
