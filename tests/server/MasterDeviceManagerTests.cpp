// The master device manager in process: device classes, subscriptions,
// approvals and the device thread, with a recording client manager.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "server/ApprovalList.h"
#include "server/MasterDeviceManagerImpl.h"
#include "server/model/DeviceManager.h"
#include "tests/server/RecordingClientManager.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::RecordingClientManager;
using testsupport::TempDir;

// The key make() gives the approval list as the server's own. A test client that carries it and is
// also marked local plays the client on the server's machine.
constexpr const char* kOwnKey = "own-key";

// Nothing is built until a test calls make(), so a test can replace Classes.xml first. The
// managers are locals of the test bodies and are therefore destroyed before the recorder and the
// folder they use.
class MasterDeviceManagerTest : public ::testing::Test
{
protected:
    // A valid list by default, for the tests that don't care about classes. The folder member
    // exists by the time this body runs.
    MasterDeviceManagerTest()
    {
        testsupport::writeFile(classesFile(), "<classes><class name=\"Velk\">Velk VA</class></classes>");
    }

    std::filesystem::path classesFile() const { return m_folder.path() / "Classes.xml"; }
    std::filesystem::path authFile() const { return m_folder.path() / "auth.csv"; }

    // The class list is read during construction, so Classes.xml must have its content before this
    // call. An exception from the constructor passes on to the test, and a second call fails while
    // an earlier manager is alive.
    std::unique_ptr<MasterDeviceManagerImpl> make()
    {
        auto manager = std::make_unique<MasterDeviceManagerImpl>(std::make_unique<ApprovalImpl>(kOwnKey, authFile()),
                                                                 classesFile());
        // The manager gets a plain pointer to the fixture's recorder, which stays owned by the
        // fixture.
        manager->SetClientManager(&m_clients);
        return manager;
    }

    TempDir m_folder;
    RecordingClientManager m_clients;
};

TEST_F(MasterDeviceManagerTest, ClassListMapsEachModelToItsLastClass)
{
    // Model X stands under Velk and again under Quindel, so the later entry replaces the earlier
    // one. The element that is not a class is skipped without failing the load, which leaves two
    // entries from four elements.
    testsupport::writeFile(classesFile(), "<classes>"
                                          "<class name=\"Velk\">X</class>"
                                          "<class name=\"Moravel\">Moravel MA (3rd Gen)</class>"
                                          "<other/>"
                                          "<class name=\"Quindel\">X</class>"
                                          "</classes>");
    auto manager = make();
    EXPECT_EQ(manager->DeviceClassFor("X"), "Quindel");
    EXPECT_EQ(manager->DeviceClassFor("Moravel MA (3rd Gen)"), "Moravel");
    // Lookup is case-sensitive, and an unknown model gives an empty string, not an error.
    EXPECT_EQ(manager->DeviceClassFor("x"), "");
    EXPECT_EQ(manager->DeviceClasses().size(), 2u);
}

TEST_F(MasterDeviceManagerTest, AClassListWithoutAValidClassFailsTheConstruction)
{
    // In turn: a wrong root element, a root without classes, a class with another attribute ahead
    // of its name, and text that breaks off. They all have to end in the same error.
    for (const char* text : {"<devices><class name=\"Velk\">A</class></devices>", "<classes/>",
                             "<classes><class id=\"1\" name=\"Velk\">A</class></classes>", "<classes><class"})
    {
        SCOPED_TRACE(text);
        testsupport::writeFile(classesFile(), text);
        try
        {
            make();
            ADD_FAILURE() << "no error";
        }
        catch (const std::runtime_error& e)
        {
            // The file name and the text are joined without a separator, and the exact comparison
            // holds the message to that.
            EXPECT_STREQ(e.what(), "Classes.xmlNo valid device classes found");
        }
    }
    // The slot is free again: a valid list loads.
    testsupport::writeFile(classesFile(), "<classes><class name=\"Velk\">A</class></classes>");
    // C++ runs no destructor for an object whose constructor threw, so the failed attempts above
    // must have given the slot back while unwinding.
    EXPECT_NO_THROW(make());
}

TEST_F(MasterDeviceManagerTest, ASecondInstanceIsASingletonViolation)
{
    // Kept in a named variable so that it is still alive when the second one is tried.
    auto first = make();
    try
    {
        make();
        ADD_FAILURE() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "MasterDeviceManager singleton violation");
    }
}

