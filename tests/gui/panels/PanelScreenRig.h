#pragma once

// The settings panels as a person sees them: the real server with an
// emulated interface, the client model in this process, the panels in a
// window on an Xvfb display of the test's own, driven with xdotool. The
// device's outgoing set requests are recorded as written on the wire (and
// still sent), so a test checks the exact sets and then the server's echo.

#include "client/model/AudioSystemModel.h"
#include "client/model/Device.h"
#include "client/net/EventDispatcher.h"
#include "client/ui/foundation/QuindelLookAndFeel.h"
#include "tests/client/ClientModelServerTest.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/gui/support/GuiRig.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>
#include <vector>

namespace paneltest {

// Records the device's set requests and passes everything on.
class RecordingSender : public EventDispatcher
{
public:
    explicit RecordingSender(EventDispatcher* inner) : m_inner(inner) {}
    void dispatchToServer(const Server& server, const std::string& text) override
    {
        if (m_inner)
            m_inner->dispatchToServer(server, text);
    }
    void dispatchForDevice(const Device& device, const std::string& text) override
    {
        sent.push_back(text);
        if (m_inner)
            m_inner->dispatchForDevice(device, text);
    }
    EventDispatcher* inner() const { return m_inner; }
    std::vector<std::string> sent;

private:
    EventDispatcher* m_inner;
};

// A plain top-level window that shows one component, without ownership.
class HostWindow : public juce::DocumentWindow
{
public:
    explicit HostWindow(const juce::String& title);
    ~HostWindow() override;
    void closeButtonPressed() override {}
};

class PanelScreenTest : public clienttest::ClientModelServerTest
{
protected:
    PanelScreenTest();
    ~PanelScreenTest() override;
    void TearDown() override;

    // Starts the emulator with `model`, the server and the client; returns
    // the device once the model has it and the first full value set after
    // subscribing has arrived, its sends recorded in `m_sent`.
    std::shared_ptr<Device> connect(const std::string& model);
    // Shows `content` in a window of that size and waits until X maps it.
    void show(juce::Component& content, int width, int height);
    // Runs the message loop until `done` holds.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        return m_loop->runUntil(done, timeout);
    }
    // Waits until the recorded sends are `expected`, then clears them.
    // Everything the input so far could send has been sent by then.
    ::testing::AssertionResult expectSent(const std::vector<std::string>& expected);
    // Waits until the window has heard every input so far and run what
    // that posted (guitest::catchUp); each action below ends with it.
    void catchUp();

    // Window-relative point of a component's (dx, dy); clicks and drags
    // there through xdotool, each heard by the window when it returns.
    juce::Point<int> pointOf(const juce::Component& component, int dx, int dy) const;
    // Moves the pointer to a window-relative point.
    bool moveTo(juce::Point<int> point);
    void clickOn(const juce::Component& component, int dx, int dy, int count = 1);
    void clickCentre(const juce::Component& component);
    void drag(const juce::Component& component, juce::Point<int> from, juce::Point<int> to);
    void key(const std::string& keys);
    void type(const std::string& text);
    // build/screenshots/<name>.png of the window, or of the whole screen
    // (with popup menus, which are windows of their own), painted as it is
    // once nothing fades or slides any more (guitest::paintNow).
    std::filesystem::path screenshot(const std::string& name, bool wholeScreen = false);

    std::unique_ptr<guitest::XvfbDisplay> m_display;
    std::unique_ptr<clienttest::MessageLoop> m_loop;
    std::unique_ptr<QuindelLookAndFeel> m_lookAndFeel;
    std::shared_ptr<Device> m_device;
    std::unique_ptr<RecordingSender> m_sent;
    std::unique_ptr<HostWindow> m_window;
    std::string m_windowId;
};

} // namespace paneltest
