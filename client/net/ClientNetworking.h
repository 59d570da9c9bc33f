#pragma once

// The one object through which the client model reaches the network: the
// connections and their keep-alive, discovery, and the two event streams.
// Texts pass through unchanged in both directions; nothing here knows XML
// beyond the discovery messages.

#include "client/net/DiscoveryClient.h"
#include "client/net/ServerConnectionMap.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

// A message for one server: one complete XML text, without framing.
struct ClientEvent
{
    ConnectionId connectionId = 0;
    std::string text;
};

enum ServerEventKind : int
{
    ServerConnected = 0,   // text: the synthesised announcement
    ServerData = 1,        // text: one server message
    ServerDisconnected = 2 // text: empty
};

// An event from one server.
struct ServerEvent
{
    ConnectionId connectionId = 0;
    int kind = ServerData;
    std::string text;
    // The connection's count of what waits for the message thread: a
    // consumer that keeps the event charges it there until it is taken
    // (none for events of no connection's).
    std::shared_ptr<ReceiveBudget> budget;
};

class ClientEventConsumer
{
public:
    virtual ~ClientEventConsumer() = default;
    virtual void consume(const ClientEvent& event) = 0;
};

class ServerEventConsumer
{
public:
    virtual ~ServerEventConsumer() = default;
    // Called on network threads (and the stopping thread), under the
    // connection's listener mutex and the networking's consumer mutex: it
    // must not call back into the networking.
    virtual void consume(const ServerEvent& event) = 0;
};

namespace kvx {

// Periods of the networking; the defaults are the product's, tests shorten them.
struct NetworkTimings
{
    std::chrono::milliseconds keepAlivePeriod{std::chrono::seconds(5)};
    std::chrono::milliseconds pingPeriod{std::chrono::seconds(5)};
};

class ClientNetworking : public ClientEventConsumer
{
public:
    ~ClientNetworking() override = default;
    // Sends the event's text on the connection with its id (message thread).
    void consume(const ClientEvent& event) override = 0;
    // Opens the discovery socket and starts the pinger and the listener.
    // Throws with the socket's error texts; a second start throws "Socket
    // already created" and changes nothing.
    virtual void start() = 0;
    // Ends discovery and every connection (their disconnected events still
    // reach the consumers), then forgets the consumers.
    virtual void stop() = 0;
    virtual void addServerEventConsumer(ServerEventConsumer* consumer) = 0;
    virtual void removeServerEventConsumer(ServerEventConsumer* consumer) = 0;
};

class ClientNetworkingImpl : public ClientNetworking, private ServerConnectionListener
{
public:
    explicit ClientNetworkingImpl(const NetworkTimings& timings = {});
    ~ClientNetworkingImpl() override;

    void consume(const ClientEvent& event) override;
    void start() override;
    void stop() override;
    void addServerEventConsumer(ServerEventConsumer* consumer) override;
    void removeServerEventConsumer(ServerEventConsumer* consumer) override;

    ServerConnectionMap& connections() { return m_map; }
    DiscoveryClient& discovery() { return m_discovery; }

private:
    void onConnectionEvent(ServerConnection& connection, ConnectionEventType type, const std::string& text) override;
    void notifyServerEventConsumers(const ServerEvent& event);

    ServerConnectionMap m_map;
    DiscoveryClient m_discovery;
    std::mutex m_consumerMutex;
    std::set<ServerEventConsumer*> m_consumers;
};

std::shared_ptr<ClientNetworking> createClientNetworking(const NetworkTimings& timings = {});

} // namespace kvx
