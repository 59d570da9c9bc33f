// The mixer, input and output pages of each reference interface in a window
// on an X server of the test's own, bound to the client model of the real
// server with emulated interfaces: screenshots of each page, clicks and keys
// through xdotool whose sets reach the server, and views that follow the
// server's echoes, front-panel changes included.

#include "client/AudioSystemModel.h"
#include "client/Device.h"
#include "client/ui/QuindelLookAndFeel.h"
#include "client/ui/device/ChannelStripController.h"
#include "client/ui/device/InputSettingsController.h"
#include "client/ui/device/MixerController.h"
#include "client/ui/device/OutputTabsController.h"
#include "common/Settings.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/gui/support/GuiRig.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"

#include <gtest/gtest.h>

#include <cstdlib>

using testsupport::kReferenceModels;
using testsupport::ReferenceModel;

namespace {

class Processor : public AudioSystemModelListener
{
public:
    explicit Processor(AudioSystemModel& model) : m_model(model) {}
    void eventsPending() override { m_model.processEvents(); }
    void modelChanged() override {}
    void devicesChanged() override {}

private:
    AudioSystemModel& m_model;
};

// The window of the test: the output tabs beside the mixer page, or the
// input page, as the device window places them.
class PagesWindow : public juce::Component
{
public:
    PagesWindow(Device& device)
        : m_tabs(device.getOutputs())
        , m_mixer(device.getMixer().get(), &m_tabs)
        , m_inputs(device.getInputs(), device.getOutputs())
    {
        setName("Sonavir device pages");
        setOpaque(true);
        addAndMakeVisible(*m_tabs.getView());
        addAndMakeVisible(*m_mixer.getView());
        addChildComponent(*m_inputs.getView());
        setSize(1280, 720);
        addToDesktop(0);
        setVisible(true);
    }
    ~PagesWindow() override { removeFromDesktop(); }

    void showInputs(bool inputs)
    {
        m_tabs.getView()->setVisible(!inputs);
        m_mixer.getView()->setVisible(!inputs);
        m_inputs.getView()->setVisible(inputs);
        m_mixer.refresh();
    }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff1c1c1c)); }
    void resized() override
    {
        m_tabs.getView()->setBounds(0, 0, 272, getHeight());
        m_mixer.getView()->setBounds(272, 25, getWidth() - 272, 670);
        m_inputs.getView()->setBounds(getLocalBounds());
    }
    // A component's centre in window coordinates.
    juce::Point<int> centreOf(juce::Component& component)
    {
        return getLocalPoint(&component, component.getLocalBounds().getCentre());
    }

    OutputTabsController m_tabs;
    MixerController m_mixer;
    InputSettingsController m_inputs;
};

