/*
 * Connects the talkback panel to the settings: source, level, input menu and the meter of the
 * chosen input. A source change runs sourceChanged, which updates the text, moves the meter watch
 * to the new input and rebuilds the menu so that its tick follows. A change in an input's
 * availability rebuilds the menu alone. User choices go straight to the settings.
 */
#include "client/ui/panels/TalkbackSettingsController.h"

#include "client/model/Inputs.h"

// The item ID is the input's id. Submenus come after the plain items and are left out when empty.
juce::PopupMenu buildTalkbackMenu(const std::vector<std::shared_ptr<Input>>& inputs, const std::string& source)
{
    juce::PopupMenu menu, analogue, adat;
    for (const auto& input : inputs)
    {
        if (!input)
            continue;
        const auto& name = input->getName();
        // An input without an availability property is listed but disabled.
        const bool enabled = input->getAvailable() && input->getAvailable()->getValue();
        juce::PopupMenu::Item item(juce::String::fromUTF8(name.c_str()));
        item.setID(input->getId()).setEnabled(enabled).setTicked(name == source);
        if (name.find("Analogue") != std::string::npos)
            analogue.addItem(item);
        else if (name.find("ADAT") != std::string::npos)
            adat.addItem(item);
        else
            menu.addItem(item);
    }
    if (analogue.getNumItems() > 0)
        menu.addSubMenu("Analogue Input", analogue);
    if (adat.getNumItems() > 0)
        menu.addSubMenu("ADAT Input", adat);
    return menu;
}

TalkbackSettingsController::TalkbackSettingsController(const Settings& settings)
    : m_settings(settings)
    , m_source(m_settings.getTalkbackInputSource())
    , m_attenuation(m_settings.getSourceAttenuation())
{
    // Without talkback nothing is watched or listened to, and m_watching stays false so that the
    // destructor skips the removal.
    if (!m_settings.hasTalkback())
    {
        m_view.setSize(0, 0);
        return;
    }
    m_watching = true;
    m_view.addListener(this);
    // An attenuation of 18 is shown as a level of -18.
    auto showLevel = [this] { m_view.setLevelFromModel(static_cast<float>(-m_attenuation->getValue())); };
    m_sourceWatch = ControlWatch(m_source, [this] { sourceChanged(); });
    m_attenuationWatch = ControlWatch(m_attenuation, showLevel);
    for (const auto& input : m_settings.getTalkbackInputs())
    {
        if (input && input->getAvailable())
            m_availableWatches.emplace_back(input->getAvailable(), [this] { rebuildMenu(); });
    }
    // Values the model already holds are shown at once; the echoes follow.
    sourceChanged();
    showLevel();
}

TalkbackSettingsController::~TalkbackSettingsController()
{
    if (m_watching)
        m_view.removeListener(this);
}

void TalkbackSettingsController::talkbackSourceChosen(int inputId)
{
    m_settings.setTalkbackInputSource(inputId);
}

void TalkbackSettingsController::talkbackLevelChanged(int db)
{
    // The fader's -25..0 dB is an attenuation of 25..0.
    m_settings.setSourceAttenuation(-db);
}

void TalkbackSettingsController::sourceChanged()
{
    const auto& source = m_source->getValue();
    m_view.setSourceText(juce::String::fromUTF8(source.c_str()));
    // Cleared first, so a source that matches no input with a meter leaves no old meter behind.
    m_sourceMeter.reset();
    for (const auto& input : m_settings.getTalkbackInputs())
        if (input && input->getMeter() && input->getName() == source)
            m_sourceMeter = input->getMeter();
    // The callback reads the m_sourceMeter member, so the meter and its watch have to be replaced
    // together.
    m_sourceMeterWatch = ControlWatch(m_sourceMeter, [this] { m_view.setMeterLevel(m_sourceMeter->getValue()); });
    rebuildMenu();
}

void TalkbackSettingsController::rebuildMenu()
{
    m_view.setSourceMenu(buildTalkbackMenu(m_settings.getTalkbackInputs(), m_source ? m_source->getValue() : ""));
}
