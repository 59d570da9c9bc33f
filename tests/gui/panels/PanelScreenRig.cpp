#include "tests/gui/panels/PanelScreenRig.h"

#include "tests/gui/support/HeadlessGui.h"
#include "tests/gui/support/JuceWindows.h"

#include "common/Settings.h"
#include "tests/support/ServerRig.h"
#include "tests/support/TempDir.h"

#include <cstdlib>

namespace paneltest {

HostWindow::HostWindow(const juce::String& title) : juce::DocumentWindow(title, juce::Colour(0xff1c1c1c), 0, true)
{
    setUsingNativeTitleBar(true);
}

HostWindow::~HostWindow()
{
    clearContentComponent();
}

PanelScreenTest::PanelScreenTest()
{
    // The display first: JUCE connects to DISPLAY when it starts.
    m_display = std::make_unique<guitest::XvfbDisplay>();
    ::setenv("DISPLAY", m_display->name().c_str(), 1);
    guitest::ignoreXErrors();
    m_loop = std::make_unique<clienttest::MessageLoop>();
    // As the application does.
    m_lookAndFeel = std::make_unique<QuindelLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(m_lookAndFeel.get());
}

PanelScreenTest::~PanelScreenTest()
{
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    m_lookAndFeel.reset();
    m_loop.reset();
    m_display.reset();
    ::setenv("DISPLAY", guitest::kNoDisplayName, 1);
}

void PanelScreenTest::TearDown()
{
    m_window.reset();
    if (m_device && m_sent)
        m_device->setSender(m_sent->inner());
    m_device.reset();
    ClientModelServerTest::TearDown();
}

std::shared_ptr<Device> PanelScreenTest::connect(const std::string& model)
{
    startServerWith({model});
    startClient();
    // Discovery, connection and the device's description; generous under load.
    if (!runUntil([&] { return m_model->getDevices().size() == 1; }, std::chrono::seconds(90)))
    {
        // What the server made of the client, to tell a discovery that
        // never answered from a connection or a description that failed.
        ADD_FAILURE() << "the client model has " << m_model->getDevices().size()
                      << " devices after 90 s; it looks for servers on port " << DiscoveryPorts[0] << "; "
                      << testsupport::ServerRig::clientTrail(*m_server);
        return nullptr;
    }
    m_device = m_model->getDevices().find({0, -1});
    m_sent = std::make_unique<RecordingSender>(m_device->getSender());
    m_device->setSender(m_sent.get());
    return m_device;
}

void PanelScreenTest::show(juce::Component& content, int width, int height)
{
    m_window = std::make_unique<HostWindow>("Panels");
    m_window->setContentNonOwned(&content, false);
    m_window->setBounds(0, 0, width, height);
    m_window->setVisible(true);
    const auto id = m_display->waitForWindow("^Panels$");
    ASSERT_TRUE(id.has_value()) << "the panels' window did not appear";
    m_windowId = *id;
    catchUp();
}

void PanelScreenTest::catchUp()
{
    ASSERT_TRUE(guitest::catchUp(*m_loop)) << "the window did not catch up with its input";
}

::testing::AssertionResult PanelScreenTest::expectSent(const std::vector<std::string>& expected)
{
    runUntil([&] { return m_sent->sent.size() >= expected.size(); }, std::chrono::seconds(10));
    // Each action has caught up with its input; whatever it posted that
    // sends more has run once this has.
    if (!guitest::catchUp(*m_loop))
        return ::testing::AssertionFailure() << "the window did not catch up with its input";
    auto sent = std::move(m_sent->sent);
    m_sent->sent.clear();
    if (sent == expected)
        return ::testing::AssertionSuccess();
    auto result = ::testing::AssertionFailure() << "sent " << sent.size() << " message(s):";
    for (const auto& text : sent)
        result << "\n" << text;
    result << "\nexpected:";
    for (const auto& text : expected)
        result << "\n" << text;
    return result;
}

juce::Point<int> PanelScreenTest::pointOf(const juce::Component& component, int dx, int dy) const
{
    const auto origin = m_window->getScreenPosition();
    return component.getScreenPosition() - origin + juce::Point<int>(dx, dy);
}

bool PanelScreenTest::moveTo(juce::Point<int> p)
{
    // xdotool's synchronous move waits for the pointer to reach the point,
    // which it never does beyond the screen's edge (a drag past the top of
    // the window): the point is kept on the screen.
    const auto origin = m_window->getScreenPosition();
    const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;
    p = screen.withTrimmedRight(1).withTrimmedBottom(1).getConstrainedPoint(p + origin) - origin;
    return m_display->moveMouse(m_windowId, p.x, p.y);
}

void PanelScreenTest::clickOn(const juce::Component& component, int dx, int dy, int count)
{
    const auto p = pointOf(component, dx, dy);
    ASSERT_TRUE(moveTo(p));
    // The clicks of a double click back to back: JUCE counts them by the X
    // server's times, and a loaded machine that holds xdotool between them
    // for longer than the double-click time makes two single clicks.
    ASSERT_TRUE(m_display->run("xdotool", {"click", "--repeat", std::to_string(count), "--delay", "0", "1"}).ok());
    catchUp();
}

void PanelScreenTest::clickCentre(const juce::Component& component)
{
    clickOn(component, component.getWidth() / 2, component.getHeight() / 2);
}

void PanelScreenTest::drag(const juce::Component& component, juce::Point<int> from, juce::Point<int> to)
{
    const auto a = pointOf(component, from.x, from.y);
    const auto b = pointOf(component, to.x, to.y);
    ASSERT_TRUE(moveTo(a));
    ASSERT_TRUE(m_display->run("xdotool", {"mousedown", "1"}).ok());
    catchUp();
    // In steps, so the slider sees a drag.
    for (int i = 1; i <= 4; ++i)
    {
        ASSERT_TRUE(moveTo(a + (b - a) * i / 4));
        catchUp();
    }
    ASSERT_TRUE(m_display->run("xdotool", {"mouseup", "1"}).ok());
    catchUp();
}

void PanelScreenTest::key(const std::string& keys)
{
    ASSERT_TRUE(m_display->run("xdotool", {"windowfocus", "--sync", m_windowId}).ok());
    ASSERT_TRUE(m_display->run("xdotool", {"key", "--delay", "60", keys}).ok());
    catchUp();
}

void PanelScreenTest::type(const std::string& text)
{
    ASSERT_TRUE(m_display->run("xdotool", {"windowfocus", "--sync", m_windowId}).ok());
    ASSERT_TRUE(m_display->run("xdotool", {"type", "--delay", "20", text}).ok());
    catchUp();
}

std::filesystem::path PanelScreenTest::screenshot(const std::string& name, bool wholeScreen)
{
    EXPECT_TRUE(guitest::paintAtRest(*m_loop)) << name;
    const auto file = guitest::screenshotPath(name);
    EXPECT_TRUE(m_display->screenshot(wholeScreen ? std::string() : m_windowId, file))
        << file << ": " << m_display->lastScreenshotError();
    return file;
}

} // namespace paneltest
