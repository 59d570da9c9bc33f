#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/ClientManager.h"

namespace testsupport {

// Records what is sent to each client, for the server's parts that send
// through the client manager (the master device manager, the approval
// announcer). Clients are added and removed by the test's thread while no
// send runs; sends may come from several threads.
class RecordingClientManager final : public ClientManager
{
public:
    struct Details
    {
        std::string hostname;
        std::string key;
        bool local = false;
        std::uint32_t address = 0x7F000001;
    };

    void add(ClientId id, Details details) { m_clients[id] = std::move(details); }
    void remove(ClientId id) { m_clients.erase(id); }

    void Run(StopCallback) override {}
    void RequestExit() override {}
    std::uint16_t Port() const override { return 0; }

    void SendToAll(const std::string& message) override
    {
        for (const auto& [id, details] : m_clients)
            record(id, message);
    }
    void SendToClient(ClientId id, const std::string& message) override
    {
        if (m_clients.contains(id))
            record(id, message);
    }
    void SendToHost(const std::string& hostname, const std::string& message) override
    {
        for (const auto& [id, details] : m_clients)
            if (details.hostname == hostname)
                record(id, message);
    }
    void SendWhere(const std::string& message, const std::function<bool(ClientId)>& predicate) override
    {
        for (const auto& [id, details] : m_clients)
            if (predicate(id))
                record(id, message);
    }
    void SendToClientsWhere(const std::string& message,
                            const std::function<bool(const ClientInfo&)>& predicate) override
    {
        for (const auto& [id, details] : m_clients)
            if (predicate(*Info(id)))
                record(id, message);
    }
    std::optional<ClientInfo> Info(ClientId id) override
    {
        if (!m_clients.contains(id))
            return std::nullopt;
        const Details& details = m_clients.at(id);
        return ClientInfo{id, details.hostname, details.key, details.local, details.address};
    }
    bool Hears(ClientId id) override { return m_clients.contains(id); }
    std::vector<ClientInfo> ConnectedClients() override
    {
        std::vector<ClientInfo> connected;
        for (const auto& [id, details] : m_clients)
            connected.push_back(*Info(id));
        return connected;
    }
    std::size_t ConnectedClientCount() override { return m_clients.size(); }
    std::string Hostname(ClientId id) override { return m_clients.contains(id) ? m_clients.at(id).hostname : ""; }
    std::string ClientKey(ClientId id) override { return m_clients.contains(id) ? m_clients.at(id).key : ""; }
    bool IsLocal(ClientId id) override { return m_clients.contains(id) && m_clients.at(id).local; }

    // The messages sent to a client since the last take, frame by frame.
    std::vector<std::string> take(ClientId id)
    {
        std::lock_guard lock(m_mutex);
        m_writes[id] = 0;
        return std::exchange(m_sent[id], {});
    }
    // How many sends those messages took.
    int writes(ClientId id)
    {
        std::lock_guard lock(m_mutex);
        return m_writes[id];
    }

private:
    // A send may carry several frames ("Length=" six hex digits, a space, the payload).
    void record(ClientId id, const std::string& message)
    {
        std::lock_guard lock(m_mutex);
        ++m_writes[id];
        for (std::size_t at = 0; at < message.size();)
        {
            ASSERT_GE(message.size() - at, 14u);
            ASSERT_EQ(message.compare(at, 7, "Length="), 0);
            const std::size_t length = std::stoul(message.substr(at + 7, 6), nullptr, 16);
            ASSERT_GE(message.size() - at - 14, length);
            m_sent[id].push_back(message.substr(at + 14, length));
            at += 14 + length;
        }
    }

    std::map<ClientId, Details> m_clients;
    std::mutex m_mutex;
    std::map<ClientId, std::vector<std::string>> m_sent;
    std::map<ClientId, int> m_writes;
};

} // namespace testsupport