TEST_F(MasterDeviceManagerTest, SubscriptionsEndWithUnsubscribeTheClientOrTheDevice)
{
    auto manager = make();
    m_clients.add(1, {"pc", kOwnKey, true});
    m_clients.add(2, {"pc", kOwnKey, true});
    // Without a subscribe attribute the command counts as a subscription, the same as with "true"
    // in the next one.
    ASSERT_TRUE(manager->HandleClientCommand("<device-subscribe devid=\"7\"/>", 1));
    ASSERT_TRUE(manager->HandleClientCommand("<device-subscribe devid=\"7\" subscribe=\"true\"/>", 1));
    ASSERT_TRUE(manager->HandleClientCommand("<device-subscribe devid=\"8\"/>", 1));
    ASSERT_TRUE(manager->HandleClientCommand("<device-subscribe devid=\"7\"/>", 2));
    // Four commands leave three pairs, because the repeated {1, 7} is not listed twice.
    EXPECT_EQ(manager->Subscriptions(), (std::vector<Subscription>{{1, 7}, {1, 8}, {2, 7}}));
    // Every subscribe answers everybody, also a repeated one.
    EXPECT_EQ(m_clients.take(2).size(), 4u);

    // Changed items reach the subscribers of that device only.
    manager->OnItemsChanged(8, "<item id=\"2\" value=\"1\"/>");
    // Only the last message is compared, since the answers to the four subscriptions are still
    // recorded for client 1.
    EXPECT_EQ(m_clients.take(1).back(), "<set devid=\"8\"><item id=\"2\" value=\"1\"/></set>");
    EXPECT_TRUE(m_clients.take(2).empty());

    // An unsubscribe for a pair not listed changes nothing and sends nothing.
    ASSERT_TRUE(manager->HandleClientCommand("<device-subscribe devid=\"9\" subscribe=\"0\"/>", 2));
    // This pair is listed and goes away, yet the check below finds no message: a successful
    // unsubscribe is silent too. Both "0" and "false" unsubscribe, and the order of the attributes
    // doesn't matter.
    ASSERT_TRUE(manager->HandleClientCommand("<device-subscribe subscribe=\"false\" devid=\"7\"/>", 2));
    EXPECT_TRUE(m_clients.take(2).empty());
    EXPECT_EQ(manager->Subscriptions(), (std::vector<Subscription>{{1, 7}, {1, 8}}));

    // Ends both pairs of client 1 at once. The recorder still knows the client; only the manager
    // is told that it left.
    manager->OnClientDisconnected(1);
    EXPECT_TRUE(manager->Subscriptions().empty());

    // A removed device loses its subscribers, also for a later device of that id.
    ASSERT_TRUE(manager->HandleClientCommand("<device-subscribe devid=\"7\"/>", 2));
    manager->OnDeviceRemoval(7);
    EXPECT_EQ(m_clients.take(2).back(), "<device-removal id=\"7\"/>");
    // Had the pair {2, 7} survived the removal, this change would reach client 2.
    manager->OnItemsChanged(7, "<item id=\"2\" value=\"1\"/>");
    EXPECT_TRUE(m_clients.take(2).empty());
}

