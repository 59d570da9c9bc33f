#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "common/Socket.h"
#include "server/Discovery.h"

class ClientManager;

// Listens on the first free well-known discovery port and answers every
// valid discovery request with the server's TCP port, once it has one.
class DiscoveryImpl final : public Discovery
{
public:
    // Claims the "Discovery" singleton slot.
    explicit DiscoveryImpl(ClientManager* clientManager);
    ~DiscoveryImpl() override;

    void RequestExit() override;
    void Run(StopCallback stop) override;

private:
    void ListenAndAnswer();
    bool ReceivePing();
    void SendAnnouncement(const std::string& hostname);
    void CloseSocket(); // under the discovery mutex

    ClientManager* const m_clientManager;
    UdpSocket m_socket;
    SocketAddress m_sender;                  // of the last datagram; discovery thread only
    std::mutex m_mutex;                      // the discovery mutex: the socket's life
    std::condition_variable m_exitRequested; // ends the pause between cycles
    std::atomic<bool> m_running{true};
};
