/*
 * Looks up the preset and alt-enable properties in the model and keeps the panel in step with
 * them. Each property found is shown once by a lambda that then serves its ControlWatch, so the
 * first display and later changes take one path. A click goes the other way, through
 * monitorOutputsChosen to the model, without touching a button.
 */
#include "client/ui/panels/MonitorController.h"

#include "client/model/Monitoring.h"
#include "client/model/Outputs.h"

MonitorController::MonitorController(Monitoring& monitoring) : m_monitoring(monitoring)
{
    m_view.addListener(this);
    if (!m_monitoring.getPresetValues().empty())
    {
        m_view.setVisible(true);
        // The buttons must exist before showPreset runs below, since selecting a preset marks only
        // the buttons already built.
        m_view.setPresets(m_monitoring.getPresetValues());
        m_preset = m_monitoring.getPreset();
    }
    else
    {
        m_view.setVisible(false);
    }
    if (!m_monitoring.getGroups().empty() && m_monitoring.getGroups().front())
    {
        m_altEnable = m_monitoring.getGroups().front()->getAltEnable();
    }
    // Values the model already holds (a device controller built after the
    // server's value set) are shown at once; the echoes follow.
    if (m_preset)
    {
        auto showPreset = [this] { m_view.setSelectedPreset(m_preset->getValue()); };
        showPreset();
        m_presetWatch = ControlWatch(m_preset, showPreset);
    }
    if (m_altEnable)
    {
        auto showAltEnable = [this] {
            const bool on = m_altEnable->getValue();
            m_view.setEnabled(!on);
            m_view.setAlpha(on ? 0.25f : 1.0f);
        };
        showAltEnable();
        m_altEnableWatch = ControlWatch(m_altEnable, showAltEnable);
    }
}

MonitorController::~MonitorController()
{
    m_view.removeListener(this);
}

void MonitorController::monitorOutputsChosen(const std::string& preset)
{
    m_monitoring.setPreset(preset);
}
