// The main controller's choice of device and its power screens, with the
// model over a networking stand-in and views that record what they show.

#include "client/app/MainController.h"
#include "client/model/Device.h"
#include "tests/client/ClientTestSupport.h"

#include <gtest/gtest.h>

using namespace clienttest;
using namespace std::chrono_literals;

namespace {

class FakeNetworking : public kvx::ClientNetworking
{
public:
    void consume(const ClientEvent& event) override { sent.push_back(event); }
    void start() override {}
    void stop() override { stopped = true; }
    void addServerEventConsumer(ServerEventConsumer* c) override { consumer = c; }
    void removeServerEventConsumer(ServerEventConsumer*) override { consumer = nullptr; }
    std::vector<ClientEvent> sent;
    // Null until a consumer registers and again after it is removed; deliver dereferences it, so
    // it may only be called in between.
    ServerEventConsumer* consumer = nullptr;
    bool stopped = false;
};

// Written through references by the window, the screens and the device controllers, so it has to
// outlive them all. It can be reset by assignment, which keeps those references valid.
struct Shown
{
    // One entry per showContent call, so its size also tells whether a view was shown again
    // without a change of content.
    std::vector<MainContent> contents;
    std::vector<std::string> controllers; // "+model" built, "-model" destroyed
    int noHardwareState = 0;
    int clearedClips = 0;
    std::pair<int, int> progress{0, 0};
};

class FakeWindow : public MainWindowView
{
public:
    explicit FakeWindow(Shown& shown) : m_shown(shown) {}
    void showContent(MainContent content, DeviceControllerBase*, bool) override { m_shown.contents.push_back(content); }
    void removeMenuBar() override {}
    bool isShowing() const override { return false; }
    void grabFocus() override {}
    void clearMeterClips() override { ++m_shown.clearedClips; }

private:
    Shown& m_shown;
};

// Subscribes its device for exactly as long as it lives, so each build and each destruction shows
// up both in Shown::controllers and as a message in FakeNetworking::sent. The order of the two
// lists tells whether a new controller was built before the old one went.
class FakeController : public DeviceControllerBase
{
public:
    FakeController(std::shared_ptr<Device> device, Shown& shown) : m_device(std::move(device)), m_shown(shown)
    {
        m_device->subscribe();
        m_shown.controllers.push_back("+" + m_device->getModel());
    }
    ~FakeController() override
    {
        m_device->unsubscribe();
        m_shown.controllers.push_back("-" + m_device->getModel());
    }
    bool msdModeActive() const override
    {
        // Both the quick-start section and its msd-mode item may be absent from a device
        // description, as in those built by unit(); either counts as mode off.
        const auto& quickStart = m_device->getQuickStart();
        return quickStart && quickStart->getMsdMode() && quickStart->getMsdMode()->getValue();
    }
    bool firmwareWindowVisible() const override { return false; }
    DeviceViewPlace getPlace() override { return place; }
    void restorePlace(const DeviceViewPlace& to) override
    {
        place = to;
        restored = true;
    }

    DeviceViewPlace place;
    // Set only by restorePlace, so a test can tell a place handed over by the main controller from
    // one it assigned to place itself.
    bool restored = false;

private:
    std::shared_ptr<Device> m_device;
    Shown& m_shown;
};

class FakeViews : public MainViewFactory
{
public:
    struct NoHardware : NoHardwareScreen
    {
        explicit NoHardware(Shown& s) : shown(s) {}
        void setState(int state) override { shown.noHardwareState = state; }
        Shown& shown;
    };
    struct PoweringUp : PoweringUpScreen
    {
        explicit PoweringUp(Shown& s) : shown(s) {}
        void setProgress(int step, int steps) override { shown.progress = {step, steps}; }
        Shown& shown;
    };
    std::unique_ptr<MainWindowView> createMainWindow() override { return std::make_unique<FakeWindow>(shown); }
    std::shared_ptr<NoHardwareScreen> createNoHardwareScreen() override { return std::make_shared<NoHardware>(shown); }
    std::shared_ptr<PoweringUpScreen> createPoweringUpScreen() override { return std::make_shared<PoweringUp>(shown); }
    std::shared_ptr<InsufficientPowerScreen> createInsufficientPowerScreen() override
    {
        // The base class is enough here: this screen is recognised by the
        // MainContent::InsufficientPower that the window records.
        return std::make_shared<InsufficientPowerScreen>();
    }
    std::shared_ptr<DeviceControllerBase> createDeviceController(const std::shared_ptr<Device>& device) override
    {
        return std::make_shared<FakeController>(device, shown);
    }
    // Declared in the factory rather than in the views, because the main controller destroys and
    // rebuilds those.
    Shown shown;
};

// Describes a device whose item ids the tests refer to by number: 700 is the power mode, 800 the
// msd mode, 901 a meter colour and 904 the halo preview. Changing an id here means changing it in
// power() and in the tests' literal messages. The default model is one that gets the power
// screens; "Quindel QB" does not.
std::string busPowered(int id, const std::string& model = "Quindel QA USB")
{
    return "<device id=\"" + std::to_string(id) + "\" model=\"" + model +
           "\"><state><power-mode id=\"700\"/></state><quick-start><msd-mode id=\"800\"/></quick-start>"
           "<halo-settings><good-meter-colour id=\"900\"/><pre-clip-meter-colour id=\"901\"/>"
           "<clipping-meter-colour id=\"902\"/><available-colours><c value=\"Green\"/><c value=\"Red\"/>"
           "</available-colours><enable-preview-mode id=\"904\"/></halo-settings></device>";
}

// A unit told from others by its serial number.
std::string unit(int id, const std::string& serial, const std::string& model = "Quindel QB")
{
    return "<device id=\"" + std::to_string(id) + "\" model=\"" + model + "\" serial-number=\"" + serial + "\"/>";
}

// Members are destroyed in reverse order, so the controller goes first, while the model, the
// networking and the Shown record it still reports to exist. Keep controller last and views before
// it.
struct MainControllerTest : ::testing::Test
{
    MainControllerTest()
    {
        networking = std::make_shared<FakeNetworking>();
        model = createAudioSystemModel(networking);
        controller = std::make_unique<MainController>(model, views);
    }
    // Returns with the event applied, so callers can check results at once. The ASSERT ends only
    // this method on a time-out, not the calling test, which would go on with stale state.
    void deliver(ConnectionId id, int kind, const std::string& text)
    {
        networking->consumer->consume({id, kind, text, nullptr});
        // The queue empties only in processEvents, which applies it whole on
        // this (the message) thread.
        ASSERT_TRUE(loop.runUntil([&] { return model->queuedEvents() == 0; }));
    }
    void power(ConnectionId id, int device, int mode)
    {
        deliver(id, ServerData,
                "<set devid=\"" + std::to_string(device) + "\"><item id=\"700\" value=\"" + std::to_string(mode) +
                    "\"/></set>");
    }
    // Needs at least one recorded content; constructing the controller already shows NoHardware,
    // so this holds from the start of a test.
    MainContent last() const { return views.shown.contents.back(); }
    // Fetch it anew after an arrival or removal, since these can replace the controller and leave
    // an earlier reference dangling.
    FakeController& shownController() const
    {
        auto* shown = dynamic_cast<FakeController*>(controller->getDeviceController());
        EXPECT_NE(shown, nullptr);
        return *shown;
    }

    MessageLoop loop;
    FakeViews views;
    std::shared_ptr<FakeNetworking> networking;
    std::shared_ptr<AudioSystemModelImpl> model;
    std::unique_ptr<MainController> controller;
};

// Starts with "<server-", the prefix by which the coming-back test tells a connection from data.
const char* const kAnnouncement = "<server-announcement hostname=\"h\" version=\"\"/>";

} // namespace

