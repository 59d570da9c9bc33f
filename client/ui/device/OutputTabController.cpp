/*
 * Keeps one tab in step with its Output in both directions. Model reports arrive through watches
 * and mostly end in refresh(), which rebuilds the tab from the model's current values, whichever
 * control reported; meter reports take a shorter path through showLevels(). A new source first
 * goes through sourceChanged(), which points the meter watches at it, and a change of front-panel
 * control renews the group watches in updateHardwareWatch(). The tab's actions run the other way,
 * as set calls on the output or its front-panel group. The output is held as a raw pointer and
 * must outlive the controller.
 */
#include "client/ui/device/OutputTabController.h"

#include "client/model/Device.h"
#include "client/ui/device/OutputTabsController.h"
#include "client/ui/foundation/UserSettings.h"

#include <algorithm>

namespace {

// Stands in for the gain where the output or group in control has no gain property.
constexpr float kNoGain = -128.0f;

// Reads an optional control: a null property gives the fallback, so callers need no null test for
// each control an output may lack.
template <typename T>
T valueOr(const std::shared_ptr<PodProperty<T>>& property, T fallback)
{
    return property ? property->getValue() : fallback;
}

} // namespace

// The output must not be null, since its controls are read at once; tabs may be, and is tested
// before each use.
OutputTabController::OutputTabController(OutputTabsController* tabs, Output* output, int index)
    : m_tabs(tabs)
    , m_output(output)
    , m_tab(this)
    , m_index(index)
{
    m_tab.addListener(this);
    watch(m_output->getNickname());
    watch(m_output->getGain());
    if (!m_output->getGain())
        m_tab.hideFader();
    m_source = m_output->getSource();
    // This callback may replace the meter and talkback watches because it lives in m_watches,
    // which sourceChanged() leaves alone; a watch must not destroy itself while its callback runs.
    m_watches.emplace_back(m_source, [this] {
        sourceChanged();
        refresh();
    });
    watch(m_output->getMute());
    watch(m_output->getDim());

    // Numbers count from 0, so the odd output is the right half of a pair. Whether it is linked is
    // read from its partner's stereo flag, and only the even output offers the link button.
    const bool odd = m_output->getNumber() % 2 == 1;
    if (odd)
    {
        if (const auto* partner = m_output->getStereoPartner())
            watch(partner->getStereo());
    }
    else
    {
        watch(m_output->getStereo());
    }
    m_tab.setLinkVisible(!odd);
    m_tab.repaint();

    m_watches.emplace_back(m_output->getHardwareControl(), [this] {
        refresh();
        updateHardwareWatch();
    });
    watch(m_output->getAvailable());

    if (const auto device = m_output->getDevice())
    {
        if (const auto& mixer = device->getMixer())
            watch(mixer->getFreeMix());
        if (m_source)
            if (const auto* mix =
                    dynamic_cast<const Mix*>(device->findControl(m_output->getSource()->getValue()).get()))
                m_mixTalkbackWatch = ControlWatch(mix->getTalkback(), [this] { refresh(); });
    }
    m_showHardwareInputs = UserSettings::showHardwareInputs();
    // Values the model already holds count as reported: the source's meters
    // and a front-panel group in control are followed from the start, not
    // only after their next change.
    sourceChanged();
    updateHardwareWatch();
    refresh();
}

// The watches are declared after m_tab and so are destroyed before it, which matters because their
// callbacks draw on the tab.
OutputTabController::~OutputTabController()
{
    m_tab.removeListener(this);
}

void OutputTabController::watch(const std::shared_ptr<Control>& control)
{
    if (control)
        m_watches.emplace_back(control, [this] { refresh(); });
}

// An output without a stereo control counts as mono.
bool OutputTabController::stereoValue() const
{
    return m_output->getStereo() && m_output->getStereo()->getValue();
}

std::string OutputTabController::getDisplayName(const Output* output)
{
    if (!output)
        return {};
    const bool stereo = output->getStereo() && output->getStereo()->getValue();
    std::string name = stereo ? output->getStereoName() : output->getName();
    if (const auto headphone = output->getHeadphone())
        name += " (+ Headphones " + std::to_string(*headphone) + ")";
    return name;
}

