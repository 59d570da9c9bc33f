// The model's hand-off of network events to the message thread, with a
// networking stand-in that records what the model sends.

#include "client/model/AudioSystemModel.h"
#include "client/model/Authorisation.h"
#include "client/model/Device.h"
#include "client/model/Inputs.h"
#include "tests/client/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace clienttest;

namespace {

class FakeNetworking : public kvx::ClientNetworking
{
public:
    void consume(const ClientEvent& event) override { sent.push_back(event); }
    // A server found at once: its events come from the networking's own
    // threads, possibly before start() has returned.
    void start() override
    {
        ++starts;
        if (consumer)
            for (const auto& event : atStart)
                consumer->consume(event);
    }
    void stop() override { ++stops; }
    void addServerEventConsumer(ServerEventConsumer* consumer) override { this->consumer = consumer; }
    void removeServerEventConsumer(ServerEventConsumer*) override { consumer = nullptr; }

    std::vector<ClientEvent> sent;
    std::vector<ServerEvent> atStart;
    ServerEventConsumer* consumer = nullptr;
    int starts = 0, stops = 0;
};

class Listener : public AudioSystemModelListener
{
public:
    void eventsPending() override { calls.push_back("pending"); }
    void modelChanged() override { calls.push_back("model"); }
    void devicesChanged() override { calls.push_back("devices"); }
    std::size_t count(const std::string& what) const { return std::count(calls.begin(), calls.end(), what); }
    std::vector<std::string> calls;
};

struct HandOff : ::testing::Test
{
    HandOff()
    {
        networking = std::make_shared<FakeNetworking>();
        model = createAudioSystemModel(networking);
        model->addListener(&listener);
        model->start();
    }
    ~HandOff() override
    {
        model->removeListener(&listener);
        model->stop();
    }
    void deliver(ConnectionId id, int kind, const std::string& text)
    {
        networking->consumer->consume({id, kind, text, nullptr});
    }
    // Runs the loop until the posted wake-ups arrived, then processes.
    void process(std::size_t pending)
    {
        ASSERT_TRUE(loop.runUntil([&] { return listener.count("pending") >= pending; }));
        model->processEvents();
    }

    MessageLoop loop;
    Listener listener;
    std::shared_ptr<FakeNetworking> networking;
    std::shared_ptr<AudioSystemModelImpl> model;
};

const char* const kAnnouncement = "<server-announcement hostname=\"studio\" version=\"\"/>";

} // namespace

TEST_F(HandOff, ABurstIsAppliedInOnePassInOrder)
{
    ASSERT_TRUE(networking->consumer);
    deliver(5, ServerConnected, kAnnouncement);
    deliver(5, ServerData, "<client-details id=\"1\"/>");
    deliver(5, ServerData,
            "<device-arrival><device id=\"2\" model=\"M\"><nickname id=\"1\"/></device></device-arrival>");
    deliver(5, ServerData, "<set devid=\"2\"><item id=\"1\" value=\"Desk\"/></set>");
    EXPECT_EQ(model->queuedEvents(), 4u);
    process(1);
    EXPECT_EQ(model->queuedEvents(), 0u);
    // One wake-up waits for the whole burst.
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"pending", "devices", "model", "devices", "model"}));
    auto device = model->getDevices().find({5, 2});
    ASSERT_TRUE(device);
    EXPECT_EQ(device->getNicknameValue(), "Desk");

    // Sends go out on the server's connection, unchanged.
    device->subscribe();
    ASSERT_EQ(networking->sent.size(), 1u);
    EXPECT_EQ(networking->sent[0].connectionId, 5u);
    EXPECT_EQ(networking->sent[0].text, "<device-subscribe devid=\"2\" subscribe=\"true\" />");

    // The server goes: devicesChanged, its device no longer sends.
    listener.calls.clear();
    deliver(5, ServerDisconnected, "");
    process(1);
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"pending", "devices"}));
    EXPECT_EQ(model->getDevices().size(), 0u);
    device->setNickname("gone");
    EXPECT_EQ(networking->sent.size(), 1u);
}

