#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/Client.h"
#include "server/StopCallback.h"

// What is known of one connected client, for choosing whom a message goes to.
struct ClientInfo
{
    ClientId id = 0;
    std::string hostname;
    std::string clientKey;
    bool isLocal = false;
    std::uint32_t peerAddress = 0; // IPv4, host order
};

// The server's TCP side: listens on a port the system chooses, keeps up to ten
// clients and sends framed messages to them. A send writes what the client's
// socket takes at once and queues the rest for the client's own sender
// thread, so no caller waits for a client's socket; a client that cannot take
// the message (closed, or too much waiting) is disconnected.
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
    // To every connected client whose details satisfy the predicate (called
    // under the client-list mutex: it must take no other lock of the server).
    virtual void SendToClientsWhere(const std::string& message,
                                    const std::function<bool(const ClientInfo&)>& predicate) = 0;
    // The details of the connected client with that id; nothing when none.
    virtual std::optional<ClientInfo> Info(ClientId id) = 0;
    // Whether the client with that id is connected and its peer can still
    // be told anything: false once the connection was reset or failed (a
    // peer that closed its connection answers the next bytes with a reset);
    // a peer that only ended its sending side still hears.
    virtual bool Hears(ClientId id) = 0;
    // The details of every connected client (at most a place each).
    virtual std::vector<ClientInfo> ConnectedClients() = 0;

    virtual std::size_t ConnectedClientCount() = 0;
    // The first listed client with that id; empty (false) when there is none.
    virtual std::string Hostname(ClientId id) = 0;
    virtual std::string ClientKey(ClientId id) = 0;
    virtual bool IsLocal(ClientId id) = 0;
};
