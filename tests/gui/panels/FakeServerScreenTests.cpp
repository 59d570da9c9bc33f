// The gain-halo panel and the quick start prompt under Xvfb against a
// scripted server on loopback: the client finds it, connects and builds the
// device from the server's description with its halo-settings and
// quick-start sections; a person's clicks and keys then put exactly the
// promised sets on the wire, and the server's echoes change the panel.

#include "client/model/AudioSystemModel.h"
#include "client/model/Device.h"
#include "client/model/DeviceRegistry.h"
#include "client/model/Monitoring.h"
#include "client/ui/foundation/ViewController.h"
#include "client/ui/panels/HaloSettingsController.h"
#include "client/ui/panels/MonitorController.h"
#include "client/ui/panels/MonitorView.h"
#include "client/ui/panels/QuickStartController.h"
#include "common/Settings.h"
#include "platform/OpenUrl.h"
#include "tests/client/FakeServer.h"
#include "tests/gui/panels/PanelTestSupport.h"
#include "tests/gui/panels/PanelWindowFixture.h"

using namespace paneltest;
using namespace std::chrono_literals;

namespace {

constexpr int kDevid = 5;
const std::string kUrl = "https://setup.example.invalid/onramp/MV?source=sv&upn=MV0001&utm_source=sonavir";

// As the server describes a device with both sections.
const std::string kArrival =
    "<device-arrival><device id=\"5\" model=\"Moravel Solo 4th Gen\" protocol=\"USB\" serial-number=\"MV0001\">"
    "<nickname id=\"1\"/>"
    "<monitoring><preset id=\"70\"><enum value=\"All\"/><enum value=\"1-2\"/><enum value=\"None\"/></preset>"
    "</monitoring>"
    "<quick-start url=\"" +
    std::string("https://setup.example.invalid/onramp/MV?source=sv&amp;upn=MV0001&amp;utm_source=sonavir") +
    "\"><msd-mode id=\"80\"/></quick-start>"
    "<halo-settings><available-colours><enum value=\"red\"/><enum value=\"amber\"/><enum value=\"green\"/>"
    "<enum value=\"light blue\"/><enum value=\"blue\"/><enum value=\"pink\"/><enum value=\"light pink\"/>"
    "</available-colours><good-meter-colour id=\"90\"/><pre-clip-meter-colour id=\"91\"/>"
    "<clipping-meter-colour id=\"92\"/><enable-preview-mode id=\"93\"/><halos id=\"94\"/></halo-settings>"
    "</device></device-arrival>";

class Owner : public ViewController
{
public:
    juce::Component* getView() override { return &content; }
    juce::Component content;
};

struct FakeServerScreenTest : PanelWindowTest
{
    FakeServerScreenTest()
    {
        DiscoveryPorts = {responder.port(), 0};
        responder.setAnnouncement("<server-announcement app=\"BRISANE-CONTROL\" version=\"4\" hostname=\"studio\" "
                                  "port=\"" +
                                  std::to_string(server.port()) + "\"/>");
        model = createAudioSystemModel();
        processor = std::make_unique<clienttest::ModelEventProcessor>(*model);
        model->addListener(processor.get());
        model->start();
    }
    ~FakeServerScreenTest() override
    {
        model->removeListener(processor.get());
        model->stop();
        model.reset();
        DiscoveryPorts = {kDefaultDiscoveryPorts[0], kDefaultDiscoveryPorts[1]};
    }
    // Connects, describes the device and sends its first values.
    std::shared_ptr<Device> connect()
    {
        peer = server.accept();
        if (!peer || peer->nextNonKeepAlive().rfind("<client-details", 0) != 0)
            return nullptr;
        peer->send(kArrival);
        peer->send(
            "<set devid=\"5\"><item id=\"90\" value=\"green\"/><item id=\"91\" value=\"amber\"/>"
            "<item id=\"92\" value=\"red\"/><item id=\"80\" value=\"false\"/><item id=\"70\" value=\"All\"/></set>");
        std::shared_ptr<Device> device;
        runUntil([&] {
            device = model->getDevices().find({0, -1});
            return device && device->getHaloSettings() &&
                   device->getHaloSettings()->getClippingMeterColour()->getValue() == "red";
        });
        return device;
    }
    // The next message the client sent (keep-alives skipped), while the
    // message loop runs.
    std::string nextSent()
    {
        std::string text;
        runUntil([&] { return !(text = peer->nextNonKeepAlive(20ms)).empty(); });
        return text;
    }
    static std::string set(int id, const std::string& value) { return oneItemSet(kDevid, id, value); }
    // Collects what the client sends up to and with `last`; empty when it
    // does not come.
    std::vector<std::string> sentUntil(const std::string& last)
    {
        std::vector<std::string> sent;
        for (std::string text; (text = nextSent()) != last;)
        {
            if (text.empty())
                return {};
            sent.push_back(text);
        }
        sent.push_back(last);
        return sent;
    }
    // A preview: preview mode on, or the halos showing one offered colour.
    static bool isPreview(const std::string& text)
    {
        if (text == set(93, "true"))
            return true;
        for (const char* colour : {"red", "amber", "green", "light blue", "blue", "pink", "light pink"})
            if (text == set(94, colour))
                return true;
        return false;
    }
    // Whether every preview message in `sent` changes the device's preview
    // state: preview mode switched on only while off and off only while on,
    // a colour only while on and only when it differs from the last one. The
    // state carries over from one call to the next.
    ::testing::AssertionResult previewsChangeTheState(const std::vector<std::string>& sent)
    {
        for (const auto& text : sent)
        {
            if (text == set(93, "true") || text == set(93, "false"))
            {
                const bool on = text == set(93, "true");
                if (on == previewing)
                    return ::testing::AssertionFailure() << "preview mode sent again: " << text;
                previewing = on;
                previewed.clear();
            }
            else if (isPreview(text))
            {
                if (!previewing || text == previewed)
                    return ::testing::AssertionFailure() << "a preview that changes nothing: " << text;
                previewed = text;
            }
        }
        return ::testing::AssertionSuccess();
    }
    // Window-relative centre of a component inside the host window.
    juce::Point<int> centreOf(juce::Component& component)
    {
        return host.getLocalPoint(&component, component.getLocalBounds().getCentre());
    }