// Analogue outputs 0 and 1 are matched before the headphone test, so they get 6 or 7 even with a
// headphone number. Among the others, independent headphones get 9 whether linked or not; output 4
// with headphones, linked and not independent, gets 4.
int OutputTabController::iconType(const Output& output)
{
    const bool stereo = output.getStereo() && output.getStereo()->getValue();
    switch (output.getType())
    {
    case OutputAnalogue:
        if (output.getNumber() == 0 || output.getNumber() == 1)
            return stereo ? 7 : 6;
        if (output.getHeadphone())
            return output.isIndependent() ? 9 : (stereo ? 4 : 3);
        return stereo ? 2 : 1;
    case OutputSpdifRca:
    case OutputSpdifOptical:
    case OutputAdat:
        return 5;
    case OutputLoopback:
        return 8;
    default:
        return 0;
    }
}

// Without a device the source menus are set empty, while the rest still follows the output itself.
void OutputTabController::refresh()
{
    Output& output = *m_output;
    const auto device = output.getDevice();
    const bool stereo = stereoValue();

    m_tab.setOutputName(stereo ? output.getStereoName() : output.getName());
    m_tab.setTitle(getDisplayName(&output));
    m_tab.setNickname(output.getNicknameValue());

    std::vector<SourceMenuEntry> playback, hardware;
    bool mixAvailable = false, talkbackAvailable = false;
    if (device)
    {
        for (const auto& input : device->getPlaybackInputs())
        {
            if (stereo && input->getNumber() % 2 == 1)
                continue;
            // Labels count from 1: type index 2 reads "3", or "3-4" for a stereo output.
            const unsigned j = input->getTypeIndex() + 1;
            std::string text = std::to_string(j);
            if (stereo)
                text += "-" + std::to_string(j + 1);
            playback.push_back({text, input->getId(), valueOr(input->getAvailable(), false)});
        }
        if (m_showHardwareInputs)
            for (const auto& input : device->getInputs())
            {
                // A stereo output takes a pair through its left input, as
                // for playback: one entry per pair.
                if (input->getType() == InputPlayback || (stereo && input->getNumber() % 2 == 1))
                    continue;
                const std::string text = stereo ? input->getStereoName() : input->getName();
                if (!text.empty())
                    hardware.push_back({text, input->getId(), valueOr(input->getAvailable(), false)});
            }
        const auto& mixer = device->getMixer();
        const std::string sourceName = output.getSourceName();
        // rfind() from position 0 is a prefix test. It keeps the mix entry available to an output
        // already fed by a custom mix, even when the free-mix flag is off.
        mixAvailable = (mixer && valueOr(mixer->getFreeMix(), false)) || sourceName.rfind("Custom Mix", 0) == 0;
        talkbackAvailable = device->getMonitoring() && device->getMonitoring()->getTalkback();
    }
    m_tab.setSourceName(output.getSourceName());
    m_tab.setSourceMenu(playback, hardware, mixAvailable, talkbackAvailable);

    HardwareControls* group = output.getHardwareControls();
    // The flag alone is not enough: without a group there is nothing to read, and the tab shows
    // the output's own values.
    const bool controlled = valueOr(output.getHardwareControl(), false) && group;
    if (controlled)
    {
        m_tab.setMute(valueOr(group->getMute(), false));
        m_tab.setGain(valueOr(group->getGain(), kNoGain));
        m_tab.setDim(valueOr(group->getDim(), false));
    }
    else
    {
        m_tab.setMute(valueOr(output.getMute(), false));
        m_tab.setGain(valueOr(output.getGain(), kNoGain));
        m_tab.setDim(valueOr(output.getDim(), false));
    }
    if (group)
    {
        m_tab.setHardwareControlled(controlled && group->isExclusive());
        m_tab.setFaderThumb(static_cast<int>(group->getIndex()), controlled);
    }
    else
    {
        m_tab.setFaderThumb(0, false);
    }
    m_tab.setDimVisible(controlled || output.getDim() != nullptr);
    m_tab.repaint();
    m_tab.setStereo(stereo);

    // A missing availability control counts as unavailable. The right half of a linked pair is
    // hidden as well, since the left tab stands for both.
    bool hidden = !valueOr(output.getAvailable(), false);
    if (output.getNumber() % 2 == 1)
        if (const auto* partner = output.getStereoPartner())
            hidden = hidden || valueOr(partner->getStereo(), false);
    m_tab.setHidden(hidden);
    // The selection must not stay on a hidden tab, so it moves to the one before: hiding index 3
    // while it is selected selects index 2. Index 0 has no tab before it and keeps the selection.
    if (hidden && m_tabs && m_index > 0 && m_tabs->getSelectedIndex() == m_index)
        m_tabs->selectOutput(m_index - 1);

    m_tab.setIcon(iconType(output), output.isSourcedFromMix());
}

