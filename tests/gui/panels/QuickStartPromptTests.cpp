// The quick start prompt under Xvfb: a device in its first-use mode hides
// the device window's content and asks the user; closing the box, by "OK"
// or by Escape, opens the device's quick-start link (only a plain web link)
// and takes the device out of that mode.

#include "client/ui/foundation/ViewController.h"
#include "client/ui/panels/QuickStartController.h"
#include "platform/OpenUrl.h"
#include "tests/gui/panels/PanelModelHarness.h"
#include "tests/gui/panels/PanelWindowFixture.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

using namespace paneltest;
using namespace std::chrono_literals;

namespace {

constexpr int kMsdMode = 800;

// The contrast ratio of two colours as the web's accessibility guidelines
// define it: from 1 (the same) to 21 (black on white).
double contrastRatio(juce::Colour a, juce::Colour b)
{
    const auto luminance = [](juce::Colour c) {
        const auto channel = [](juce::uint8 v) {
            const double x = v / 255.0;
            return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.getRed()) + 0.7152 * channel(c.getGreen()) + 0.0722 * channel(c.getBlue());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
const std::string kUrl = "https://setup.example.invalid/onramp/AB?source=sv&upn=AB1234&utm_source=sonavir";

std::string quickStart(const std::string& url, bool withMsdMode = true)
{
    return "<quick-start url=\"" + url + "\">" + (withMsdMode ? "<msd-mode id=\"800\"/>" : "") + "</quick-start>";
}

// The device controller as the prompt sees it: the owner of the content.
class Owner : public ViewController
{
public:
    juce::Component* getView() override { return &content; }
    juce::Component content;
};

struct QuickStartPromptTest : PanelWindowTest
{
    QuickStartPromptTest()
    {
        main.content().addAndMakeVisible(owner.content);
        owner.content.setBounds(0, 0, 400, 300);
    }
    void build(const std::string& section)
    {
        harness = std::make_unique<DeviceHarness>(section, "Moravel Solo 4th Gen");
        controller = std::make_unique<QuickStartController>(harness->device->getQuickStart(), &owner);
    }
    static juce::AlertWindow* box()
    {
        return dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent());
    }
    static juce::Button* okButton()
    {
        if (auto* alert = box())
            for (auto* child : alert->getChildren())
                if (auto* button = dynamic_cast<juce::Button*>(child); button && button->getButtonText() == "OK")
                    return button;
        return nullptr;
    }
    // The quick start boxes open on the desktop.
    static int openBoxes()
    {
        int open = 0;
        auto& desktop = juce::Desktop::getInstance();
        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* alert = dynamic_cast<juce::AlertWindow*>(desktop.getComponent(i));
                alert && alert->getName() == "Moravel Onramp" && alert->isCurrentlyModal())
                ++open;
        return open;
    }
    // Clicks the box's only button as a person does.
    bool clickOk()
    {
        auto* ok = okButton();
        if (!ok)
            return false;
        const auto centre = ok->getBounds().getCentre();
        return click(window("^Moravel Onramp$"), centre.x, centre.y);
    }

    MainLikeWindow main{"Sonavir"};
    Owner owner;
    std::vector<std::string> launched;
    platform::ScopedUrlLauncher launcher{[this](const std::string& url) {
        launched.push_back(url);
        return true;
    }};
    std::unique_ptr<DeviceHarness> harness;
    std::unique_ptr<QuickStartController> controller;
};

} // namespace

TEST_F(QuickStartPromptTest, OkOpensTheLinkAndEndsTheFirstUseMode)
{
    build(quickStart(kUrl));
    harness->echo({{kMsdMode, "false"}});
    EXPECT_FALSE(controller->isInQuickStartMode());
    EXPECT_EQ(box(), nullptr);

    harness->echo({{kMsdMode, "true"}});
    EXPECT_TRUE(controller->isInQuickStartMode());
    EXPECT_FALSE(owner.content.isVisible());
    ASSERT_TRUE(runUntil([&] { return box() != nullptr; }));
    EXPECT_EQ(box()->getName(), "Moravel Onramp");
    EXPECT_EQ(box()->getNumButtons(), 1);
    const auto id = window("^Moravel Onramp$");
    ASSERT_FALSE(id.empty());
    ASSERT_NE(okButton(), nullptr);
    const auto ok = okButton()->getBounds();
    ASSERT_TRUE(screenshotWhen(id, "quick-start-prompt", [&](const std::filesystem::path& file) {
        // Drawn once the button's outline stands out from the box beside it.
        const auto edge = guitest::pixelAt(file, ok.getX(), ok.getCentreY());
        const auto beside = guitest::pixelAt(file, ok.getX() - 4, ok.getCentreY());
        return edge && beside && *edge != *beside;
    }));
    EXPECT_TRUE(harness->sent.messages.empty());
    EXPECT_TRUE(launched.empty());

    // The box's text and its button's text can be read on the box, also where
    // JUCE draws it with the program's look-and-feel (no native boxes here).
    const auto shot = guitest::screenshotPath("quick-start-prompt");
    const auto background = guitest::pixelAt(shot, box()->getWidth() - 4, box()->getHeight() / 2);
    ASSERT_TRUE(background.has_value());
    const auto buttonText = okButton()->findColour(juce::TextButton::textColourOffId);
    EXPECT_GE(contrastRatio(juce::Colour(*background), buttonText), 4.5);
    EXPECT_GE(contrastRatio(juce::Colour(*background), box()->findColour(juce::AlertWindow::textColourId)), 4.5);
    const auto image = juce::ImageFileFormat::loadFrom(juce::File(shot.string()));
    int drawn = 0;
    for (int y = ok.getY(); y < ok.getBottom(); ++y)
        for (int x = ok.getX() + 2; x < ok.getRight() - 2; ++x)
            drawn += image.getPixelAt(x, y) == buttonText ? 1 : 0;
    EXPECT_GT(drawn, 5) << "the button's text is drawn in its colour";

    // The information icon (a blue disc) lies wholly inside the box, in the
    // column left of the text: none of it on the box's edges.
    const auto blue = [&](int x, int y) {
        const auto c = image.getPixelAt(x, y);
        return c.getBlue() > c.getRed() + 20 ? 1 : 0;
    };
    int onEdges = 0, inColumn = 0;
    for (int y = 1; y < image.getHeight() - 1; ++y)
        for (int x = 1; x < 4; ++x)
            onEdges += blue(x, y) + blue(image.getWidth() - 1 - x, y);
    for (int x = 1; x < image.getWidth() - 1; ++x)
        for (int y = 1; y < 4; ++y)
            onEdges += blue(x, y) + blue(x, image.getHeight() - 1 - y);
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < 90; ++x)
            inColumn += blue(x, y);
    EXPECT_EQ(onEdges, 0) << "the icon runs over the box's edge";
    EXPECT_GT(inColumn, 500) << "no icon";

    ASSERT_TRUE(clickOk());
    ASSERT_TRUE(runUntil([&] { return !harness->sent.messages.empty(); }));
    EXPECT_EQ(launched, std::vector<std::string>{kUrl});
    EXPECT_EQ(harness->sent.takeItems(), (std::vector<Item>{{kMsdMode, "false"}}));
    EXPECT_EQ(box(), nullptr);
}

TEST_F(QuickStartPromptTest, EscapeDoesWhatOkDoes)
{
    build(quickStart(kUrl));
    harness->echo({{kMsdMode, "true"}});
    const auto id = window("^Moravel Onramp$");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(screen.display.key(id, "Escape"));
    ASSERT_TRUE(runUntil([&] { return !harness->sent.messages.empty(); }));
    EXPECT_EQ(launched, std::vector<std::string>{kUrl});
    EXPECT_EQ(harness->sent.takeItems(), (std::vector<Item>{{kMsdMode, "false"}}));
}

TEST_F(QuickStartPromptTest, ALinkThatIsNotAPlainWebLinkIsNeverOpened)
{
    clienttest::LogCapture log;
    for (const std::string url : {"javascript:alert(1)", "file:///etc/passwd", "https://x.invalid/&quot;a&quot;",
                                  "https://x.invalid/a&#10;b", "--help"})
    {
        SCOPED_TRACE(url);
        build(quickStart(url));
        harness->echo({{kMsdMode, "true"}});
        ASSERT_TRUE(runUntil([&] { return box() != nullptr; }));
        box()->exitModalState(1);
        ASSERT_TRUE(runUntil([&] { return !harness->sent.messages.empty(); }));
        EXPECT_TRUE(launched.empty());
        // The device still leaves its first-use mode.
        EXPECT_EQ(harness->sent.takeItems(), (std::vector<Item>{{kMsdMode, "false"}}));
        controller.reset();
    }
    EXPECT_EQ(log.count("Quick start link refused: not a plain http or https link"), 5u);
}

// The box goes with the device window (its device went): it closes, and
// opens nothing and sends nothing.
TEST_F(QuickStartPromptTest, TheBoxGoesWithTheDeviceWindow)
{
    build(quickStart(kUrl));
    harness->echo({{kMsdMode, "true"}});
    ASSERT_TRUE(runUntil([&] { return box() != nullptr; }));
    controller.reset();
    EXPECT_TRUE(runUntil([&] { return openBoxes() == 0; }));
    ASSERT_TRUE(loop.runPosted());
    EXPECT_TRUE(launched.empty());
    EXPECT_TRUE(harness->sent.messages.empty());
}

