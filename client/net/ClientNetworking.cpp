/*
 * Turns connection events into ServerEvents for the registered consumers, and sends outgoing texts
 * to the connection map by id. Discovery feeds new connections into the same map, and they report
 * back through onConnectionEvent, mostly on network threads. Those threads share the consumer set
 * with callers, so m_consumerMutex guards it.
 */
#include "client/net/ClientNetworking.h"

#include "common/Logging.h"

namespace kvx {

ClientNetworkingImpl::ClientNetworkingImpl(const NetworkTimings& timings)
    : m_map(this, timings.keepAlivePeriod)
    , m_discovery(&m_map, timings.pingPeriod)
{
}

ClientNetworkingImpl::~ClientNetworkingImpl()
{
    {
        // Cleared first, so disconnects during destruction reach no consumer; stop() is the call
        // that still delivers them.
        std::lock_guard lock(m_consumerMutex);
        m_consumers.clear();
    }
    m_discovery.stop();
    // m_map's destructor joins the keep-alive thread and every receive thread.
}

void ClientNetworkingImpl::consume(const ClientEvent& event)
{
    m_map.sendTo(event.connectionId, event.text);
}

void ClientNetworkingImpl::start()
{
    // Winsock's start has no counterpart here.
    TRACE(TraceLifecycle, "Initialising client networking");
    m_discovery.start();
}

void ClientNetworkingImpl::stop()
{
    TRACE(TraceLifecycle, "Shutting down client networking");
    // Discovery ends first so that no announcement adds a connection after disconnectAll. The
    // mutex is taken only after disconnectAll, whose events lock it again on this thread.
    m_discovery.stop();
    m_map.disconnectAll();
    std::lock_guard lock(m_consumerMutex);
    m_consumers.clear();
}

void ClientNetworkingImpl::addServerEventConsumer(ServerEventConsumer* consumer)
{
    if (!consumer)
        return;
    std::lock_guard lock(m_consumerMutex);
    m_consumers.insert(consumer);
}

void ClientNetworkingImpl::removeServerEventConsumer(ServerEventConsumer* consumer)
{
    if (!consumer)
        return;
    // Waits for a delivery in progress, so once this returns the consumer is no longer called and
    // may be destroyed.
    std::lock_guard lock(m_consumerMutex);
    m_consumers.erase(consumer);
}

void ClientNetworkingImpl::onConnectionEvent(ServerConnection& connection, ConnectionEventType type,
                                             const std::string& text)
{
    ServerEvent event;
    event.connectionId = connection.id();
    event.text = text;
    event.budget = connection.receiveBudget();
    switch (type)
    {
    case ConnectionConnected:
        event.kind = ServerConnected;
        break;
    case ConnectionData:
        event.kind = ServerData;
        break;
    case ConnectionDisconnected:
        event.kind = ServerDisconnected;
        break;
    default:
        return;
    }
    notifyServerEventConsumers(event);
}

void ClientNetworkingImpl::notifyServerEventConsumers(const ServerEvent& event)
{
    std::lock_guard lock(m_consumerMutex);
    for (auto* consumer : m_consumers)
        consumer->consume(event);
}

std::shared_ptr<ClientNetworking> createClientNetworking(const NetworkTimings& timings)
{
    return std::make_shared<ClientNetworkingImpl>(timings);
}

} // namespace kvx
