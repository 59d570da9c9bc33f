#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "server/Client.h"
#include "server/StopCallback.h"

// The server's TCP side: listens on a port the system chooses, keeps up to ten
// clients and sends framed messages to them. Every send runs under the
// client-list mutex; a client whose send fails is disconnected.
class ClientManager
{
public:
    virtual ~ClientManager() = default;

    // The accept thread's body; calls stop with ExitClientManagerFailed when
    // the listening side fails.
    virtual void Run(StopCallback stop) = 0;
    virtual void RequestExit() = 0;
    // The listening port as last bound; 0 before the first bind.
    virtual std::uint16_t Port() const = 0;

    virtual void SendToAll(const std::string& message) = 0;
    virtual void SendToClient(ClientId id, const std::string& message) = 0;
    virtual void SendToHost(const std::string& hostname, const std::string& message) = 0;
    virtual void SendWhere(const std::string& message, const std::function<bool(ClientId)>& predicate) = 0;

    virtual std::size_t ConnectedClientCount() = 0;
    // The first listed client with that id; empty (false) when there is none.
    virtual std::string Hostname(ClientId id) = 0;
    virtual std::string ClientKey(ClientId id) = 0;
    virtual bool IsLocal(ClientId id) = 0;
};
