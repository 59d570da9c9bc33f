/*
 * Builds a column of buttons from a list of preset names and sizes the panel to fit them. The
 * button text is the preset's identity: setSelectedPreset compares against it, and buttonClicked
 * converts it back to the string it reports. Call setPresets before setSelectedPreset, because new
 * buttons start unselected.
 */
#include "client/ui/panels/MonitorView.h"

#include "client/ui/foundation/UiConstants.h"

namespace {

const char* const kMonitorTooltip = UiConstants::kTextMonitorIntro;

} // namespace

// For "1-2" this gives "Analogue outputs 1-2 will be controlled by the hardware monitor controls".
juce::String monitorPresetTooltip(const std::string& preset)
{
    juce::String text;
    if (preset == "All")
        text = "All analogue outputs";
    else if (preset == "None")
        text = "No outputs";
    else
        text = "Analogue outputs " + juce::String::fromUTF8(preset.c_str());
    return text + " will be controlled by the hardware monitor controls";
}

MonitorView::MonitorView()
{
    m_title.setText("Monitor Controls", juce::dontSendNotification);
    m_title.setFont(juce::Font(18.0f));
    m_title.setBorderSize(juce::BorderSize<int>(0));
    m_title.setTooltip(kMonitorTooltip);
    setTooltip(kMonitorTooltip);
    addAndMakeVisible(m_title);
}

MonitorView::~MonitorView()
{
    for (const auto& button : m_presetButtons)
        button->removeListener(this);
}

void MonitorView::setPresets(const std::vector<std::string>& presets)
{
    // Callers of getPresetButtons may hold shared copies that outlive the clear below, so each old
    // button is detached by hand.
    for (const auto& button : m_presetButtons)
    {
        button->removeListener(this);
        removeChildComponent(button.get());
    }
    m_presetButtons.clear();
    for (const auto& preset : presets)
    {
        auto button = std::make_shared<juce::ToggleButton>(juce::String::fromUTF8(preset.c_str()));
        addAndMakeVisible(*button);
        button->addListener(this);
        // The state comes only from the device's echo.
        button->setClickingTogglesState(false);
        button->setTooltip(monitorPresetTooltip(preset));
        m_presetButtons.push_back(std::move(button));
    }
    resized();
}

// A name that matches no button switches them all off, yet is still remembered as the selected
// preset.
void MonitorView::setSelectedPreset(const std::string& preset)
{
    const auto text = juce::String::fromUTF8(preset.c_str());
    for (const auto& button : m_presetButtons)
        button->setToggleState(button->getButtonText() == text, juce::dontSendNotification);
    m_selectedPreset = preset;
}

// With three presets the buttons start at y 48, 66 and 84, the last ends at 100 and the height
// becomes 124. Changing the size calls this again; that pass computes the same height, so it stops
// there.
void MonitorView::resized()
{
    m_title.setBounds(24, 22, getWidth() - 24, 22);
    int bottom = 0;
    for (std::size_t i = 0; i < m_presetButtons.size(); ++i)
    {
        m_presetButtons[i]->setBounds(24, m_title.getBottom() + 4 + 18 * static_cast<int>(i), getWidth() - 24, 16);
        bottom = m_presetButtons[i]->getBottom();
    }
    // The panel is as tall as its buttons; without presets it takes no room.
    setSize(getWidth(), m_presetButtons.empty() ? 0 : bottom + 24);
}

void MonitorView::buttonClicked(juce::Button* button)
{
    const auto preset = button->getButtonText().toStdString();
    call(&MonitorViewListener::monitorOutputsChosen, preset);
}
