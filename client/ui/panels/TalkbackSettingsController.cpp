#include "client/ui/panels/TalkbackSettingsController.h"

#include "client/model/Inputs.h"

juce::PopupMenu buildTalkbackMenu(const std::vector<std::shared_ptr<Input>>& inputs, const std::string& source)
{
    juce::PopupMenu menu, analogue, adat;
    for (const auto& input : inputs)
    {
        if (!input)
            continue;
        const auto& name = input->getName();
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
    if (!m_settings.hasTalkback())
    {
        m_view.setSize(0, 0);
        return;
    }
    m_watching = true;
    m_view.addListener(this);
    m_source->addListener(this);
    m_attenuation->addListener(this);
    for (const auto& input : m_settings.getTalkbackInputs())
    {
        if (input && input->getAvailable())
            input->getAvailable()->addListener(this);
    }
    // Values the model already holds are shown at once; the echoes follow.
    controlChanged(m_source.get());
    controlChanged(m_attenuation.get());
}

TalkbackSettingsController::~TalkbackSettingsController()
{
    if (m_watching)
    {
        for (const auto& input : m_settings.getTalkbackInputs())
        {
            if (!input)
                continue;
            if (input->getAvailable())
                input->getAvailable()->removeListener(this);
            if (input->getMeter())
                input->getMeter()->removeListener(this);
        }
        m_source->removeListener(this);
        m_attenuation->removeListener(this);
        m_view.removeListener(this);
    }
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

void TalkbackSettingsController::controlChanged(Control* control)
{
    if (!control)
        return;
    if (m_sourceMeter && control == m_sourceMeter.get())
    {
        m_view.setMeterLevel(m_sourceMeter->getValue());
    }
    else if (control == m_attenuation.get())
    {
        m_view.setLevelFromModel(static_cast<float>(-m_attenuation->getValue()));
    }
    else if (control == m_source.get())
    {
        const auto& source = m_source->getValue();
        m_view.setSourceText(juce::String::fromUTF8(source.c_str()));
        m_sourceMeter.reset();
        for (const auto& input : m_settings.getTalkbackInputs())
        {
            if (!input || !input->getMeter())
                continue;
            if (input->getName() == source)
            {
                input->getMeter()->addListener(this);
                m_sourceMeter = input->getMeter();
            }
            else
            {
                input->getMeter()->removeListener(this);
            }
        }
        rebuildMenu();
    }
    else
    {
        rebuildMenu();
    }
}

void TalkbackSettingsController::rebuildMenu()
{
    m_view.setSourceMenu(buildTalkbackMenu(m_settings.getTalkbackInputs(), m_source ? m_source->getValue() : ""));
}
