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
    for (const auto& property : {m_locked, m_talkback, m_alt, m_altEnable, m_talkbackAvailable})
        if (property)
            property->addListener(this);
    if (m_talkbackAvailable)
        m_view.setTalkbackAvailable(m_talkbackAvailable->getValue());
}

MenuController::~MenuController()
{
    m_view.removeListener(this);
    for (auto* property : {&m_locked, &m_talkback, &m_alt, &m_altEnable, &m_talkbackAvailable})
    {
        if (*property)
            (*property)->removeListener(this);
        property->reset();
    }
}

void MenuController::pageSelected(int page)
{
    m_owner.pageSelected(page);
}

void MenuController::altSpeakersSelected(bool alt)
{
    if (m_group && m_alt && m_alt->getValue() != alt)
        m_group->setAlt(alt);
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
    if (m_monitoring)
        m_monitoring->setTalkback(on);
}

void MenuController::controlChanged(Control* control)
{
    if (!control)
        return;
    if (m_locked && control == m_locked.get())
        m_view.setClockLocked(m_locked->getValue());
    else if (m_alt && control == m_alt.get())
        m_view.setAltSelected(m_alt->getValue());
    else if (m_altEnable && control == m_altEnable.get())
        m_view.setEnabledLook(m_view.getSpeakerSelector(), m_altEnable->getValue());
    else if (m_talkback && control == m_talkback.get())
        m_view.setTalkbackOn(m_talkback->getValue());
    else if (m_talkbackAvailable && control == m_talkbackAvailable.get())
        m_view.setTalkbackAvailable(m_talkbackAvailable->getValue());
}