TEST_F(MainControllerTest, ChoosesTheFirstDeviceAndKeepsItWhileRegistered)
{
    EXPECT_EQ(views.shown.noHardwareState, NoHardwareScreen::Detected);
    EXPECT_EQ(last(), MainContent::NoHardware);
    deliver(5, ServerConnected, kAnnouncement);
    EXPECT_EQ(views.shown.noHardwareState, NoHardwareScreen::Connected);
    deliver(5, ServerData, "<device-arrival>" + busPowered(2, "five") + "</device-arrival>");
    EXPECT_EQ(controller->getCurrentDevice()->getModel(), "five");
    deliver(3, ServerConnected, kAnnouncement);
    deliver(3, ServerData, "<device-arrival>" + busPowered(7, "three") + "</device-arrival>");
    EXPECT_EQ(controller->getCurrentDevice()->getModel(), "five"); // a second device does not take over

    // Leaves only the messages of the switch itself, so the count of two and their positions can
    // be checked.
    networking->sent.clear();
    deliver(5, ServerData, "<device-removal id=\"2\"/>");
    EXPECT_EQ(controller->getCurrentDevice()->getModel(), "three");
    EXPECT_EQ(views.shown.controllers, (std::vector<std::string>{"+five", "+three", "-five"}));
    ASSERT_EQ(networking->sent.size(), 2u); // the new subscribe before the old unsubscribe
    EXPECT_EQ(networking->sent[0].connectionId, 3u);
    EXPECT_NE(networking->sent[0].text.find("subscribe=\"true\""), std::string::npos);
    EXPECT_NE(networking->sent[1].text.find("subscribe=\"false\""), std::string::npos);

    deliver(3, ServerDisconnected, "");
    EXPECT_FALSE(controller->getCurrentDevice());
    EXPECT_EQ(last(), MainContent::NoHardware);
}

// Another client of the same host announcing itself makes the server send
// its devices again: the window is rebuilt on the new device object and the
// server must still send it the device's values.
TEST_F(MainControllerTest, TheSameDeviceArrivingAgainStaysSubscribed)
{
    deliver(5, ServerConnected, kAnnouncement);
    const auto arrival = "<device-arrival>" + busPowered(2, "two") + "</device-arrival>";
    deliver(5, ServerData, arrival);
    // Holding the replaced device keeps its address in use, so the new object cannot land on it
    // and make the pointer comparison below fail by chance.
    const auto first = controller->getCurrentDevice();
    deliver(5, ServerData, arrival);
    ASSERT_NE(controller->getCurrentDevice(), first);
    EXPECT_EQ(views.shown.controllers, (std::vector<std::string>{"+two", "+two", "-two"}));

    std::vector<std::string> subscriptions;
    for (const auto& event : networking->sent)
        if (event.text.find("<device-subscribe devid=\"2\"") != std::string::npos)
            subscriptions.push_back(event.text);
    // The old controller is destroyed after the new one is built, and both name devid 2. Were the
    // old object's unsubscribe still sent, it would be the last word and the server would stop
    // sending values for the device on show.
    ASSERT_FALSE(subscriptions.empty());
    EXPECT_NE(subscriptions.back().find("subscribe=\"true\""), std::string::npos) << subscriptions.back();

    // The replaced object sends nothing more; the new one does.
    networking->sent.clear();
    first->subscribe();
    EXPECT_TRUE(networking->sent.empty());
    controller->getCurrentDevice()->subscribe();
    EXPECT_EQ(networking->sent.size(), 1u);
}

