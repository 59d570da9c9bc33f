// Local clients connect, take their handshake and connect again while an
// interface is unplugged and plugged again and again, against the real
// server and emulator: what each connection is told of the devices is a view
// the server held, its handshake's list in its place among the arrivals and
// removals around it.

#include <atomic>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/robustness/DeviceClient.h"
#include "tests/robustness/QuietServerTest.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ServerTest.h"

namespace robustness {
namespace {

using namespace testsupport;

// The devices one connection was told of, message by message: its
// handshake's list and the arrivals add the devices they hold (a device may
// be told twice to come: an arrival sent as the connection took its place,
// then its handshake's list), a removal takes one away. A plugged interface
// is given a new id each time, so a device told to come after the
// connection was told it went, or told twice it went, is one the server no
// longer held: the client would keep it for good.
class DeviceView
{
public:
    // One frame the connection read.
    void note(const std::string& message)
    {
        constexpr std::string_view kDevice = "<device id=\"";
        constexpr std::string_view kRemoval = "<device-removal id=\"";
        if (message.starts_with("<device-arrival>"))
        {
            for (auto at = message.find(kDevice); at != std::string::npos; at = message.find(kDevice, at))
            {
                at += kDevice.size();
                const auto id = static_cast<std::uint32_t>(std::stoul(message.substr(at, 10)));
                if (m_gone.contains(id))
                    Fault("told device " + std::to_string(id) + " came after it was told it went");
                m_present.insert(id);
            }
        }
        else if (message.starts_with(kRemoval))
        {
            const auto id = static_cast<std::uint32_t>(std::stoul(message.substr(kRemoval.size(), 10)));
            if (!m_gone.insert(id).second)
                Fault("told twice that device " + std::to_string(id) + " went");
            m_present.erase(id);
        }
    }

    const std::string& fault() const { return m_fault; }
    const std::set<std::uint32_t>& devices() const { return m_present; }

private:
    void Fault(const std::string& what)
    {
        if (m_fault.empty())
            m_fault = what;
    }

    std::set<std::uint32_t> m_present;
    std::set<std::uint32_t> m_gone;
    std::string m_fault;
};

// A local client that connects, says who it is, reads up to the echo of the
// keep-alive sent with its details (its whole handshake is before it) and
// connects again, until stopped; every connection's view is checked.
class Reconnecter
{
public:
    Reconnecter(std::uint16_t port, std::string hostname)
        : m_thread([this, port, hostname = std::move(hostname)] {
            while (!m_stop && !m_failed)
                Connect(port, hostname);
        })
    {
    }
    ~Reconnecter() { stop(); }

    // Lets the connection under way finish, then joins the thread.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Whether a connection's view was unsound (it then stops), and, once
    // joined, the first fault.
    bool failed() const { return m_failed; }
    const std::string& fault() const { return m_fault; }
    int handshakes() const { return m_handshakes; }
    // Once joined: what the last connection that had its handshake was left
    // with.
    const std::set<std::uint32_t>& lastView() const { return m_lastView; }

private:
    void Connect(std::uint16_t port, const std::string& hostname)
    {
        try
        {
            ProtocolClient connection(port);
            connection.sendRaw(frame(detailsOf(hostname, kServerMachineGuid)) + frame("<keep-alive/>"));
            DeviceView view;
            bool answered = false;
            while (auto message = connection.receive(std::chrono::seconds(30)))
            {
                answered = *message == "<keep-alive/>";
                if (answered)
                    break;
                view.note(*message);
            }
            if (!view.fault().empty())
            {
                m_fault = "connection " + std::to_string(m_connections) + " of " + hostname + ": " + view.fault();
                m_failed = true;
            }
            if (answered)
            {
                ++m_handshakes;
                m_lastView = view.devices();
            }
            ++m_connections;
            connection.reset(); // leaves no connection waiting to close
        }
        catch (const std::runtime_error&)
        {
            // Not let in this time (the places full of connections that
            // have gone): it connects again.
        }
    }

    std::string m_fault;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::atomic<int> m_handshakes{0};
    int m_connections = 0;
    std::set<std::uint32_t> m_lastView;
    std::thread m_thread; // last: starts once the rest is made
};

using DeviceViews = QuietServerTest;

// A removal sent between a handshake's reading of the devices and its
// sending of them left the client told the device went, then listed it:
// the interface stayed in its window for good. The interface comes and goes
// as soon as the server has told a client of its last change, and eight
// clients take handshakes meanwhile; once it has settled (plugged), each
// client's last handshake holds it.
TEST_F(DeviceViews, EachConnectionIsToldOfDevicesInTheirPlaceAroundItsHandshake)
{
    constexpr int kClients = 8;
    const int plugs = kSanitizedBuild ? 8 : 16;
    StartEmulator({kQuindelQB.name});
    const std::uint16_t port = startQuietServer();
    DeviceClient watcher(port);
    auto id = watcher.waitForArrival(kQuindelQB.name);
    ASSERT_TRUE(id);

    std::vector<std::unique_ptr<Reconnecter>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<Reconnecter>(port, "view-" + std::to_string(i)));
    for (int plug = 0; plug < plugs && id; ++plug)
    {
        ASSERT_TRUE(m_emulator->control({"unplug", kQuindelQB.name}).ok());
        ASSERT_TRUE(watcher.waitForRemoval(*id));
        ASSERT_TRUE(m_emulator->control({"plug", kQuindelQB.name}).ok());
        id = watcher.waitForArrival(kQuindelQB.name, *id);
        ASSERT_TRUE(id) << "plug " << plug;
    }

    // Settled: a handshake each with the interface there.
    std::vector<int> before;
    for (const auto& client : clients)
        before.push_back(client->handshakes());
    for (std::size_t i = 0; i < clients.size(); ++i)
    {
        // The first connection to begin from now on lists it.
        const auto listedNow = [&] { return clients[i]->handshakes() > before[i] + 1 || clients[i]->failed(); };
        ASSERT_TRUE(waitUntil(listedNow, std::chrono::seconds(30))) << "client " << i;
    }
    for (std::size_t i = 0; i < clients.size(); ++i)
    {
        clients[i]->stop();
        EXPECT_EQ(clients[i]->fault(), "") << "client " << i;
        EXPECT_EQ(clients[i]->lastView(), std::set<std::uint32_t>{*id}) << "client " << i;
        std::cout << "client " << i << ": " << clients[i]->handshakes() << " handshakes\n";
    }
}

} // namespace
} // namespace robustness