// A flood (remote computers asking for approval by the thousand) is applied
// a slice per turn of the message loop, so the window keeps painting and
// taking input meanwhile; every event is still applied, in order.
TEST_F(HandOff, AFloodIsAppliedASliceAtATimeAndWhole)
{
    deliver(5, ServerConnected, kAnnouncement);
    const int requests = 1000;
    for (int i = 0; i < requests; ++i)
        deliver(5, ServerData,
                "<approval type=\"request\" hostname=\"host-" + std::to_string(i) + "\" id=\"" + std::to_string(i) +
                    "\"/>");
    model->processEvents();
    EXPECT_EQ(model->queuedEvents(), requests + 1 - AudioSystemModel::kEventsPerTurn);

    // Each wake-up applies the next slice, as the main controller does.
    struct Processor : AudioSystemModelListener
    {
        explicit Processor(AudioSystemModel& m) : model(m) {}
        void eventsPending() override { model.processEvents(); }
        void modelChanged() override {}
        void devicesChanged() override {}
        AudioSystemModel& model;
    } processor(*model);
    model->addListener(&processor);
    ASSERT_TRUE(loop.runUntil([&] { return model->queuedEvents() == 0; }));
    model->removeListener(&processor);
    // The list keeps the newest unapproved requests, as a server does.
    const auto& listed = model->getServers().find(5)->getAuthorisation()->getRequests();
    ASSERT_EQ(listed.size(), Authorisation::kMaxUnapproved);
    for (std::size_t i = 0; i < listed.size(); ++i)
        ASSERT_EQ(listed[i].pairId, std::to_string(requests - Authorisation::kMaxUnapproved + i));
}

#if JUCE_LINUX
// A server that never pauses: each value arrives while the one before it is
// applied. The message loop still serves its other sources (the display's
// input and painting) between turns, while the values keep coming.
TEST_F(HandOff, ValuesThatNeverPauseLeaveTheLoopItsOtherSources)
{
    deliver(5, ServerConnected, kAnnouncement);
    deliver(5, ServerData,
            "<device-arrival><device id=\"2\" model=\"M\"><inputs><analogue id=\"100\" name=\"In\">"
            "<gain id=\"103\"/></analogue></inputs></device></device-arrival>");
    process(1);

    // A source of the loop's own, as the display's connection: ready at once.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const int limit = 1000;
    int sent = 0, servedAfter = -1;
    juce::LinuxEventLoop::registerFdCallback(pipe[0], [&](int fd) {
        char byte;
        if (::read(fd, &byte, 1) == 1 && servedAfter < 0)
            servedAfter = sent;
    });
    ASSERT_EQ(::write(pipe[1], "x", 1), 1);

    struct NeverPausing : AudioSystemModelListener
    {
        NeverPausing(HandOff& t, const int& served, int& count) : test(t), servedAfter(served), sent(count) {}
        void eventsPending() override { test.model->processEvents(); }
        void modelChanged() override
        {
            if (servedAfter < 0 && sent < limit)
                test.deliver(5, ServerData,
                             "<set devid=\"2\"><item id=\"103\" value=\"" + std::to_string(++sent % 50) + "\"/></set>");
        }
        void devicesChanged() override {}
        HandOff& test;
        const int& servedAfter;
        int& sent;
    } server(*this, servedAfter, sent);
    model->addListener(&server);
    deliver(5, ServerData, "<set devid=\"2\"><item id=\"103\" value=\"0\"/></set>");
    const bool served = loop.runUntil([&] { return servedAfter >= 0; });
    // The last value sent is applied.
    const auto gain = [&] {
        const auto device = model->getDevices().find({5, 2});
        return std::dynamic_pointer_cast<AnalogueInput>(device->getInputs().at(0))->getGain()->getValue();
    };
    EXPECT_TRUE(loop.runUntil([&] { return gain() == sent % 50; }));
    model->removeListener(&server);
    juce::LinuxEventLoop::unregisterFdCallback(pipe[0]);
    ::close(pipe[0]);
    ::close(pipe[1]);
    ASSERT_TRUE(served);
    EXPECT_LT(servedAfter, limit) << "served only once the values stopped";
}
#endif

// A newer value of a control replaces the one still waiting, so a server
// sending values as fast as it can leaves one bundle per device waiting; the
// last value of every control is applied, and values never pass another
// event of their connection (a device that arrives again starts afresh).
TEST_F(HandOff, ANewerValueReplacesTheOneWaiting)
{
    const std::string arrival = "<device-arrival><device id=\"2\" model=\"M\"><nickname id=\"1\"/>"
                                "<inputs><analogue id=\"100\" name=\"In\"><gain id=\"103\"/></analogue></inputs>"
                                "</device></device-arrival>";
    deliver(5, ServerConnected, kAnnouncement);
    deliver(6, ServerConnected, kAnnouncement);
    deliver(5, ServerData, arrival);
    deliver(6, ServerData, arrival);
    process(1);
    listener.calls.clear();
    const auto device = [&](ConnectionId id) { return model->getDevices().find({id, 2}); };
    const auto gain = [&](ConnectionId id) {
        return std::dynamic_pointer_cast<AnalogueInput>(device(id)->getInputs().at(0))->getGain()->getValue();
    };
    ASSERT_TRUE(device(5) && device(6));

    const auto set = [](const std::string& items) { return "<set devid=\"2\">" + items + "</set>"; };
    for (int i = 0; i < 1000; ++i)
    {
        deliver(5, ServerData, set("<item id=\"103\" value=\"" + std::to_string(i % 50) + "\"/>"));
        deliver(6, ServerData, set("<item id=\"103\" value=\"" + std::to_string(i % 40) + "\"/>"));
    }
    deliver(5, ServerData, set("<item id=\"1\" value=\"A &amp; B\"/><item id=\"103\" value=\"12\"/>"));
    // A bundle that is not plain values waits as it came, and holds back
    // what follows it on its connection.
    deliver(5, ServerData, "<set devid=\"2\" extra=\"1\"><item id=\"103\" value=\"13\"/></set>");
    deliver(5, ServerData, set("<item id=\"103\" value=\"14\"/>"));
    EXPECT_EQ(model->queuedEvents(), 4u);
    process(1);
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"pending", "model", "model", "model", "model"}));
    EXPECT_EQ(device(5)->getNicknameValue(), "A & B");
    EXPECT_EQ(gain(5), 14);
    EXPECT_EQ(gain(6), 39);

    // A device that arrives again takes the values sent after its arrival
    // only; those sent before are applied to the device it replaces.
    deliver(5, ServerData, set("<item id=\"103\" value=\"20\"/>"));
    deliver(5, ServerData, arrival);
    deliver(5, ServerData, set("<item id=\"1\" value=\"New\"/>"));
    deliver(5, ServerData, set("<item id=\"103\" value=\"21\"/>"));
    EXPECT_EQ(model->queuedEvents(), 3u);
    const auto before = device(5);
    process(2);
    EXPECT_EQ(std::dynamic_pointer_cast<AnalogueInput>(before->getInputs().at(0))->getGain()->getValue(), 20);
    ASSERT_NE(device(5), before);
    EXPECT_EQ(device(5)->getNicknameValue(), "New");
    EXPECT_EQ(gain(5), 21);

    // Nothing waits once the message thread has taken it: a value that
    // comes then waits on its own.
    deliver(5, ServerData, set("<item id=\"103\" value=\"30\"/>"));
    deliver(5, ServerDisconnected, "");
    deliver(5, ServerData, set("<item id=\"103\" value=\"31\"/>"));
    EXPECT_EQ(model->queuedEvents(), 3u);
}

// Values are found by a scan of the text, not a parse: only a bundle that
// any parser reads as plain items takes newer values; anything else waits
// as it came, so a merge never changes what the message thread reads.
TEST_F(HandOff, OnlyPlainValueBundlesTakeNewerValues)
{
    const struct
    {
        const char* text;
        bool merges;
    } cases[] = {
        {"<set devid=\"2\"><item id=\"103\" value=\"1\"/></set>", true},
        {"<set devid='2'>\n  <item id = \"0x67\" value=\"1\" />\n</set>\n", true},
        {"<set devid=\"2\"><item id=\"1\" value=\"A &amp; B\"/><item id=\"103\" value=\"a>b\"/></set>", true},
        {"<set devid=\"2\"><item id=\"1&#48;3\" value=\"1\"/></set>", false},
        {"<set devid=\"2\"><item id=\"103\" value=\"1\" value=\"2\"/></set>", false},
        {"<set devid=\"2\"><!-- x --><item id=\"103\" value=\"1\"/></set>", false},
        {"<set devid=\"2\"><item id=\"103\" value=\"1\"><x/></item></set>", false},
        {"<set devid=\"2\"><item id=\"103\" value=\"a<b\"/></set>", false},
        {"<set devid=\"2\"><item id=\"103\" value=\"1\"/></set><set devid=\"2\"/>", false},
        {"<set devid=\"2\"><item value=\"1\"/></set>", false},
        {"<set devid=\"2\"><item id=\"103\"value=\"1\"/></set>", false},
    };
    ConnectionId id = 10;
    for (const auto& each : cases)
    {
        const auto before = model->queuedEvents();
        deliver(++id, ServerData, each.text);
        deliver(id, ServerData, "<set devid=\"2\"><item id=\"103\" value=\"9\"/></set>");
        EXPECT_EQ(model->queuedEvents() - before, each.merges ? 1u : 2u) << each.text;
    }
}

TEST_F(HandOff, MalformedAndStrayMessagesAreDropped)
{
    LogCapture log(TraceXmlMessages);
    deliver(6, ServerConnected, "<not xml");
    deliver(6, ServerData, "<set devid=\"1\"/>");
    deliver(7, ServerConnected, kAnnouncement);
    deliver(7, ServerData, "<broken");
    deliver(7, ServerData, "<server-says-hello/>");
    deliver(8, ServerDisconnected, "");
    process(1);
    EXPECT_TRUE(log.contains("Server message arrived from server that doesn't exist: <set devid=\"1\"/>"));
    EXPECT_TRUE(log.contains("Error parsing XML from server: <broken"));
    EXPECT_TRUE(log.contains("++++++++ Server to Client ++++++++\n<server-says-hello/>"));
    // connected 7 (devices), the unknown root (model); nothing for 6 or 8.
    EXPECT_EQ(listener.count("devices"), 1u);
    EXPECT_EQ(listener.count("model"), 1u);
    EXPECT_EQ(model->getServers().size(), 1u);

    // An empty disconnected server still counts as a change.
    deliver(7, ServerDisconnected, "");
    process(2);
    EXPECT_EQ(listener.count("devices"), 2u);
}

TEST_F(HandOff, AWakeUpAfterTheModelIsGoneDoesNothing)
{
    deliver(5, ServerConnected, kAnnouncement);
    model->removeListener(&listener);
    model->stop();
    std::weak_ptr<AudioSystemModelImpl> weak = model;
    model.reset();
    EXPECT_TRUE(weak.expired());
    ASSERT_TRUE(loop.runPosted()); // the wake-up the delivery posted
    EXPECT_TRUE(listener.calls.empty());
    model = createAudioSystemModel(networking); // for the fixture's teardown
    model->addListener(&listener);
}

// The model takes the networking's events from the moment discovery starts:
// a server that answers the first ping is not lost.
TEST(HandOffStart, AServerFoundAsDiscoveryStartsIsKept)
{
    MessageLoop loop;
    auto networking = std::make_shared<FakeNetworking>();
    networking->atStart = {{3, ServerConnected, kAnnouncement, nullptr},
                           {3, ServerData, "<device-arrival><device id=\"2\" model=\"M\"/></device-arrival>", nullptr}};
    auto model = createAudioSystemModel(networking);
    model->start();
    EXPECT_EQ(model->queuedEvents(), 2u);
    model->processEvents();
    EXPECT_EQ(model->getServers().size(), 1u);
    EXPECT_TRUE(model->getDevices().find({3, 2}));
    model->stop();
}