    clienttest::FakeResponder responder;
    clienttest::FakeServer server;
    std::shared_ptr<AudioSystemModel> model;
    std::unique_ptr<clienttest::ModelEventProcessor> processor;
    std::shared_ptr<clienttest::FakePeer> peer;
    MainLikeWindow host{"Panels", 295, 200};
    bool previewing = false;
    std::string previewed;
};

} // namespace

TEST_F(FakeServerScreenTest, HaloColoursArePickedWithTheMouse)
{
    auto device = connect();
    ASSERT_TRUE(device);
    HaloSettingsController halo(device->getHaloSettings());
    auto& view = halo.getHaloView();
    host.content().addAndMakeVisible(view);
    view.setBounds(0, 0, 295, 130);
    const auto id = window("^Panels$");
    ASSERT_FALSE(id.empty());
    auto* good = view.getRoleSwatch("Good");
    const auto goodCentre = centreOf(*good);
    const auto clipCentre = centreOf(*view.getRoleSwatch("Clip"));
    // Each role swatch in its colour: green for Good, red for Clip.
    ASSERT_TRUE(screenshotWhen(id, "halo-panel", [&](const std::filesystem::path& file) {
        return guitest::pixelAt(file, goodCentre.x, goodCentre.y) == 0xff41e038u &&
               guitest::pixelAt(file, clipCentre.x, clipCentre.y) == 0xffe03838u;
    }));

    // Mouse-down on the role swatch opens the picker; once it is fully open
    // the device previews the colour under the mouse (the role's own until
    // the mouse points at another swatch).
    ASSERT_TRUE(click(id, goodCentre.x, goodCentre.y));
    auto sent = std::vector<std::string>{nextSent(), nextSent()};
    EXPECT_EQ(sent[0], set(93, "true"));
    EXPECT_TRUE(isPreview(sent[1]));
    EXPECT_TRUE(previewsChangeTheState(sent));
    ASSERT_TRUE(runUntil([&] { return !juce::Desktop::getInstance().getAnimator().isAnimating(&view.getPicker()); }));
    HaloColourButton* blue = nullptr;
    for (auto* swatch : view.getPicker().getSwatches())
        if (swatch->getColourName() == "blue")
            blue = swatch;
    ASSERT_NE(blue, nullptr);
    const auto blueCentre = centreOf(*blue);
    ASSERT_TRUE(screenshotWhen(id, "halo-picker-open", blueCentre.x, blueCentre.y, 0xff3745e1));

    // Choosing a colour stores it for the role and ends the preview.
    ASSERT_TRUE(click(id, blueCentre.x, blueCentre.y));
    sent = sentUntil(set(93, "false"));
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2], set(90, "blue"));
    for (std::size_t i = 0; i + 2 < sent.size(); ++i)
        EXPECT_TRUE(isPreview(sent[i])) << sent[i];
    EXPECT_TRUE(previewsChangeTheState(sent));
    EXPECT_EQ(good->getColourName(), "green"); // until the echo
    peer->send("<set devid=\"5\"><item id=\"90\" value=\"blue\"/></set>");
    ASSERT_TRUE(runUntil([&] { return good->getColourName() == "blue"; }));
    ASSERT_TRUE(runUntil([&] { return !view.isPicking() && view.getPicker().getAlpha() == 0.0f; }));
    ASSERT_TRUE(screenshotWhen(id, "halo-panel-chosen", goodCentre.x, goodCentre.y, 0xff3745e1));

    // With no preview under way a click elsewhere sends nothing: the next
    // message is the preview of the next pick.
    ASSERT_TRUE(click(id, 150, 180));
    ASSERT_TRUE(click(id, clipCentre.x, clipCentre.y));
    sent = {nextSent(), nextSent()};
    EXPECT_EQ(sent[0], set(93, "true"));
    EXPECT_TRUE(isPreview(sent[1]));
    EXPECT_TRUE(previewsChangeTheState(sent));
    // A click elsewhere ends the preview once.
    ASSERT_TRUE(runUntil([&] { return !juce::Desktop::getInstance().getAnimator().isAnimating(&view.getPicker()); }));
    ASSERT_TRUE(click(id, 150, 180));
    sent = sentUntil(set(93, "false"));
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(previewsChangeTheState(sent));
    ASSERT_TRUE(click(id, 160, 185)); // elsewhere (the pointer must move)
    ASSERT_TRUE(click(id, goodCentre.x, goodCentre.y));
    EXPECT_EQ(nextSent(), set(93, "true"));
}

