#pragma once

// The connected servers by connection: the model's owner of every Server
// record. A server removed or replaced dies outside the list's mutex, taking
// its devices out of the model.

#include "client/model/Server.h"

#include <map>
#include <memory>
#include <mutex>

class ServerList
{
public:
    void add(ConnectionId id, std::shared_ptr<Server> server);
    std::shared_ptr<Server> find(ConnectionId id) const;
    void remove(ConnectionId id);
    std::size_t size() const { return m_servers.size(); }
    const std::map<ConnectionId, std::shared_ptr<Server>>& getServers() const { return m_servers; }
    void clear();

private:
    mutable std::mutex m_mutex;
    std::map<ConnectionId, std::shared_ptr<Server>> m_servers;
};