// A device whose first-use mode switches on and off again and again has one
// box at most: a "false" closes it (and sends nothing). The one box closes
// by "OK", Return or Escape, each of which opens the link and ends the mode
// once.
TEST_F(QuickStartPromptTest, AModeSwitchingOnAndOffKeepsOneBox)
{
    struct Case
    {
        const char* closing;
        std::function<bool(QuickStartPromptTest&, const std::string&)> close;
    };
    const std::vector<Case> cases{
        {"OK", [](QuickStartPromptTest& t, const std::string&) { return t.clickOk(); }},
        {"Return", [](QuickStartPromptTest& t, const std::string& id) { return t.screen.display.key(id, "Return"); }},
        {"Escape", [](QuickStartPromptTest& t, const std::string& id) { return t.screen.display.key(id, "Escape"); }}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.closing);
        build(quickStart(kUrl));
        int most = 0;
        for (int i = 0; i < 100; ++i)
        {
            harness->echo({{kMsdMode, "true"}});
            ASSERT_TRUE(loop.runPosted());
            most = std::max(most, openBoxes());
            harness->echo({{kMsdMode, "false"}});
            ASSERT_TRUE(loop.runPosted());
        }
        EXPECT_EQ(most, 1) << "boxes open at once";
        EXPECT_EQ(openBoxes(), 0) << "the last \"false\" left a box open";
        harness->echo({{kMsdMode, "true"}});
        EXPECT_EQ(openBoxes(), 1);
        EXPECT_FALSE(owner.content.isVisible());
        EXPECT_TRUE(harness->sent.messages.empty());
        const auto id = window("^Moravel Onramp$");
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(
            screenshotWhen(id, std::string("quick-start-toggled-") + c.closing, [&](const std::filesystem::path& file) {
                const auto ok = okButton() ? okButton()->getBounds() : juce::Rectangle<int>();
                const auto edge = guitest::pixelAt(file, ok.getX(), ok.getCentreY());
                const auto beside = guitest::pixelAt(file, ok.getX() - 4, ok.getCentreY());
                return edge && beside && *edge != *beside;
            }));

        ASSERT_TRUE(c.close(*this, id));
        ASSERT_TRUE(runUntil([&] { return !harness->sent.messages.empty(); }));
        EXPECT_TRUE(runUntil([&] { return openBoxes() == 0; })) << openBoxes() << " boxes still open";
        ASSERT_TRUE(loop.runPosted());
        EXPECT_EQ(launched, std::vector<std::string>{kUrl});
        EXPECT_EQ(harness->sent.takeItems(), (std::vector<Item>{{kMsdMode, "false"}}));
        controller.reset();
        launched.clear();
    }
}

// The box is still the one box while another modal window (the firmware
// window, say) stands in front of it: the device leaving its first-use mode
// closes it, entering it again opens one box, and the device going leaves
// none.
TEST_F(QuickStartPromptTest, ABoxUnderAnotherModalWindowIsStillTheOneBox)
{
    // Boxes open at all, foremost or not.
    const auto boxesOpen = [] {
        int open = 0;
        auto& desktop = juce::Desktop::getInstance();
        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* alert = dynamic_cast<juce::AlertWindow*>(desktop.getComponent(i));
                alert && alert->getName() == "Moravel Onramp" && alert->isCurrentlyModal(false))
                ++open;
        return open;
    };
    build(quickStart(kUrl));
    harness->echo({{kMsdMode, "true"}});
    ASSERT_TRUE(runUntil([&] { return box() != nullptr; }));
    // A modal window of its own in front of everything open.
    const auto inFront = [](juce::Component& window) {
        window.setSize(200, 100);
        window.addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        window.setVisible(true);
        window.enterModalState(false);
        return juce::Component::getCurrentlyModalComponent() == &window;
    };
    juce::Component front;
    ASSERT_TRUE(inFront(front));

    harness->echo({{kMsdMode, "false"}});
    EXPECT_TRUE(runUntil([&] { return boxesOpen() == 0; })) << "the box under the other window stays";
    harness->echo({{kMsdMode, "true"}});
    ASSERT_TRUE(loop.runPosted());
    EXPECT_EQ(boxesOpen(), 1);
    // Another window in front of the new box; then the device goes.
    juce::Component second;
    ASSERT_TRUE(inFront(second));
    controller.reset();
    EXPECT_TRUE(runUntil([&] { return boxesOpen() == 0; })) << "the device went and left a box";
    second.exitModalState(0);
    front.exitModalState(0);
    ASSERT_TRUE(loop.runPosted());
    EXPECT_TRUE(launched.empty());
    EXPECT_TRUE(harness->sent.messages.empty());
}

TEST_F(QuickStartPromptTest, WithoutAFirstUseItemThereIsNeverAPrompt)
{
    build(quickStart(kUrl, false));
    EXPECT_FALSE(controller->isInQuickStartMode());
    controller = std::make_unique<QuickStartController>(nullptr, &owner);
    EXPECT_FALSE(controller->isInQuickStartMode());
    controller->onlineSetupConfirmed();
    EXPECT_TRUE(launched.empty());
    EXPECT_TRUE(owner.content.isVisible());
}

TEST_F(QuickStartPromptTest, ADeviceAlreadyInItsFirstUseModeIsPromptedOnceTheWindowIsBuilt)
{
    harness = std::make_unique<DeviceHarness>(quickStart(kUrl));
    harness->echo({{kMsdMode, "true"}});
    controller = std::make_unique<QuickStartController>(harness->device->getQuickStart(), &owner);
    EXPECT_TRUE(owner.content.isVisible()); // not during construction
    ASSERT_TRUE(runUntil([&] { return box() != nullptr; }));
    EXPECT_FALSE(owner.content.isVisible());
}