TEST_F(FakeServerScreenTest, TheQuickStartPromptOpensTheLinkAndEndsTheFirstUseMode)
{
    std::vector<std::string> launched;
    platform::ScopedUrlLauncher launcher([&](const std::string& url) {
        launched.push_back(url);
        return true;
    });
    auto device = connect();
    ASSERT_TRUE(device);
    Owner owner;
    host.content().addAndMakeVisible(owner.content);
    QuickStartController quickStart(device->getQuickStart(), &owner);
    EXPECT_FALSE(quickStart.isInQuickStartMode());

    peer->send("<set devid=\"5\"><item id=\"80\" value=\"true\"/></set>");
    const auto box = window("^Moravel Onramp$");
    ASSERT_FALSE(box.empty());
    EXPECT_FALSE(owner.content.isVisible());
    ASSERT_TRUE(screen.display.key(box, "Return"));
    EXPECT_EQ(nextSent(), set(80, "false"));
    EXPECT_EQ(launched, std::vector<std::string>{kUrl});
}

// The server refuses a monitor preset by answering with the one it keeps:
// the panel shows that one again, and choosing the refused preset once more
// asks for it again.
TEST_F(FakeServerScreenTest, AMonitorPresetChosenAgainAfterARefusalIsAskedForAgain)
{
    auto device = connect();
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->getMonitoring());
    MonitorController monitor(*device->getMonitoring());
    auto& view = static_cast<MonitorView&>(*monitor.getView());
    host.content().addAndMakeVisible(view);
    view.setBounds(0, 0, 295, 130);
    const auto id = window("^Panels$");
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(view.getPresetButtons().size(), 3u);
    auto& all = *view.getPresetButtons()[0];
    auto& pair = *view.getPresetButtons()[1];
    ASSERT_EQ(pair.getButtonText(), "1-2");
    ASSERT_TRUE(runUntil([&] { return view.getSelectedPreset() == "All"; }));
    const auto pairCentre = centreOf(pair);

    ASSERT_TRUE(click(id, pairCentre.x, pairCentre.y));
    EXPECT_EQ(nextSent(), set(70, "1-2"));
    peer->send(set(70, "All")); // refused: the preset the device keeps
    ASSERT_TRUE(runUntil([&] { return all.getToggleState() && !pair.getToggleState(); }))
        << "the panel still shows the refused preset";
    ASSERT_TRUE(screenshotWhen(id, "monitor-preset-refused", [&](const std::filesystem::path&) { return true; }));

    ASSERT_TRUE(click(id, pairCentre.x + 1, pairCentre.y));
    EXPECT_EQ(nextSent(), set(70, "1-2")) << "the second choice was not sent";
    peer->send(set(70, "1-2"));
    ASSERT_TRUE(runUntil([&] { return pair.getToggleState() && !all.getToggleState(); }));
    ASSERT_TRUE(screenshotWhen(id, "monitor-preset-taken", [&](const std::filesystem::path&) { return true; }));
}
