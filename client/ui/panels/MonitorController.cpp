#include "client/ui/panels/MonitorController.h"

#include "client/model/Monitoring.h"
#include "client/model/Outputs.h"

MonitorController::MonitorController(Monitoring& monitoring) : m_monitoring(monitoring)
{
    m_view.addListener(this);
    if (!m_monitoring.getPresetValues().empty())
    {
        m_view.setVisible(true);
        m_view.setPresets(m_monitoring.getPresetValues());
        m_preset = m_monitoring.getPreset();
        if (m_preset)
            m_preset->addListener(this);
    }
    else
    {
        m_view.setVisible(false);
    }
    if (!m_monitoring.getGroups().empty() && m_monitoring.getGroups().front())
    {
        m_altEnable = m_monitoring.getGroups().front()->getAltEnable();
        if (m_altEnable)
            m_altEnable->addListener(this);
    }
    // Values the model already holds (a device controller built after the
    // server's value set) are shown at once; the echoes follow.
    if (m_preset)
        controlChanged(m_preset.get());
    if (m_altEnable)
        controlChanged(m_altEnable.get());
}

MonitorController::~MonitorController()
{
    if (m_preset)
        m_preset->removeListener(this);
    if (m_altEnable)
        m_altEnable->removeListener(this);
    m_view.removeListener(this);
}

void MonitorController::monitorOutputsChosen(const std::string& preset)
{
    m_monitoring.setPreset(preset);
}

void MonitorController::controlChanged(Control* control)
{
    if (m_preset && control == m_preset.get())
    {
        m_view.setSelectedPreset(m_preset->getValue());
    }
    else if (m_altEnable && control == m_altEnable.get())
    {
        const bool on = m_altEnable->getValue();
        m_view.setEnabled(!on);
        m_view.setAlpha(on ? 0.25f : 1.0f);
    }
}
