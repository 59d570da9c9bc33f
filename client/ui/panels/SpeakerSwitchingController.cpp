#include "client/ui/panels/SpeakerSwitchingController.h"

#include "client/model/Monitoring.h"
#include "client/model/Outputs.h"

SpeakerSwitchingController::SpeakerSwitchingController(Monitoring& monitoring)
{
    if (!monitoring.getGroups().empty() && monitoring.getGroups().front())
    {
        m_group = monitoring.getGroups().front().get();
        m_altEnable = m_group->getAltEnable();
    }
    if (m_altEnable)
    {
        m_altEnableWatch = ControlWatch(m_altEnable, [this] { m_view.setSwitchState(m_altEnable->getValue()); });
        m_view.setSwitchState(m_altEnable->getValue());
    }
    else
        m_view.setSize(0, 0);
    m_view.addListener(this);
}

SpeakerSwitchingController::~SpeakerSwitchingController()
{
    m_view.removeListener(this);
}

void SpeakerSwitchingController::speakerSwitchingChanged(bool on)
{
    // The group's setter sends through the device's boolean setter, and only
    // a value that differs from what was last asked.
    if (m_group)
        m_group->setAltEnable(on);
}
