#pragma once

// Finding servers: the pinger thread sends the discovery datagram to
// 127.0.0.1 on every discovery port (common/Settings.h DiscoveryPorts) at
// once and then every 5 s; the listener thread receives the servers'
// announcements and hands each valid one to the connection map, which
// connects to every (host name, port) it does not hold yet.
//
// Only announcements from loopback addresses are taken: the client asks only
// this machine, and the announcement's sender gets this machine's host name
// and identifier.

#include "common/Socket.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ServerConnectionMap;

// The discovery socket: opened and closed under its mutex; sendto and
// recvfrom need no lock.
class UdpClientSocket
{
public:
    UdpClientSocket() = default;
    ~UdpClientSocket();
    UdpClientSocket(const UdpClientSocket&) = delete;
    UdpClientSocket& operator=(const UdpClientSocket&) = delete;

    // Create (exclusive address use), bind to a port of the system's choice,
    // enable broadcast. Throws "Socket already created", "Failed to create a
    // socket: ", "UdpClientSocket bind failed: ", "Failed to bind a socket: ",
    // "Socket bind failed: " or "Failed to enable broadcasting: " (each with
    // the error text, each written as an error line first).
    void Open();
    void Close();
    // Sends the datagram to 127.0.0.1 on each port; a failed send is tried
    // once more, then traced.
    void SendDiscovery(const std::string& datagram, const std::uint16_t* ports, std::size_t count);
    // One datagram into `buffer`; the sender goes to `from`.
    long Receive(char* buffer, std::size_t size, SocketAddress& from);
    std::uint16_t Port() const { return m_socket.Port(); }

private:
    UdpSocket m_socket;
    std::mutex m_mutex;
};

// The framed "client-discovery" datagram (68 bytes), built once.
const std::string& makeDiscoveryDatagram();

class DiscoveryClient
{
public:
    explicit DiscoveryClient(ServerConnectionMap* map, std::chrono::milliseconds pingPeriod = std::chrono::seconds(5));
    ~DiscoveryClient();
    DiscoveryClient(const DiscoveryClient&) = delete;
    DiscoveryClient& operator=(const DiscoveryClient&) = delete;

    // Opens the socket, then starts the pinger and the listener. Throws when
    // the socket cannot be opened (nothing is started then).
    void start();
    // Sets the stop flag, closes the socket, joins both threads.
    void stop();

    bool running() const { return m_pinger != nullptr && !m_stop.load(); }
    std::uint16_t port() const { return m_socket->Port(); }

private:
    void pingerLoop();
    void listenerLoop();

    std::unique_ptr<std::thread> m_pinger;
    std::unique_ptr<std::thread> m_listener;
    std::atomic<bool> m_stop{false};
    std::shared_ptr<UdpClientSocket> m_socket;
    ServerConnectionMap* const m_map;
    const std::chrono::milliseconds m_pingPeriod;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
};