// The old watches and meters are dropped first, so with no device, no source, or a source that is
// neither input nor mix, the previous source no longer drives the levels. A source without a
// partner leaves the right meter null, which showLevels() tests for.
void OutputTabController::sourceChanged()
{
    m_leftMeterWatch.reset();
    m_rightMeterWatch.reset();
    m_leftMeter.reset();
    m_rightMeter.reset();
    const auto device = m_output->getDevice();
    if (!device || !m_source)
        return;
    const auto control = device->findControl(m_output->getSource()->getValue());
    if (const auto* input = dynamic_cast<const Input*>(control.get()))
    {
        m_leftMeter = input->getMeter();
        if (const auto partner = input->getStereoPartner())
            m_rightMeter = partner->getMeter();
    }
    else if (const auto* mix = dynamic_cast<const Mix*>(control.get()))
    {
        m_mixTalkbackWatch = ControlWatch(mix->getTalkback(), [this] { refresh(); });
        m_leftMeter = mix->getMeter();
        if (const auto* partner = mix->getStereoPartner())
            m_rightMeter = partner->getMeter();
    }
    m_leftMeterWatch = ControlWatch(m_leftMeter, [this] { showLevels(); });
    m_rightMeterWatch = ControlWatch(m_rightMeter, [this] { showLevels(); });
}

// The list is rebuilt, not added to, so repeated calls leave no duplicate watches, and a group no
// longer in control is not followed.
void OutputTabController::updateHardwareWatch()
{
    HardwareControls* group = m_output->getHardwareControls();
    if (!group)
        return;
    m_groupWatches.clear();
    if (m_output->isHardwareControlled())
        for (const auto& control :
             std::initializer_list<std::shared_ptr<Control>>{group->getMute(), group->getDim(), group->getGain()})
            if (control)
                m_groupWatches.emplace_back(control, [this] { refresh(); });
}

// A linked output is updated only when both meters exist; a mono one feeds the left meter alone.
void OutputTabController::showLevels()
{
    if (stereoValue())
    {
        if (m_leftMeter && m_rightMeter)
            m_tab.setLevels(m_leftMeter->getValue(), m_rightMeter->getValue());
    }
    else if (m_leftMeter)
    {
        m_tab.getLeftMeter().raiseLevel(m_leftMeter->getValue());
    }
}

void OutputTabController::tabClicked()
{
    if (m_tabs)
        m_tabs->selectOutput(m_index);
}

void OutputTabController::nicknameChanged(const std::string& text)
{
    m_output->setNickname(text);
}

void OutputTabController::sourceChosen(int sourceId)
{
    m_output->setSource(sourceId); // sent when it changes what was asked
}

void OutputTabController::assignMixChosen(bool withTalkback)
{
    m_output->assign(withTalkback ? 1 : 0);
}

// Under front-panel control the request is held to the group's range. With limits of -60 and 0, a
// request for 6 becomes 0, and the fader is put back to 0 because the user left it at 6.
void OutputTabController::gainChanged(float db)
{
    float value = db;
    if (m_output->isHardwareControlled())
    {
        const HardwareControls* group = m_output->getHardwareControls();
        value = std::max(std::min(value, group->getMaxGain()), group->getMinGain());
        if (value != db)
            m_tab.setGain(value);
    }
    m_output->setGain(value); // sent when it changes what was asked
}

// Goes to the group while the front panel is in control, because refresh() then reads mute from
// there; dimClicked() follows the same rule.
void OutputTabController::muteClicked(bool on)
{
    if (m_output->isHardwareControlled())
        m_output->getHardwareControls()->setMute(on);
    else
        m_output->setMute(on);
}

void OutputTabController::dimClicked(bool on)
{
    if (m_output->isHardwareControlled())
        m_output->getHardwareControls()->setDim(on);
    else
        m_output->setDim(on);
}

void OutputTabController::linkClicked(bool on)
{
    m_output->setStereo(on);
}

bool OutputTabController::isFirstTab(OutputTab*)
{
    return m_output->getNumber() == 0;
}

// With 10 outputs, number 9 is last, and number 8 is too when linked, because the tab of 9 is then
// hidden. Adding to the number, not subtracting from the unsigned count, avoids wrapping below
// zero.
bool OutputTabController::isLastTab(OutputTab*)
{
    const auto device = m_output->getDevice();
    if (!device)
        return false;
    const std::size_t count = device->getOutputs().size();
    const std::size_t number = m_output->getNumber();
    if (number + 1 == count)
        return true;
    return number + 2 == count && valueOr(m_output->getStereo(), false);
}