// The user keeps their place when the device they were looking at comes
// back: arrived again, or after its server restarted (a new connection, and
// the server may number it otherwise); another unit starts afresh.
TEST_F(MainControllerTest, TheSameDeviceComingBackOpensWhereTheUserWas)
{
    const DeviceViewPlace place{0, true, 3, 120, 40, 200};
    struct Case
    {
        const char* what;
        // The kind of each event is derived from its text: empty is a disconnect, a "<server-"
        // prefix a connect, anything else data.
        std::vector<std::pair<ConnectionId, std::string>> comesBack; // messages after the window was left
        std::string serialShown;
        bool restored;
    };
    const auto arrival = [](std::initializer_list<std::string> devices) {
        std::string text = "<device-arrival>";
        for (const auto& device : devices)
            text += device;
        return text + "</device-arrival>";
    };
    for (const auto& c : {
             // In the first case A has the lower id 1, yet B must stay. In the second B moves from
             // connection 5, id 2 to connection 6, id 3, so only its serial number still matches.
             // In the third C takes an id and a connection of its own and must not inherit B's
             // place.
             Case{"arrives again", {{5, arrival({unit(1, "A"), unit(2, "B")})}}, "B", true},
             Case{"server restarts",
                  {{5, ""}, {6, kAnnouncement}, {6, arrival({unit(4, "A"), unit(3, "B")})}},
                  "B",
                  true},
             Case{"another unit comes", {{5, ""}, {6, kAnnouncement}, {6, arrival({unit(1, "C")})}}, "C", false},
         })
    {
        SCOPED_TRACE(c.what);
        // The old controller must go before the record is cleared: its device controller appends a
        // "-" entry on destruction, which would otherwise land in the new case's record.
        controller.reset();
        views.shown = {};
        networking = std::make_shared<FakeNetworking>();
        model = createAudioSystemModel(networking);
        controller = std::make_unique<MainController>(model, views);

        // B is shown (A went and came back meanwhile, so B stays).
        deliver(5, ServerConnected, kAnnouncement);
        deliver(5, ServerData, arrival({unit(2, "B")}));
        // A arrives second with the lower id, and B stays because a device already chosen is kept.
        deliver(5, ServerData, arrival({unit(1, "A")}));
        ASSERT_EQ(controller->getCurrentDevice()->getSerialNumber(), "B");
        EXPECT_FALSE(shownController().restored);
        shownController().place = place;

        for (const auto& [connection, text] : c.comesBack)
            deliver(connection,
                    text.empty()                     ? ServerDisconnected
                    : text.rfind("<server-", 0) == 0 ? ServerConnected
                                                     : ServerData,
                    text);
        ASSERT_TRUE(controller->getCurrentDevice());
        EXPECT_EQ(controller->getCurrentDevice()->getSerialNumber(), c.serialShown);
        EXPECT_EQ(shownController().restored, c.restored);
        if (c.restored)
        {
            EXPECT_EQ(shownController().place, place);
        }
    }
}

// Connection 3 is the lower one but has no device at first, so the device on 5 is chosen. Once 5
// is gone, the arrival on 3 lists id 9 before id 7, and 7 is picked: the lower id counts, not the
// order in the message.
TEST_F(MainControllerTest, TwoServersPickTheLowestConnection)
{
    deliver(5, ServerConnected, kAnnouncement);
    deliver(3, ServerConnected, kAnnouncement);
    deliver(5, ServerData, "<device-arrival>" + busPowered(2, "five") + "</device-arrival>");
    EXPECT_EQ(controller->getCurrentDevice()->getModel(), "five");
    deliver(5, ServerDisconnected, "");
    deliver(3, ServerData, "<device-arrival>" + busPowered(9, "nine") + busPowered(7, "seven") + "</device-arrival>");
    EXPECT_EQ(controller->getCurrentDevice()->getModel(), "seven");
}

