#pragma once

// Every server connection, keyed by the server's host name and port, and the
// keep-alive thread that sends "<keep-alive/>" to each connected server every
// 5 s from the moment the map is built until disconnectAll.
//
// The connection-map mutex guards the map; it is taken by the message thread
// and the keep-alive thread to find the connections they send to (the sends
// run outside it, and never wait for a socket), and by the discovery listener
// thread (purge; after a connect, the start of its threads, the client
// details and the insert). It is always the outermost lock of the
// networking. No connect and no socket wait runs under it.

#include "client/net/ServerConnection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class ServerConnectionMap
{
public:
    // Servers kept at once: only this machine's are asked, and a machine
    // runs one (a few while one is restarted or tried beside another). The
    // announcements of more are left unanswered (logged once, until there
    // is room again), and the servers kept are served as before.
    static constexpr std::size_t kMaxServers = 8;

    explicit ServerConnectionMap(ServerConnectionListener* listener,
                                 std::chrono::milliseconds keepAlivePeriod = std::chrono::seconds(5));
    ~ServerConnectionMap();
    ServerConnectionMap(const ServerConnectionMap&) = delete;
    ServerConnectionMap& operator=(const ServerConnectionMap&) = delete;

    // Sends on the connection with this id; nothing when there is none.
    void sendTo(ConnectionId id, std::string_view text);
    // Erases every connection that is no longer connected.
    void purgeDisconnected();
    // Stop: ends the keep-alive thread, disconnects every connection (its
    // listeners still hear it) and stops listening to them.
    void disconnectAll();

    // A valid announcement from `address` (host order): parses the body and,
    // for a (host name, port) not yet in the map while it holds fewer than
    // kMaxServers, connects (outside the
    // map's mutex, given up when `cancelled` says so or the map stops),
    // announces this client and inserts the connection.
    void onServerAnnouncement(std::uint32_t address, const std::string& body,
                              const std::function<bool()>& cancelled = {});

    std::size_t size() const;
    int stopState() const { return m_stopState.load(); }

private:
    void keepAliveLoop();

    // Whether an announcement is refused for want of room: the
    // map's mutex guards it.
    bool hasRoom(const std::pair<std::string, int>& key);

    std::atomic<int> m_stopState{0}; // 0 running, 1 stopping, 2 stopped
    bool m_full = false;             // announcements are left unanswered (logged once)
    std::map<std::pair<std::string, int>, std::shared_ptr<ServerConnection>> m_connections;
    mutable std::mutex m_mutex;
    ServerConnectionListener* const m_listener;
    const std::chrono::milliseconds m_keepAlivePeriod;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    std::unique_ptr<std::thread> m_keepAliveThread;
};
