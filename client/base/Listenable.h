#pragma once

// A list of listeners of interface L that a model object or a view notifies
// on the message thread. Listeners are plain pointers, each held once; they
// are called from the last added to the first, and may remove themselves or
// others during a call (juce::ListenerList keeps the iteration safe).

#include <juce_core/juce_core.h>

template <typename L>
class Listenable
{
public:
    virtual ~Listenable() = default;

    virtual void addListener(L* listener)
    {
        if (listener)
            m_listeners.add(listener); // ignores a listener already present
    }
    virtual void removeListener(L* listener)
    {
        if (listener)
            m_listeners.remove(listener); // ignores a listener not present
    }

    // Calls `function` on every listener, last added first.
    template <typename... Params, typename... Args>
    void call(void (L::*function)(Params...), Args&&... args)
    {
        // juce::ListenerList registers the running iteration by its address
        // and unregisters it before returning; GCC 12 flags the former.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
        m_listeners.call([&](L& listener) { (listener.*function)(args...); });
#pragma GCC diagnostic pop
    }

    // Calls `function` with every listener, in the order and with the
    // safety of call.
    template <typename Function>
    void forEachListener(Function&& function)
    {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
        m_listeners.call([&](L& listener) { function(listener); });
#pragma GCC diagnostic pop
    }

    int listenerCount() const
    {
        return m_listeners.size();
    }
    bool hasListener(L* listener) const
    {
        return m_listeners.contains(listener);
    }

private:
    juce::ListenerList<L> m_listeners;
};
