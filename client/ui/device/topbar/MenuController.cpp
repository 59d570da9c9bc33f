#include "client/ui/device/topbar/MenuController.h"

#include "client/model/Clocking.h"
#include "client/model/Monitoring.h"
#include "client/model/Outputs.h"
#include "client/ui/device/DeviceController.h"

MenuController::MenuController(DeviceController& owner, std::shared_ptr<Clocking> clocking,
                               std::shared_ptr<Monitoring> monitoring, std::shared_ptr<BoolProperty> talkbackAvailable)
    : m_monitoring(std::move(monitoring))
    , m_group(m_monitoring && !m_monitoring->getGroups().empty() ? m_monitoring->getGroups().front().get() : nullptr)
    , m_view(m_monitoring)
    , m_owner(owner)
    , m_clocking(std::move(clocking))
    , m_talkbackAvailable(std::move(talkbackAvailable))
{
    m_view.addListener(this);
    if (m_clocking)
        m_locked = m_clocking->getLocked();
    if (m_monitoring)
        m_talkback = m_monitoring->getTalkback();
    if (m_group)
    {
        m_alt = m_group->getAlt();
        m_altEnable = m_group->getAltEnable();
    }
    m_watches.emplace_back(m_locked, [this] { m_view.setClockLocked(m_locked->getValue()); });
    m_watches.emplace_back(m_talkback, [this] { m_view.setTalkbackOn(m_talkback->getValue()); });
    m_watches.emplace_back(m_alt, [this] { m_view.setAltSelected(m_alt->getValue()); });
    m_watches.emplace_back(m_altEnable,
                           [this] { m_view.setEnabledLook(m_view.getSpeakerSelector(), m_altEnable->getValue()); });
    m_watches.emplace_back(m_talkbackAvailable,
                           [this] { m_view.setTalkbackAvailable(m_talkbackAvailable->getValue()); });
    // The model may already hold the device's values (another window showed
    // this device, or it took the place of one that went): the server's
    // answer to the subscription then changes nothing and notifies nobody,
    // so the bar starts from what the model holds (the view took the
    // speaker selector's from the group already).
    if (m_locked)
        m_view.setClockLocked(m_locked->getValue());
    if (m_talkback)
        m_view.setTalkbackOn(m_talkback->getValue());
    if (m_talkbackAvailable)
        m_view.setTalkbackAvailable(m_talkbackAvailable->getValue());
}

MenuController::~MenuController()
{
    m_view.removeListener(this);
}

void MenuController::pageSelected(int page)
{
    m_owner.pageSelected(page);
}

void MenuController::altSpeakersSelected(bool alt)
{
    if (m_group)
        m_group->setAlt(alt); // sent when it changes what was asked
}

void MenuController::settingsToggled(bool shown)
{
    m_owner.getDeviceView().showSettings(shown);
}

void MenuController::showSettings(bool shown)
{
    m_view.getSettingsToggle().setToggleState(shown, juce::dontSendNotification);
    m_owner.getDeviceView().showSettings(shown, false);
}

void MenuController::talkbackChanged(bool on)
{
    if (!m_monitoring)
        return;
    // Talkback that is not available is never switched on; off always works.
    if (on && m_talkbackAvailable && !m_talkbackAvailable->getValue())
    {
        if (m_talkback)
            m_view.setTalkbackOn(m_talkback->getValue());
        return;
    }
    m_monitoring->setTalkback(on);
}