// Subscriptions to ids that no device has stay listed, for the device that
// may come, but a client keeps only its first sixteen of them however many
// it asks for (ids are given in turn: the first are those that come first);
// those to mounted devices are not counted.
TEST_F(MasterDeviceManagerTest, SubscriptionsToAbsentDevicesStayWithinTheirBound)
{
    auto manager = make();
    m_clients.add(1, {"pc", kOwnKey, true});
    m_clients.add(2, {"pc", kOwnKey, true});
    // Device 3 arrives before anyone subscribes to it, so its subscription is one to a mounted
    // device and uses up none of client 1's places.
    manager->OnDeviceArrival(3, "<device id=\"3\"/>");
    ASSERT_TRUE(manager->HandleClientCommand("<device-subscribe devid=\"3\"/>", 1));
    // A thousand absent ids, 100 to 1099. The commands beyond the bound still return true, so
    // asking for too many does not ask for a disconnect.
    for (std::uint32_t id = 100; id < 1100; ++id)
        ASSERT_TRUE(manager->HandleClientCommand("<device-subscribe devid=\"" + std::to_string(id) + "\"/>", 1));
    // The bound is counted for each client: client 1 has used up its places, and client 2 still
    // gets one.
    ASSERT_TRUE(manager->HandleClientCommand("<device-subscribe devid=\"5\"/>", 2));
    std::vector<Subscription> expected{{1, 3}};
    // With a bound of sixteen this expects ids 100 to 115.
    for (std::uint32_t id = 100; id < 100 + MasterDeviceManagerImpl::kMaxSubscriptionsToAbsentDevices; ++id)
        expected.push_back({1, id});
    expected.push_back({2, 5});
    EXPECT_EQ(manager->Subscriptions(), expected);

    // A device that comes for a listed id reaches its subscriber, and that
    // subscription no longer counts toward the bound.
    manager->OnDeviceArrival(100, "<device id=\"100\"/>");
    // Drops the subscription answers and the arrival message, so that the next check can compare
    // the whole list.
    m_clients.take(1);
    manager->OnItemsChanged(100, "<item id=\"2\" value=\"1\"/>");
    EXPECT_EQ(m_clients.take(1), std::vector<std::string>{"<set devid=\"100\"><item id=\"2\" value=\"1\"/></set>"});
    // Fifteen absent now: of two more, the first is listed and the second not.
    for (const char* command : {"<device-subscribe devid=\"2000\"/>", "<device-subscribe devid=\"2001\"/>"})
        ASSERT_TRUE(manager->HandleClientCommand(command, 1));
    const auto subscriptions = manager->Subscriptions();
    // Searches the copy taken above, after both commands, and only for client 1.
    const auto listed = [&](std::uint32_t id) {
        return std::find(subscriptions.begin(), subscriptions.end(), Subscription{1, id}) != subscriptions.end();
    };
    EXPECT_TRUE(listed(100));
    EXPECT_TRUE(listed(115));
    // Id 115 took the sixteenth place and 116 was the first refused. A refused id is not
    // remembered, so the place that device 100 freed goes to 2000, the next one asked for, and
    // 2001 finds the bound reached again.
    EXPECT_FALSE(listed(116));
    EXPECT_TRUE(listed(2000));
    EXPECT_FALSE(listed(2001));
}

TEST_F(MasterDeviceManagerTest, APollsChangesReachEachSubscriberInOneWrite)
{
    auto manager = make();
    m_clients.add(1, {"pc", kOwnKey, true});
    m_clients.add(2, {"pc", kOwnKey, true});
    m_clients.add(3, {"pc", kOwnKey, true});
    for (const char* command : {"<device-subscribe devid=\"7\"/>", "<device-subscribe devid=\"9\"/>"})
        ASSERT_TRUE(manager->HandleClientCommand(command, 1));
    ASSERT_TRUE(manager->HandleClientCommand("<device-subscribe devid=\"8\"/>", 2));
    // Subscription answers go to every client, so client 3 has some as well. Taking them also sets
    // the write counts back to zero.
    for (ClientId id : {1, 2, 3})
        m_clients.take(id);

    manager->OnDevicesPolled({{7, "<item id=\"1\" value=\"-3\"/>"},
                              {8, "<item id=\"1\" value=\"-4\"/>"},
                              {9, "<item id=\"5\" value=\"-5\"/>"}});
    // The count has to be read before take(), which resets it. Devices 7 and 9 arrive as two
    // frames in one send, and device 8 is left out.
    EXPECT_EQ(m_clients.writes(1), 1);
    EXPECT_EQ(m_clients.take(1), (std::vector<std::string>{"<set devid=\"7\"><item id=\"1\" value=\"-3\"/></set>",
                                                           "<set devid=\"9\"><item id=\"5\" value=\"-5\"/></set>"}));
    EXPECT_EQ(m_clients.writes(2), 1);
    EXPECT_EQ(m_clients.take(2), std::vector<std::string>{"<set devid=\"8\"><item id=\"1\" value=\"-4\"/></set>"});
    // Nothing for a client subscribed to none of them.
    EXPECT_EQ(m_clients.writes(3), 0);
    EXPECT_TRUE(m_clients.take(3).empty());
}

TEST_F(MasterDeviceManagerTest, PollingOnlyWhileClientsListen)
{
    auto manager = make();
    EXPECT_FALSE(manager->ShouldPoll());
    m_clients.add(1, {"pc", kOwnKey, true});
    // A connected client is enough, even one that has subscribed to nothing.
    EXPECT_TRUE(manager->ShouldPoll());
}

TEST_F(MasterDeviceManagerTest, DeviceArrivalGoesToAllClients)
{
    auto manager = make();
    m_clients.add(1, {"pc", kOwnKey, true});
    // Neither local nor holding the server's key, and neither client has subscribed: an arrival is
    // announced regardless.
    m_clients.add(2, {"other", "k", false});
    manager->OnDeviceArrival(3, "<device id=\"3\"/>");
    for (ClientId id : {1u, 2u})
        EXPECT_EQ(m_clients.take(id), std::vector<std::string>{"<device-arrival><device id=\"3\"/></device-arrival>"});
}

// A decision counts only from a client that is local and holds the server's key. Client 3 has the
// key but is not local, and client 2 has neither.
TEST_F(MasterDeviceManagerTest, DecisionsOfOtherClientsAreAnsweredToTheSenderOnly)
{
    auto manager = make();
    m_clients.add(1, {"pc", kOwnKey, true});           // the local client
    m_clients.add(2, {"laptop", "laptop-key", false}); // another machine
    m_clients.add(3, {"tablet", kOwnKey, false});      // the server's key, from elsewhere
    ASSERT_TRUE(manager->HandleClientCommand("<device-subscribe devid=\"1\"/>", 2));
    // The approval command names a client by the number made from its host name and key, written
    // in decimal.
    const std::string id = PairIdText(MakePairId("laptop", "laptop-key"));
    ASSERT_TRUE(
        manager->HandleClientCommand("<approval hostname=\"laptop\" id=\"" + id + "\" authorised=\"true\"/>", 1));
    // Clears what the accepted decision sent, so that the loop sees only the answers to the
    // refused ones.
    for (ClientId client : {1u, 2u, 3u})
        m_clients.take(client);

    for (ClientId decider : {2u, 3u})
    {
        SCOPED_TRACE(decider);
        ASSERT_TRUE(manager->HandleClientCommand(
            "<approval hostname=\"laptop\" id=\"" + id + "\" authorised=\"false\"/>", decider));
        // Both deciders ask for "false" and are told "true", the state still in force. The two
        // line feeds at the end belong to the payload.
        EXPECT_EQ(m_clients.take(decider), std::vector<std::string>{"<approval hostname=\"laptop\" id=\"" + id +
                                                                    "\" type=\"response\" authorised=\"true\"/>\n\n"});
        for (ClientId other : {1u, 2u, 3u})
        {
            if (other != decider)
            {
                EXPECT_TRUE(m_clients.take(other).empty());
            }
        }
    }
    // The first line is "1", then comes one line with key, host name and state, each ended by CR
    // LF. The refused decisions left the stored state at approved.
    EXPECT_EQ(testsupport::readFile(authFile()), "1\r\nlaptop-key,laptop,approved\r\n");
}

TEST_F(MasterDeviceManagerTest, FailedCommandsAskForTheDisconnect)
{
    auto manager = make();
    m_clients.add(1, {"pc", kOwnKey, true});
    // Two commands this manager doesn't take, an element left open, an id that is no number and a
    // subscription without a device.
    for (const char* command :
         {"<keep-alive/>", "<bogus/>", "<set devid=\"1\">", "<approval id=\"-\"/>", "<device-subscribe/>"})
    {
        SCOPED_TRACE(command);
        EXPECT_FALSE(manager->HandleClientCommand(command, 1));
    }
    // A failed command gets no reply; the false result is the only sign of it.
    EXPECT_TRUE(m_clients.take(1).empty());
}

// The device thread: a device manager that cannot be made ends the run with
// 5000; otherwise it runs until asked to exit.
TEST_F(MasterDeviceManagerTest, DeviceThreadReportsAFailedDeviceManagerWith5000)
{
    // Answers nothing and never polls; it is only there so that a device manager can be
    // constructed.
    struct NoDelegate final : Pal2::ManagerDelegate
    {
        void OnDeviceArrival(std::uint32_t, const std::string&) override {}
        void OnDeviceRemoval(std::uint32_t) override {}
        void OnItemsChanged(std::uint32_t, const std::string&) override {}
        std::string DeviceClassFor(const std::string&) override { return {}; }
        bool ShouldPoll() override { return false; }
    } delegate;

    auto manager = make();
    std::vector<unsigned> codes;
    {
        // The inner scope gives the device manager's place back before the second part needs it.
        // Run() is called on the test's own thread here, as it returns once the creation has
        // failed.
        Pal2::DeviceManager taken(&delegate); // the process has its one device manager already
        manager->Run([&](unsigned code) { codes.push_back(code); });
    }
    EXPECT_EQ(codes, std::vector<unsigned>{5000});

    // The first manager must be gone before make(), or the second would be a singleton violation.
    manager.reset();
    auto second = make();
    codes.clear();
    std::thread deviceThread([&] { second->Run([&](unsigned code) { codes.push_back(code); }); });
    // This may come before the new thread has entered Run(). The request must not be lost then, or
    // the join below would wait forever.
    second->RequestExit();
    deviceThread.join();
    // An exit on request does not call the stop callback. The vector has no lock, so it is read
    // only after the join.
    EXPECT_TRUE(codes.empty());
}

} // namespace
