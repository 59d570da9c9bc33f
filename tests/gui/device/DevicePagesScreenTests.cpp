// The mixer, input and output pages of each reference interface in a window
// on an X server of the test's own, bound to the client model of the real
// server with emulated interfaces: screenshots of each page, clicks and keys
// through xdotool that send the exact sets, and views that follow the
// server's echoes, front-panel changes included.

#include "client/model/Device.h"
#include "client/ui/device/ChannelStripController.h"
#include "client/ui/device/InputSettingsController.h"
#include "client/ui/device/MixerController.h"
#include "client/ui/device/OutputTabsController.h"
#include "tests/gui/device/DeviceTestSupport.h"
#include "tests/gui/panels/PanelScreenRig.h"
#include "tests/support/ReferenceModels.h"

#include <gtest/gtest.h>

#include <cctype>

using testsupport::kReferenceModels;
using testsupport::ReferenceModel;

namespace {

// The output tabs beside the mixer page, or the input page, as the device
// window places them.
class DevicePages : public juce::Component
{
public:
    explicit DevicePages(Device& device)
        : m_tabs(device.getOutputs())
        , m_mixer(device.getMixer().get(), &m_tabs)
        , m_inputs(device.getInputs(), device.getOutputs())
    {
        setOpaque(true);
        addAndMakeVisible(*m_tabs.getView());
        addAndMakeVisible(*m_mixer.getView());
        addChildComponent(*m_inputs.getView());
    }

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

    OutputTabsController m_tabs;
    MixerController m_mixer;
    InputSettingsController m_inputs;
};

class DevicePagesScreen : public paneltest::PanelScreenTest, public ::testing::WithParamInterface<ReferenceModel>
{
protected:
    void TearDown() override
    {
        m_window.reset();
        m_pages.reset();
        PanelScreenTest::TearDown();
    }
    // The emulated interface, the server, the client model and the pages.
    void open(const ReferenceModel& reference)
    {
        ASSERT_TRUE(connect(reference.name));
        m_device->subscribe();
        // The full set after subscribing makes the outputs available.
        ASSERT_TRUE(runUntil([&] {
            const auto outputs = m_device->getOutputs();
            return !outputs.empty() && outputs[0]->getAvailable() && outputs[0]->getAvailable()->getValue();
        }));
        m_sent->sent.clear();
        m_pages = std::make_unique<DevicePages>(*m_device);
        ASSERT_NO_FATAL_FAILURE(show(*m_pages, 1280, 720));
    }
    std::string set(int id, const std::string& value) const
    {
        return devicetest::setText(m_device->getId(), {{id, value}});
    }
    static std::string slug(const char* name)
    {
        std::string text;
        for (const char* c = name; *c; ++c)
            text += std::isalnum(static_cast<unsigned char>(*c)) ? char(std::tolower(*c)) : '-';
        return text;
    }

    std::unique_ptr<DevicePages> m_pages;
};

} // namespace

TEST_P(DevicePagesScreen, PagesDrawSendAndFollowTheServer)
{
    const auto& reference = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(reference));
    const std::string name = slug(reference.name);
    screenshot(name + "-output-routing");

    // Mute on the first shown channel strip: exactly its set goes out, the
    // server echoes it and the strip shows it.
    ChannelStripController* shown = nullptr;
    for (const auto& strip : m_pages->m_mixer.getHardwareBank().getStrips())
        if (strip->getStripView().getWidth() > 0 && strip->getMixInput() && strip->getMixInput()->getMute())
        {
            shown = strip.get();
            break;
        }
    ASSERT_NE(shown, nullptr) << "no hardware input in the shown mix";
    const auto mute = shown->getMixInput()->getMute();
    const bool before = mute->getValue();
    clickCentre(shown->getStripView().getMuteButton());
    EXPECT_TRUE(expectSent({set(mute->getId(), before ? "false" : "true")}));
    EXPECT_TRUE(runUntil([&] { return mute->getValue() != before; }));
    catchUp();
    EXPECT_EQ(shown->getStripView().getMuteButton().getToggleState(), !before);
    screenshot(name + "-mixer-muted");

    // A nickname typed into the strip and confirmed with Return.
    if (const auto nickname = shown->getInput()->getNickname())
    {
        clickCentre(shown->getStripView().getNicknameField());
        ASSERT_TRUE(runUntil([&] { return shown->getStripView().getNicknameField().isBeingEdited(); }));
        type("Vox");
        key("Return");
        EXPECT_TRUE(expectSent({set(nickname->getId(), "Vox")}));
        EXPECT_TRUE(runUntil([&] { return nickname->getValue() == "Vox"; }));
        catchUp();
        EXPECT_EQ(shown->getStripView().getNicknameField().getText(), "Vox");
    }

    // Another output selected by a click on its tab: the mixer page follows,
    // and nothing is sent.
    const auto& tabs = m_pages->m_tabs.getTabControllers();
    for (std::size_t k = 1; k < tabs.size(); ++k)
    {
        auto& tab = tabs[k]->getTab();
        if (tab.isHidden())
            continue;
        clickCentre(tab.getNameLabel());
        EXPECT_TRUE(runUntil([&] { return m_pages->m_tabs.getSelectedIndex() == static_cast<int>(k); }));
        EXPECT_EQ(m_pages->m_mixer.getSelectedOutput(), m_device->getOutput(k));
        EXPECT_TRUE(expectSent({}));
        screenshot(name + "-second-output");
        break;
    }

    // The front panel's monitor knob turned in the emulator: the tabs of the
    // outputs under hardware control follow.
    if (m_device->getMonitoring() && !m_device->getMonitoring()->getGroups().empty())
    {
        const auto& group = m_device->getMonitoring()->getGroups().front();
        emuctl({"knob", reference.name, "0", "-30"});
        EXPECT_TRUE(runUntil([&] { return group->getGain() && group->getGain()->getValue() == -30.0f; }));
        for (const auto& tab : tabs)
        {
            if (tab->getOutput()->isHardwareControlled() && tab->getOutput()->getHardwareControls() == group.get())
            {
                EXPECT_EQ(tab->getTab().getLastGain(), -30.0f) << tab->getOutput()->getName();
            }
        }
        screenshot(name + "-front-panel-knob");
    }

    m_pages->showInputs(true);
    screenshot(name + "-input-settings");
}

INSTANTIATE_TEST_SUITE_P(ReferenceModels, DevicePagesScreen, ::testing::ValuesIn(kReferenceModels),
                         [](const auto& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });
