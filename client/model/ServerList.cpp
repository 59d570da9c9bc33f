/*
 * Changes the server map under its mutex and moves outgoing records into locals, so that their
 * destructors, which call into the registry, run without the lock.
 */
#include "client/model/ServerList.h"

void ServerList::add(ConnectionId id, std::shared_ptr<Server> server)
{
    // Declared before the lock and therefore destroyed after it.
    std::shared_ptr<Server> previous;
    std::lock_guard lock(m_mutex);
    auto& slot = m_servers[id];
    previous.swap(slot);
    slot = std::move(server);
}

std::shared_ptr<Server> ServerList::find(ConnectionId id) const
{
    const auto it = m_servers.find(id);
    return it == m_servers.end() ? nullptr : it->second;
}

void ServerList::remove(ConnectionId id)
{
    std::shared_ptr<Server> previous;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_servers.find(id);
        if (it == m_servers.end())
            return;
        previous = std::move(it->second);
        m_servers.erase(it);
    }
    // The server dies here, outside the mutex, taking its devices along.
}

void ServerList::clear()
{
    std::map<ConnectionId, std::shared_ptr<Server>> servers;
    {
        std::lock_guard lock(m_mutex);
        // The swap empties the map at once.
        servers.swap(m_servers);
    }
}
