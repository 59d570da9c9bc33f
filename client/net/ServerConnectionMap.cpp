#include "client/net/ServerConnectionMap.h"

#include "common/Logging.h"
#include "common/ProtocolVocabulary.h"
#include "platform/ThreadName.h"

#include <tinyxml2.h>

#include <cstring>
#include <exception>
#include <vector>

ServerConnectionMap::ServerConnectionMap(ServerConnectionListener* listener, std::chrono::milliseconds keepAlivePeriod)
    : m_listener(listener)
    , m_keepAlivePeriod(keepAlivePeriod)
{
    m_keepAliveThread = std::make_unique<std::thread>([this] { keepAliveLoop(); });
}

ServerConnectionMap::~ServerConnectionMap()
{
    if (m_stopState.load() == 0)
    {
        m_stopState = 1;
        std::lock_guard wakeLock(m_wakeMutex);
        m_wake.notify_all();
    }
    if (m_keepAliveThread && m_keepAliveThread->joinable())
        m_keepAliveThread->join();
    std::map<std::pair<std::string, int>, std::shared_ptr<ServerConnection>> connections;
    {
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
    }
    connections.clear(); // each destructor joins its receive thread, outside the map mutex
}

void ServerConnectionMap::sendTo(ConnectionId id, std::string_view text)
{
    // The send itself runs outside the map's mutex (it never waits for the
    // socket either): no sender holds up another.
    std::shared_ptr<ServerConnection> target;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [key, connection] : m_connections)
        {
            if (connection->id() == id)
                target = connection;
        }
    }
    if (target)
        target->send(text);
}

void ServerConnectionMap::purgeDisconnected()
{
    std::vector<std::shared_ptr<ServerConnection>> dropped;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();)
        {
            if (!it->second->isConnected())
            {
                dropped.push_back(std::move(it->second));
                it = m_connections.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    // Their receive threads are joined here, with no lock held: a receive
    // thread may still be reporting its disconnect.
}

void ServerConnectionMap::disconnectAll()
{
    {
        std::lock_guard lock(m_mutex);
        {
            std::lock_guard wakeLock(m_wakeMutex);
            m_stopState = 1;
            m_wake.notify_all();
        }
        for (auto& [key, connection] : m_connections)
        {
            connection->disconnect();
            connection->removeListener(m_listener);
        }
        m_stopState = 2;
    }
}

std::size_t ServerConnectionMap::size() const
{
    std::lock_guard lock(m_mutex);
    return m_connections.size();
}

void ServerConnectionMap::keepAliveLoop()
{
    platform::setCurrentThreadName("kvx-keepalive");
    try
    {
        auto last = std::chrono::steady_clock::now();
        std::unique_lock wakeLock(m_wakeMutex);
        while (m_stopState.load() == 0)
        {
            // Sleeps until the next keep-alive is due, and wakes at once on
            // stop (set before the notify, under the wake mutex).
            if (m_wake.wait_until(wakeLock, last + m_keepAlivePeriod, [this] { return m_stopState.load() != 0; }))
                break;
            wakeLock.unlock();
            std::vector<std::shared_ptr<ServerConnection>> connected;
            {
                std::lock_guard lock(m_mutex);
                for (auto& [key, connection] : m_connections)
                {
                    if (connection->isConnected())
                        connected.push_back(connection);
                }
            }
            for (const auto& connection : connected)
            {
                Trace(TraceXmlMessages, "\n\n-------- Client to Server --------\n", kKeepAliveMessage, "\n\n");
                connection->send(kKeepAliveMessage);
            }
            connected.clear();
            last = std::chrono::steady_clock::now();
            wakeLock.lock();
        }
    }
    catch (const std::exception&)
    {
        LogError("Error running keep alive thread");
    }
}

void ServerConnectionMap::onServerAnnouncement(std::uint32_t address, const std::string& body,
                                               const std::function<bool()>& cancelled)
{
    tinyxml2::XMLDocument document;
    if (document.Parse(body.c_str(), body.size()) != tinyxml2::XML_SUCCESS)
        return;
    const auto* element = document.FirstChildElement(protocol::kServerAnnouncementElement.data());
    if (!element)
        return;
    const char* app = element->Attribute(protocol::kAppAttribute.data());
    if (protocol::kDiscoveryApp != (app ? app : ""))
        return;
    if (element->IntAttribute(protocol::kVersionAttribute.data(), 0) != protocol::kDiscoveryVersion)
        return;
    const char* hostName = element->Attribute(protocol::kHostnameAttribute.data());
    if (!hostName || !*hostName)
        return;
    const int port = element->IntAttribute(protocol::kPortAttribute.data(), 0);
    if (port <= 0 || port > 0xFFFF)
        return;

    const auto key = std::make_pair(std::string(hostName), port);
    {
        std::lock_guard lock(m_mutex);
        if (m_stopState.load() != 0 || m_connections.count(key) || !hasRoom(key))
            return;
    }
    // The connect runs outside the map's mutex: a port that does not answer
    // holds only this thread (up to the connect's deadline, or until a stop),
    // never the sends of the message thread or the keep-alives.
    auto connection = std::make_shared<ServerConnection>(hostName, address, port, m_listener);
    connection->open([&] { return m_stopState.load() != 0 || (cancelled && cancelled()); });

    std::lock_guard lock(m_mutex);
    if (m_stopState.load() != 0 || m_connections.count(key) || !hasRoom(key))
        return; // stopping: no new connection would ever be disconnected
    // Receiving starts under the mutex: a message the model sends on hearing
    // of the connection waits for it and then finds the connection here.
    connection->startReceiving();
    connection->announceClient();
    m_connections.emplace(key, std::move(connection));
}

bool ServerConnectionMap::hasRoom(const std::pair<std::string, int>& key)
{
    if (m_connections.size() < kMaxServers)
    {
        m_full = false;
        return true;
    }
    if (!m_full)
        LogError("Server announcement of ", key.first, ":", key.second, " left unanswered: ", m_connections.size(),
                 " servers are connected (at most ", kMaxServers, "); further ones are not logged");
    m_full = true;
    return false;
}
