// The mixer, input and output pages of each reference interface in a window
// on an X server of the test's own, bound to the client model of the real
// server with emulated interfaces: screenshots of each page, clicks and keys
// through xdotool that send the exact sets, and views that follow the
// server's echoes, front-panel changes included.

#include "client/model/Clocking.h"
#include "client/model/Device.h"
#include "client/model/Inputs.h"
#include "client/model/Mixer.h"
#include "client/model/MixerInput.h"
#include "client/ui/device/ChannelStripController.h"
#include "client/ui/device/InputSettingsController.h"
#include "client/ui/device/MixerController.h"
#include "client/ui/device/OutputTabsController.h"
#include "tests/gui/device/DeviceTestSupport.h"
#include "tests/gui/panels/PanelScreenRig.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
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

class DevicePagesWindow : public paneltest::PanelScreenTest
{
protected:
    void TearDown() override
    {
        m_window.reset();
        m_pages.reset();
        PanelScreenTest::TearDown();
    }
    // The emulated interface, the server, the client model and the pages.
    void open(const std::string& model)
    {
        ASSERT_TRUE(connect(model));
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

class DevicePagesScreen : public DevicePagesWindow, public ::testing::WithParamInterface<ReferenceModel>
{};

// The hardware bank's mixer input selector, open beside its strips.
class MixerInputSelectorScreen : public DevicePagesWindow
{
protected:
    FaderBankController& bank() { return m_pages->m_mixer.getHardwareBank(); }
    std::shared_ptr<Input> input(const std::string& name) const
    {
        for (const auto& input : m_device->getInputs())
            if (input && input->getName() == name)
                return input;
        return nullptr;
    }
    // The pair button of the pair whose first input is `first`: the
    // selector lists its inputs by type, a pair button for each two of a
    // type.
    MixerInputButton* pairButton(const Input& first)
    {
        const auto& inputs = bank().getConfigController().getInputs();
        const auto& buttons = bank().getConfigController().getConfigView().getPairButtons();
        std::size_t pair = 0;
        for (std::size_t i = 0; i < inputs.size();)
        {
            std::size_t end = i;
            while (end < inputs.size() && inputs[end]->getType() == inputs[i]->getType())
                ++end;
            for (std::size_t r = i; r + 1 < end; r += 2, ++pair)
                if (inputs[r].get() == &first)
                    return pair < buttons.size() ? dynamic_cast<MixerInputButton*>(buttons[pair].get()) : nullptr;
            i = end;
        }
        return nullptr;
    }
    void openSelector()
    {
        clickCentre(bank().getBankView().getAddButton());
        auto& panel = bank().getBankView().getSelectorPanel();
        ASSERT_TRUE(runUntil([&] {
            return !juce::Desktop::getInstance().getAnimator().isAnimating(&panel) &&
                   panel.getRight() <= bank().getBankView().getWidth() &&
                   panel.getX() < bank().getBankView().getWidth();
        }));
        catchUp();
    }
    // Turns the mouse wheel over the selector's list until `button` shows
    // whole in it, as a person scrolls down to a type below the first.
    void scrollTo(const juce::Component& button)
    {
        auto* viewport = button.findParentComponentOfClass<juce::Viewport>();
        ASSERT_NE(viewport, nullptr);
        const auto shown = [&] { return viewport->getScreenBounds().contains(button.getScreenBounds()); };
        // The gesture starts where no control takes the wheel: a fader that
        // the pointer rests on before the first turn (a loaded machine
        // leaves time for that) takes the wheel instead of the row.
        const auto overAControl = [&](juce::Point<int> at) {
            for (auto* c = viewport->getComponentAt(at); c != nullptr && c != viewport; c = c->getParentComponent())
                if (dynamic_cast<juce::Slider*>(c) != nullptr)
                    return true;
            return false;
        };
        juce::Point<int> at(viewport->getWidth() / 2, viewport->getHeight() / 2);
        if (overAControl(at))
            at = {2, 2};
        ASSERT_FALSE(overAControl(at));
        ASSERT_TRUE(moveTo(pointOf(*viewport, at.x, at.y)));
        for (int turn = 0; turn < 200 && !shown(); ++turn)
        {
            ASSERT_TRUE(m_display->run("xdotool", {"click", "5"}).ok());
            catchUp();
        }
        ASSERT_TRUE(shown()) << "the button never scrolled into the selector";
    }
    // The one set sent since the last look, once the window has caught up.
    std::string sentOne()
    {
        runUntil([&] { return !m_sent->sent.empty(); }, std::chrono::seconds(10));
        catchUp();
        auto sent = std::move(m_sent->sent);
        m_sent->sent.clear();
        return sent.size() == 1 ? sent.front() : "<" + std::to_string(sent.size()) + " messages>";
    }
};

} // namespace

// An input pair added at 48 kHz that 96 kHz lacks (ADAT 5-6 on the Moravel
// MH (3rd Gen)): at 96 kHz its button is greyed, and a click on it sends
// nothing, where the server would refuse the add.
TEST_F(MixerInputSelectorScreen, AGreyedButtonSendsNothing)
{
    ASSERT_NO_FATAL_FAILURE(open("Moravel MH (3rd Gen)"));
    const auto adat5 = input("ADAT 5");
    ASSERT_TRUE(adat5 && adat5->getAvailable());
    MixerInputButton* pair = pairButton(*adat5);
    ASSERT_NE(pair, nullptr);
    const auto& mixer = m_device->getMixer();
    ASSERT_NO_FATAL_FAILURE(openSelector());
    ASSERT_NO_FATAL_FAILURE(scrollTo(*pair));

    // At 48 kHz the pair is added as one stereo channel.
    ASSERT_TRUE(pair->isAvailable());
    ASSERT_FALSE(pair->getToggleState());
    clickCentre(*pair);
    const std::string added = sentOne();
    EXPECT_NE(added.find("value=\"" + std::to_string(adat5->getId()) + "\""), std::string::npos) << added;
    const auto inStereo = [&] {
        const MixerInput* channel = mixer->findInputForSource(adat5.get());
        return channel != nullptr && channel->getStereo() && channel->getStereo()->getValue();
    };
    ASSERT_TRUE(runUntil(inStereo));
    catchUp();
    EXPECT_TRUE(pair->getToggleState());

    // At 96 kHz the channel keeps the pair but reports none; the button is
    // greyed and dark.
    m_device->getClocking()->setSampleRate("96000");
    EXPECT_TRUE(expectSent({set(m_device->getClocking()->getSampleRate()->getId(), "96000")}));
    ASSERT_TRUE(runUntil(
        [&] { return !adat5->getAvailable()->getValue() && mixer->findInputForSource(adat5.get()) == nullptr; }));
    catchUp();
    EXPECT_FALSE(pair->isAvailable());
    EXPECT_FALSE(pair->getToggleState());
    screenshot("moravel-mh-3rd-gen-selector-greyed-at-96k");

    clickCentre(*pair);
    EXPECT_TRUE(expectSent({}));
    EXPECT_FALSE(pair->getToggleState());
    screenshot("moravel-mh-3rd-gen-selector-greyed-clicked");

    // Back at 48 kHz the pair is played and shown again, and its button
    // takes clicks: this one removes it.
    m_device->getClocking()->setSampleRate("48000");
    EXPECT_TRUE(expectSent({set(m_device->getClocking()->getSampleRate()->getId(), "48000")}));
    ASSERT_TRUE(runUntil([&] { return adat5->getAvailable()->getValue() && inStereo(); }));
    catchUp();
    EXPECT_TRUE(pair->isAvailable());
    EXPECT_TRUE(pair->getToggleState());
    clickCentre(*pair);
    EXPECT_NE(sentOne().find("value=\"" + std::to_string(adat5->getId()) + "\""), std::string::npos);
    EXPECT_TRUE(runUntil([&] { return mixer->findInputForSource(adat5.get()) == nullptr; }));
}

// A full mixer refuses an add: the server answers with its free inputs,
// which have not changed. The clicked button, lit by its own click, shows
// what the mixer holds once that answer comes: unlit, and the next click on
// it asks for the add again. With and without a window manager, and at
// 96 kHz, where the band carries fewer inputs.
struct RefusedAddScreenCase
{
    bool windowManager;
    const char* hertz;
};

void PrintTo(const RefusedAddScreenCase& c, std::ostream* stream)
{
    *stream << (c.windowManager ? "openbox at " : "no window manager at ") << c.hertz;
}

class RefusedAddSelectorScreen : public MixerInputSelectorScreen,
                                 public ::testing::WithParamInterface<RefusedAddScreenCase>
{
protected:
    std::string shotName() const
    {
        return std::string("moravel-mh-3rd-gen-selector-refused-add-at-") + GetParam().hertz +
               (GetParam().windowManager ? "-openbox" : "-no-window-manager");
    }
    // A set of the device's nickname and its echo: every answer to what
    // was sent before it has arrived. The set is not counted as sent.
    bool answered()
    {
        const std::string text = "pass " + std::to_string(++m_passes);
        m_device->setNickname(text);
        const bool echoed = runUntil([&] { return m_device->getNicknameValue() == text; });
        m_sent->sent.clear();
        return echoed;
    }
    int m_passes = 0;
};

TEST_P(RefusedAddSelectorScreen, TheButtonShowsTheMixerOnceTheAnswerComes)
{
    const RefusedAddScreenCase& c = GetParam();
    if (c.windowManager)
    {
        ASSERT_TRUE(m_display->startWindowManager());
    }
    ASSERT_NO_FATAL_FAILURE(open("Moravel MH (3rd Gen)"));
    const auto& mixer = m_device->getMixer();
    ASSERT_TRUE(mixer && mixer->getFreeInputs() && m_device->getNickname());
    if (std::string(c.hertz) != "48000")
    {
        m_device->getClocking()->setSampleRate(c.hertz);
        ASSERT_TRUE(runUntil([&] { return m_device->getClocking()->getSampleRateValue() == c.hertz; }));
    }
    // Every input the band carries but one goes into the mixer, which 30
    // mixer inputs cannot hold.
    const auto target = input("Analogue 9");
    ASSERT_TRUE(target && target->getAvailable());
    for (const auto& other : m_device->getInputs())
        if (other && other != target && (!other->getAvailable() || other->getAvailable()->getValue()) &&
            !mixer->findInputForSource(other.get()))
            mixer->addInput(other->getId());
    ASSERT_TRUE(answered());
    ASSERT_EQ(mixer->getFreeInputsValue(), 0);
    ASSERT_EQ(mixer->findInputForSource(target.get()), nullptr);
    ASSERT_TRUE(target->getAvailable()->getValue());

    const auto& inputs = bank().getConfigController().getInputs();
    const auto listed = std::find(inputs.begin(), inputs.end(), target);
    ASSERT_NE(listed, inputs.end());
    auto* button = dynamic_cast<MixerInputButton*>(
        bank().getConfigController().getConfigView().getSingleButtons().at(std::size_t(listed - inputs.begin())).get());
    ASSERT_NE(button, nullptr);
    // A full bank's "+" is past its last strip: its scroll bar's thumb is
    // dragged to the end of the row (a wheel over a row of faders is the
    // wheel tests' business: a fader the pointer rests on takes it).
    const auto& addButton = bank().getBankView().getAddButton();
    auto* row = addButton.findParentComponentOfClass<juce::Viewport>();
    ASSERT_NE(row, nullptr);
    auto& bar = row->getHorizontalScrollBar();
    ASSERT_TRUE(bar.isVisible());
    const auto range = bar.getCurrentRange();
    const double total = bar.getMaximumRangeLimit() - bar.getMinimumRangeLimit();
    const int thumb = int(bar.getWidth() * (range.getStart() + range.getLength() / 2) / total);
    ASSERT_NO_FATAL_FAILURE(drag(bar, {thumb, bar.getHeight() / 2}, {bar.getWidth() - 1, bar.getHeight() / 2}));
    ASSERT_TRUE(runUntil([&] { return row->getScreenBounds().contains(addButton.getScreenBounds()); }))
        << "the row's end never came into view";
    // Under a window manager the shot is of the whole screen, frame and
    // all: X reads no window alone that reaches past its frame's parent.
    screenshot(shotName() + "-full", c.windowManager);
    ASSERT_NO_FATAL_FAILURE(openSelector());
    ASSERT_NO_FATAL_FAILURE(scrollTo(*button));
    ASSERT_TRUE(button->isAvailable());
    ASSERT_FALSE(button->getToggleState());

    const std::string refusal = "Failed to add stereo mixer input for source ID = " + std::to_string(target->getId());
    std::string add;
    for (const char* click : {"first", "second"})
    {
        SCOPED_TRACE(std::string(click) + " click");
        const std::size_t refusedBefore = testsupport::occurrences(m_server->errors(), refusal);
        clickCentre(*button);
        // An unlit button adds its input, the first time and the next.
        const std::string sent = sentOne();
        EXPECT_NE(sent.find("value=\"" + std::to_string(target->getId()) + "\""), std::string::npos) << sent;
        if (add.empty())
            add = sent;
        EXPECT_EQ(sent, add);
        ASSERT_TRUE(answered());
        EXPECT_TRUE(runUntil([&] { return testsupport::occurrences(m_server->errors(), refusal) > refusedBefore; }))
            << m_server->errors();
        catchUp();
        EXPECT_EQ(mixer->findInputForSource(target.get()), nullptr);
        EXPECT_FALSE(button->getToggleState()) << "the button shows an input the mixer does not have";
        screenshot(shotName() + "-" + click, c.windowManager);
    }
}

INSTANTIATE_TEST_SUITE_P(MoravelMH3rdGen, RefusedAddSelectorScreen,
                         ::testing::Values(RefusedAddScreenCase{false, "48000"}, RefusedAddScreenCase{true, "48000"},
                                           RefusedAddScreenCase{false, "96000"}, RefusedAddScreenCase{true, "96000"}),
                         [](const ::testing::TestParamInfo<RefusedAddScreenCase>& info) {
                             return std::string(info.param.windowManager ? "Openbox" : "NoWindowManager") + "At" +
                                    info.param.hertz;
                         });

TEST_P(DevicePagesScreen, PagesDrawSendAndFollowTheServer)
{
    const auto& reference = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(reference.name));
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
