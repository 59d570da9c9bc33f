// The client model against a scripted server that sends what no server
// serves: more devices than a server has, descriptions beyond every
// interface, floods of what cannot be merged, announcements of servers
// without end. Nothing of it is built, each refusal is logged, what waits
// for the window is bounded, and what a server may send is still taken.

#include "client/model/AudioSystemModel.h"
#include "client/model/Device.h"
#include "client/model/Server.h"
#include "common/Settings.h"
#include "tests/client/ClientModelServerTest.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/client/FakeServer.h"
#include "tests/client/HostileFloods.h"
#include "tests/support/PeakResident.h"
#include "tests/support/Sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

using namespace clienttest;

namespace {

std::string device(int id, const std::string& content = {})
{
    return "<device id=\"" + std::to_string(id) + "\" model=\"M\"><nickname id=\"1\"/>" + content + "</device>";
}

std::string arrival(const std::string& devices)
{
    return "<device-arrival>" + devices + "</device-arrival>";
}

class HostileServer : public ::testing::Test
{
protected:
    HostileServer()
    {
        DiscoveryPorts = {m_responder.port(), 0};
        m_responder.setAnnouncement("<server-announcement app=\"BRISANE-CONTROL\" version=\"4\" hostname=\"evil\" "
                                    "port=\"" +
                                    std::to_string(m_server.port()) + "\"/>");
        m_model = createAudioSystemModel();
        m_processor = std::make_unique<ModelEventProcessor>(*m_model);
        m_model->addListener(m_processor.get());
        m_model->start();
        m_peer = m_server.accept();
    }
    ~HostileServer() override
    {
        m_model->removeListener(m_processor.get());
        m_model->stop();
        DiscoveryPorts = {kDefaultDiscoveryPorts[0], kDefaultDiscoveryPorts[1]};
    }

    // Sends the nickname of device `id` and waits until the model has it:
    // everything sent before has been applied.
    bool sync(int id, const std::string& nickname)
    {
        m_peer->send("<set devid=\"" + std::to_string(id) + "\"><item id=\"1\" value=\"" + nickname + "\"/></set>");
        return m_loop.runUntil([&] {
            const auto found = m_model->getDevices().find({m_connection, id});
            return found && found->getNicknameValue() == nickname;
        });
    }

    MessageLoop m_loop;
    FakeResponder m_responder;
    FakeServer m_server;
    std::shared_ptr<AudioSystemModel> m_model;
    std::unique_ptr<ModelEventProcessor> m_processor;
    std::shared_ptr<FakePeer> m_peer;
    ConnectionId m_connection = 0;
};

} // namespace

TEST_F(HostileServer, WhatNoServerServesIsRefusedAndLogged)
{
    LogCapture log;
    ASSERT_TRUE(m_peer);
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getServers().size() == 1; }));
    m_connection = m_model->getServers().getServers().begin()->first;

    // More devices in one arrival than a server has: none is built.
    std::string sixteen;
    for (int id = 100; id < 116; ++id)
        sixteen += device(id);
    m_peer->send(arrival(sixteen));
    // Descriptions beyond every interface, as a hostile server sent them
    // (3,000 inputs and outputs, 300 mixes), and endless lists of choices.
    m_peer->send(arrival(device(200, "<inputs>" + repeated("<analogue><gain id=\"9\"/></analogue>", 3000) +
                                         "</inputs><outputs>" +
                                         repeated("<analogue><gain id=\"9\"/></analogue>", 3000) + "</outputs>")));
    m_peer->send(arrival(
        device(201, "<mixer><mixes>" + repeated("<mix><input><gain/></input></mix>", 300) + "</mixes></mixer>")));
    m_peer->send(arrival(device(202, "<clocking><sample-rate id=\"5\">" + repeated("<enum value=\"48000\"/>", 10000) +
                                         "</sample-rate></clocking>")));
    m_peer->send(
        arrival(device(203, "<settings><halo-settings><available-colours>" + repeated("<enum value=\"red\"/>", 33) +
                                "</available-colours></halo-settings></settings>")));
    // An item id no int holds would be dropped and its values lost.
    m_peer->send(arrival(device(204, "<outputs><analogue><gain id=\"99999999999\"/></analogue></outputs>")));

    // A server's fifteen devices, one arrival each, are built; a sixteenth is not.
    for (int id = 1; id <= static_cast<int>(Server::kMaxDevices); ++id)
        m_peer->send(arrival(device(id)));
    m_peer->send(arrival(device(16)));
    // One it has already may come again.
    m_peer->send(arrival(device(15, "<snapshot id=\"2\"/>")));
    ASSERT_TRUE(sync(15, "last"));

    EXPECT_EQ(m_model->getDevices().size(), Server::kMaxDevices);
    for (const int refused : {100, 115, 200, 201, 202, 203, 204, 16})
        EXPECT_FALSE(m_model->getDevices().find({m_connection, refused})) << refused;
    EXPECT_TRUE(m_model->getDevices().find({m_connection, 15})->getSnapshot());
    EXPECT_TRUE(log.contains("Device arrival refused: 16 devices (at most 15)")) << log.text();
    EXPECT_TRUE(log.contains("Device description refused: 3000 inputs (at most 132)"));
    EXPECT_TRUE(log.contains("Device description refused: 300 mixes (at most 16)"));
    EXPECT_TRUE(log.contains("Device description refused: 10000 values of sample-rate (at most 32)"));
    EXPECT_TRUE(log.contains("Device description refused: 33 values of available-colours (at most 32)"));
    EXPECT_TRUE(log.contains("Device description refused: item id 99999999999 of gain does not fit"));
    EXPECT_TRUE(log.contains("Device arrival refused: the server has 15 devices already"));
}

// Messages a server never sends, each within the frame a server may send:
// more elements than any server message holds, and elements nested deeper
// than any description. Each is refused with an error line before it is
// parsed (a parse would take many times the text), and what follows is
// still taken.
TEST_F(HostileServer, MessagesBeyondWhatAServerSendsAreRefusedBeforeTheirParse)
{
    LogCapture log;
    ASSERT_TRUE(m_peer);
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getServers().size() == 1; }));
    m_connection = m_model->getServers().getServers().begin()->first;
    m_peer->send(arrival(device(1)));
    ASSERT_TRUE(sync(1, "first"));

    const auto limit = AudioSystemModel::kMaxServerMessageElements;
    const std::string items = repeated("<item id=\"1\" value=\"flood\"/>", limit);
    m_peer->send("<set devid=\"1\">" + items + "</set>");
    m_peer->send(repeated("<a>", 50000) + repeated("</a>", 50000));
    // One element fewer is a message like any other.
    m_peer->send("<set devid=\"1\">" + items.substr(0, items.size() / limit * (limit - 1)) + "</set>");
    ASSERT_TRUE(m_loop.runUntil([&] {
        return m_model->getDevices().find({m_connection, 1})->getNicknameValue() == "flood";
    }));
    ASSERT_TRUE(sync(1, "last"));

    EXPECT_TRUE(log.contains("Server message refused: " + std::to_string(limit + 1) + " elements (at most " +
                             std::to_string(limit) + ")"))
        << log.text();
    EXPECT_TRUE(log.contains("Server message refused: elements nested deeper than 64")) << log.text();
    EXPECT_FALSE(log.contains("Error parsing XML from server"));
}

namespace {

std::string announcement(const std::string& hostName, std::uint16_t port)
{
    return "<server-announcement app=\"BRISANE-CONTROL\" version=\"4\" hostname=\"" + hostName + "\" port=\"" +
           std::to_string(port) + "\"/>";
}

// A well-behaved server beside one that floods the window with what cannot
// be merged.
class FloodingServer : public ::testing::TestWithParam<Flood>
{
protected:
    FloodingServer()
    {
        DiscoveryPorts = {m_goodResponder.port(), m_evilResponder.port()};
        m_goodResponder.setAnnouncement(announcement("studio", m_goodServer.port()));
        m_evilResponder.setAnnouncement(announcement("evil", m_evilServer.port()));
        m_model = createAudioSystemModel();
        m_processor = std::make_unique<ModelEventProcessor>(*m_model);
        m_model->addListener(m_processor.get());
        m_model->start();
        m_good = m_goodServer.accept();
        m_evil = m_evilServer.accept();
    }
    ~FloodingServer() override
    {
        m_model->removeListener(m_processor.get());
        m_model->stop();
        DiscoveryPorts = {kDefaultDiscoveryPorts[0], kDefaultDiscoveryPorts[1]};
    }

    std::shared_ptr<Device> goodDevice()
    {
        for (const auto& [id, server] : m_model->getServers().getServers())
            if (server->getHostName() == "studio")
                return m_model->getDevices().find({id, 1});
        return nullptr;
    }

    MessageLoop m_loop;
    FakeResponder m_goodResponder, m_evilResponder;
    FakeServer m_goodServer, m_evilServer;
    std::shared_ptr<AudioSystemModel> m_model;
    std::unique_ptr<ModelEventProcessor> m_processor;
    std::shared_ptr<FakePeer> m_good, m_evil;
};

} // namespace

// What one server has waiting for the window is bounded: a server that
// sends faster than the window takes waits on its own socket. The window's
// memory stays small, a click on another server's device is sent, and a
// change on that server is shown, while the flood goes on.
TEST_P(FloodingServer, WaitsOnItsOwnSocketWhileTheWindowServesTheOthers)
{
    using namespace std::chrono_literals;
    ASSERT_TRUE(m_good && m_evil);
    m_good->send(arrival(device(1)));
    ASSERT_TRUE(m_loop.runUntil([&] { return goodDevice() != nullptr; }));
    const auto device = goodDevice();
    const long before = testsupport::residentKb();
    testsupport::PeakResident peak;

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> sentBytes{0};
    std::thread flooder([&] {
        // The old window took everything: stop before the machine runs out.
        for (long i = 0; !stop && sentBytes < 400u * 1024 * 1024; ++i)
        {
            const auto message = GetParam().message(i);
            m_evil->send(message);
            sentBytes += message.size();
        }
    });
    m_loop.runFor(500ms); // what may wait has filled

    // A click on the other server's device, as the window's input comes.
    juce::MessageManager::callAsync([device] { device->setNickname("click"); });
    const bool clickSent = m_loop.runUntil(
        [&] {
            for (auto message = m_good->next(0ms); !message.empty(); message = m_good->next(0ms))
                if (message.find("click") != std::string::npos)
                    return true;
            return false;
        },
        testsupport::answeredWithin(1s));
    // A change made on the well-behaved server.
    m_good->send("<set devid=\"1\"><item id=\"1\" value=\"changed\"/></set>");
    const bool shown =
        m_loop.runUntil([&] { return device->getNicknameValue() == "changed"; }, testsupport::answeredWithin(2s));
    const bool flooding = sentBytes < 400u * 1024 * 1024;

    stop = true;
    m_evil->close();
    flooder.join();
    const long peakKb = peak.stop();
    EXPECT_TRUE(flooding) << "the server sent all it had before the window was asked";
    EXPECT_TRUE(clickSent) << "the click on the other server's device was not sent within 1 s";
    EXPECT_TRUE(shown) << "the other server's change was not shown within 2 s";
    if (!testsupport::kSanitizedBuild)
    {
        EXPECT_LT(peakKb - std::min(peakKb, before), 64 * 1024) << "resident grew from " << before << " kB";
    }
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodingServer, ::testing::ValuesIn(hostileFloods()),
                         [](const auto& info) { return std::string(info.param.name); });

// Announcements of new servers without end: the window keeps a bounded
// number of servers, says once that it leaves the others unanswered, and
// still serves the one it has.
TEST(DiscoveryFlood, ServersAreBoundedAndTheOnesKeptAreServed)
{
    using namespace std::chrono_literals;
    MessageLoop loop;
    FakeResponder responder;
    FakeServer server;
    DiscoveryPorts = {responder.port(), 0};
    responder.setAnnouncement(announcement("studio", server.port()));
    auto model = createAudioSystemModel();
    ModelEventProcessor processor(*model);
    model->addListener(&processor);
    LogCapture log;
    model->start();
    const auto good = server.accept();
    ASSERT_TRUE(good);
    good->send(arrival(device(1)));
    ConnectionId studio = 0;
    ASSERT_TRUE(loop.runUntil([&] {
        for (const auto& [id, known] : model->getServers().getServers())
            if (known->getHostName() == "studio" && model->getDevices().find({id, 1}))
                studio = id;
        return studio != 0;
    }));
    ASSERT_FALSE(responder.waitDatagram(1).empty());
    const long before = testsupport::residentKb();
    testsupport::PeakResident peak;

    // 200 a second, each with a new host name, for 3 s.
    const auto start = std::chrono::steady_clock::now();
    std::size_t most = 0;
    for (int i = 0; i < 600; ++i)
    {
        responder.sendToLastSender(frame(announcement("evil-" + std::to_string(i), server.port())));
        loop.runUntil([&] { return std::chrono::steady_clock::now() >= start + i * 5ms; }, 1s);
        most = std::max(most, model->getServers().size());
    }
    loop.runFor(500ms);
    most = std::max(most, model->getServers().size());
    good->send("<set devid=\"1\"><item id=\"1\" value=\"changed\"/></set>");
    const bool shown = loop.runUntil(
        [&] {
            return model->getDevices().find({studio, 1})->getNicknameValue() == "changed";
        },
        testsupport::answeredWithin(2s));
    const long peakKb = peak.stop();
    model->removeListener(&processor);
    model->stop();
    DiscoveryPorts = {kDefaultDiscoveryPorts[0], kDefaultDiscoveryPorts[1]};

    EXPECT_LE(most, ServerConnectionMap::kMaxServers);
    EXPECT_GE(most, 2u) << "announcements of new servers are still answered while there is room";
    EXPECT_EQ(log.count("left unanswered"), 1u) << log.text();
    EXPECT_TRUE(log.contains("left unanswered: 8 servers are connected (at most 8)")) << log.text();
    EXPECT_TRUE(shown);
    if (!testsupport::kSanitizedBuild)
    {
        EXPECT_LT(peakKb - std::min(peakKb, before), 64 * 1024) << "resident grew from " << before << " kB";
    }
}