class DevicePagesScreen : public testsupport::EmulatorServerTest, public ::testing::WithParamInterface<ReferenceModel>
{
protected:
    void SetUp() override
    {
        ::setenv("KESTROVAN_SYSROOT", root().c_str(), 1);
        ::setenv("DISPLAY", m_display.name().c_str(), 1);
        DiscoveryPorts = {m_discoveryPort, 0};
        m_loop = std::make_unique<clienttest::MessageLoop>();
        m_lookAndFeel = std::make_unique<QuindelLookAndFeel>();
        juce::LookAndFeel::setDefaultLookAndFeel(m_lookAndFeel.get());
    }
    void TearDown() override
    {
        m_window.reset();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        m_lookAndFeel.reset();
        if (m_model)
        {
            m_model->removeListener(m_processor.get());
            m_model->stop();
            m_model.reset();
        }
        m_loop.reset();
        EmulatorServerTest::TearDown();
        DiscoveryPorts = {DefaultDiscoveryPorts[0], DefaultDiscoveryPorts[1]};
        ::unsetenv("KESTROVAN_SYSROOT");
        ::unsetenv("DISPLAY");
    }
    // The emulated interface, the server, the client model and the window.
    void open(const ReferenceModel& reference)
    {
        StartEmulator({reference.name});
        startListening();
        m_model = createAudioSystemModel();
        m_processor = std::make_unique<Processor>(*m_model);
        m_model->addListener(m_processor.get());
        m_model->start();
        ASSERT_TRUE(m_loop->runUntil([&] { return m_model->getDevices().size() == 1; }));
        m_device = m_model->getDevices().find({0, -1});
        ASSERT_TRUE(m_device);
        m_device->subscribe();
        // The full set after subscribing makes every output available.
        ASSERT_TRUE(m_loop->runUntil([&] {
            const auto outputs = m_device->getOutputs();
            return !outputs.empty() && outputs[0]->getAvailable() && outputs[0]->getAvailable()->getValue();
        }));
        m_window = std::make_unique<PagesWindow>(*m_device);
        ASSERT_TRUE(
            m_loop->runUntil([&] { return (m_windowId = m_display.findWindow("^Sonavir device pages")).has_value(); }));
        settle();
    }
    // Lets the window draw what changed.
    void settle() { m_loop->runFor(std::chrono::milliseconds(300)); }
    void shoot(const std::string& name)
    {
        settle();
        const auto path = guitest::screenshotPath(name);
        ASSERT_TRUE(m_display.screenshot(*m_windowId, path)) << path;
    }
    bool click(juce::Component& component)
    {
        const auto at = m_window->centreOf(component);
        return m_display.click(*m_windowId, at.x, at.y);
    }
    static std::string slug(const char* name)
    {
        std::string text;
        for (const char* c = name; *c; ++c)
            text += std::isalnum(static_cast<unsigned char>(*c)) ? char(std::tolower(*c)) : '-';
        return text;
    }

    guitest::XvfbDisplay m_display{1280, 720};
    std::unique_ptr<clienttest::MessageLoop> m_loop;
    std::unique_ptr<QuindelLookAndFeel> m_lookAndFeel;
    std::shared_ptr<AudioSystemModel> m_model;
    std::unique_ptr<Processor> m_processor;
    std::shared_ptr<Device> m_device;
    std::unique_ptr<PagesWindow> m_window;
    std::optional<std::string> m_windowId;
};

} // namespace

TEST_P(DevicePagesScreen, PagesDrawAndFollowTheServer)
{
    const auto& reference = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(reference));
    const std::string name = slug(reference.name);
    shoot(name + "-output-routing");

    // Click the first shown channel strip's Mute: the server echoes it and
    // the strip shows it.
    auto& bank = m_window->m_mixer.getHardwareBank();
    ChannelStripController* shown = nullptr;
    for (const auto& strip : bank.getStrips())
        if (strip->getStripView().getWidth() > 0 && strip->getMixInput())
        {
            shown = strip.get();
            break;
        }
    if (shown)
    {
        auto mute = shown->getMixInput()->getMute();
        ASSERT_TRUE(mute);
        const bool before = mute->getValue();
        ASSERT_TRUE(click(shown->getStripView().getMuteButton()));
        EXPECT_TRUE(m_loop->runUntil([&] { return mute->getValue() != before; }));
        settle();
        EXPECT_EQ(shown->getStripView().getMuteButton().getToggleState(), !before);
        shoot(name + "-mixer-muted");
    }

    // The second tab selected by a click: the mixer page follows.
    if (m_window->m_tabs.getTabControllers().size() > 1)
    {
        auto& second = m_window->m_tabs.getTabControllers()[1]->getTab();
        if (!second.isHidden())
        {
            ASSERT_TRUE(click(second.getNameLabel()));
            EXPECT_TRUE(m_loop->runUntil([&] { return m_window->m_tabs.getSelectedIndex() == 1; }));
            EXPECT_EQ(m_window->m_mixer.getSelectedOutput(), m_device->getOutput(1));
            shoot(name + "-second-output");
        }
    }

    m_window->showInputs(true);
    shoot(name + "-input-settings");
}

INSTANTIATE_TEST_SUITE_P(ReferenceModels, DevicePagesScreen, ::testing::ValuesIn(kReferenceModels),
                         [](const auto& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });
