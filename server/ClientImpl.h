#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/Socket.h"
#include "server/Client.h"

// One accepted connection and its receive thread, which reads the client's
// frames, echoes keep-alives, stores client details and hands every other
// message to the observers (the client manager), one at a time.
class ClientImpl final : public Client
{
public:
    // Takes the accepted socket over and, unless DISABLE_KEEPALIVE is set,
    // gives it the keep-alive time-out for receiving and sending. Throws when
    // the time-outs cannot be set. The receive thread starts with
    // StartReceiving, once the observers are attached.
    ClientImpl(ClientId id, std::unique_ptr<TcpSocket> socket);
    ~ClientImpl() override; // closes the connection and joins the thread

    void StartReceiving();

    bool Send(const std::string& message) override;
    bool SendRaw(const char* data, std::size_t length) override;
    bool IsConnected() const override { return m_connected.load(); }
    void Disconnect() override;
    std::string TakeReceivedData() override;
    std::string ClientKey() const override;
    std::string Hostname() const override;
    ClientId Id() const override { return m_id; }
    bool IsLocal() const override { return m_isLocal; }

private:
    void ReceiveLoop();
    void HandleMessage(const std::string& payload);
    bool SendData(const char* data, std::size_t length);

    std::unique_ptr<TcpSocket> m_socket;
    std::atomic<bool> m_connected{true};
    const ClientId m_id;
    const bool m_isLocal;
    const std::string m_address; // peer "address:port", for the log lines
    std::thread m_receiveThread;
    mutable std::mutex m_detailsMutex; // innermost lock
    std::string m_hostname;
    std::string m_clientKey;
    std::string m_receivedText; // receive thread only
};
