// The client list is shared by the threads that send to clients and the
// client threads that look up a client's details to check its command: a
// look-up never waits for a send in progress, so a set that arrives while a
// poll's bundles go out is not held back behind them.

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/Framing.h"
#include "server/ClientManagerImpl.h"
#include "server/MasterDeviceManager.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/TempDir.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

// Notes which clients have identified; nothing else.
class IdentifiedClients final : public MasterDeviceManager
{
public:
    void Run(StopCallback) override {}
    void RequestExit() override {}
    bool HandleClientCommand(const std::string&, ClientId) override { return true; }
    void OnClientDetails(ClientId id) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_identified.insert(id);
        }
        m_changed.notify_all();
    }
    void OnClientDisconnected(ClientId) override {}
    bool IsApproved(const std::string&, bool, const std::string&) override { return true; }
    void SetClientManager(ClientManager*) override {}

    bool waitFor(std::size_t count, std::chrono::seconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_identified.size() >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<ClientId> m_identified;
};

class ClientList : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_manager.emplace(&m_master);
        m_accepting = std::thread([this] { m_manager->Run([](std::uint32_t) {}); });
        ASSERT_TRUE(testsupport::waitUntil([&] { return m_manager->Port() != 0; }, 10s));
    }
    void TearDown() override
    {
        m_manager->RequestExit();
        m_accepting.join();
        m_manager.reset();
    }

    IdentifiedClients m_master;
    std::optional<ClientManagerImpl> m_manager;
    std::thread m_accepting;
};

TEST_F(ClientList, ALookUpDoesNotWaitForASendInProgress)
{
    testsupport::ProtocolClient first(m_manager->Port());
    first.sendDetails("first-pc", "first-key");
    ASSERT_TRUE(m_master.waitFor(1, 10s));
    testsupport::ProtocolClient second(m_manager->Port());
    second.sendDetails("second-pc", "second-key");
    ASSERT_TRUE(m_master.waitFor(2, 10s));

    // A send stopped half-way: its predicate runs under the client list, as
    // every send's does, and waits there until released.
    std::promise<void> inSend;
    std::mutex releaseMutex;
    std::condition_variable releaseChanged;
    bool released = false;
    const auto release = [&] {
        {
            std::lock_guard lock(releaseMutex);
            released = true;
        }
        releaseChanged.notify_all();
    };
    std::thread sending([&] {
        bool first = true;
        m_manager->SendWhere(FrameNetworkMessage("<set devid=\"1\"/>"), [&](ClientId) {
            if (first)
            {
                first = false;
                inSend.set_value();
                std::unique_lock lock(releaseMutex);
                releaseChanged.wait(lock, [&] { return released; });
            }
            return true;
        });
    });
    inSend.get_future().wait();

    auto lookUp = std::async(std::launch::async, [&] { return m_manager->Info(1); });
    const bool answered = lookUp.wait_for(5s) == std::future_status::ready;
    release();
    sending.join();

    ASSERT_TRUE(answered) << "the look-up waited for the send";
    const auto info = lookUp.get();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->hostname, "second-pc");
    EXPECT_EQ(info->clientKey, "second-key");
    // The send went on to both clients once released.
    EXPECT_TRUE(first.receiveStartingWith("<set devid=\"1\"", 5s).has_value());
    EXPECT_TRUE(second.receiveStartingWith("<set devid=\"1\"", 5s).has_value());
}

} // namespace
} // namespace servertest