// Walks mode 1 (powered), 0 (lost) and 2 (back). Loss shows NoHardware at once and
// InsufficientPower only after a while; return shows PoweringUp and later Device. The later steps
// come with time, so the message loop has to run for them, with generous limits.
TEST_F(MainControllerTest, ABusPoweredDeviceWalksThroughThePowerScreens)
{
    deliver(4, ServerConnected, kAnnouncement);
    deliver(4, ServerData, "<device-arrival>" + busPowered(1) + "</device-arrival>");
    power(4, 1, 1);
    EXPECT_EQ(controller->getPowerScreen(), PowerScreenNone);
    power(4, 1, 0);
    EXPECT_EQ(controller->getPowerScreen(), PowerScreenLost);
    EXPECT_EQ(last(), MainContent::NoHardware);
    ASSERT_TRUE(loop.runUntil([&] { return last() == MainContent::InsufficientPower; }, 10s));
    // USB power (2) counts as power back.
    power(4, 1, 2);
    EXPECT_EQ(controller->getPowerScreen(), PowerScreenPoweringUp);
    EXPECT_EQ(last(), MainContent::PoweringUp);
    ASSERT_TRUE(loop.runUntil([&] { return last() == MainContent::Device; }, 15s));
    EXPECT_EQ(views.shown.clearedClips, 1);
    EXPECT_EQ(controller->getPowerScreen(), PowerScreenNone);

    // Power back is applied once: later sets (meters, the same power mode)
    // leave the clips that light from now on and the device view alone.
    const auto shown = views.shown.contents.size();
    power(4, 1, 1);
    deliver(4, ServerData, "<set devid=\"1\"><item id=\"901\" value=\"Red\"/></set>");
    EXPECT_EQ(views.shown.clearedClips, 1);
    EXPECT_EQ(views.shown.contents.size(), shown);

    // A second power cycle walks the screens again and clears once more.
    power(4, 1, 0);
    EXPECT_EQ(last(), MainContent::NoHardware);
    power(4, 1, 1);
    EXPECT_EQ(last(), MainContent::PoweringUp);
    ASSERT_TRUE(loop.runUntil([&] { return last() == MainContent::Device; }, 15s));
    EXPECT_EQ(views.shown.clearedClips, 2);
}

TEST_F(MainControllerTest, OtherModelsAndQuickStartModeStayOnTheDevice)
{
    deliver(4, ServerConnected, kAnnouncement);
    deliver(4, ServerData, "<device-arrival>" + busPowered(1, "Quindel QB") + "</device-arrival>");
    power(4, 1, 0);
    EXPECT_EQ(controller->getPowerScreen(), PowerScreenNone);
    EXPECT_EQ(last(), MainContent::Device);

    // Device 1 has to go first, as the current device would otherwise be kept and device 2 never
    // shown.
    deliver(4, ServerData, "<device-removal id=\"1\"/>");
    deliver(4, ServerData, "<device-arrival>" + busPowered(2) + "</device-arrival>");
    // Device 2 is a model that does get the power screens, so only the msd mode, switched on in
    // the same message that takes the power away, keeps the device view up.
    deliver(4, ServerData, "<set devid=\"2\"><item id=\"800\" value=\"true\"/><item id=\"700\" value=\"0\"/></set>");
    EXPECT_EQ(controller->getPowerScreen(), PowerScreenNone);
    EXPECT_EQ(last(), MainContent::Device);
}

TEST_F(MainControllerTest, ShutdownEndsTheHaloPreviewBeforeTheNetworkStops)
{
    deliver(4, ServerConnected, kAnnouncement);
    deliver(4, ServerData, "<device-arrival>" + busPowered(1) + "</device-arrival>");
    // Drops the subscribe and other start-up messages, so sent[0] is the first message of the
    // shutdown: preview item 904 set to false, ahead of the device controller's unsubscribe.
    networking->sent.clear();
    controller.reset();
    ASSERT_FALSE(networking->sent.empty());
    EXPECT_NE(networking->sent[0].text.find("<item id=\"904\" value=\"false\"/>"), std::string::npos);
    EXPECT_TRUE(networking->stopped);
    EXPECT_EQ(views.shown.controllers.back(), "-Quindel QA USB");
}
