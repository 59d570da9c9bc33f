/*
 * Assembles the settings page by creating a controller for each section the device has and adding
 * its view to m_view. The order of the addPanel calls is the order in which the panels join the
 * stack. A section that is absent leaves its controller null, so callers of the getters must check
 * for that.
 */
#include "client/ui/panels/GlobalSettingsController.h"

#include "client/model/Device.h"
#include "client/model/Server.h"

GlobalSettingsController::GlobalSettingsController(Device& device)
{
    // The device keeps only a weak reference to its server; a server that is
    // gone leaves the page without the approval panel.
    if (const auto server = device.getServer())
    {
        // Built here, while the local pointer keeps the server alive, although its panel is added
        // last.
        if (const auto& authorisation = server->getAuthorisation())
            m_authorisation = std::make_unique<AuthorisationController>(authorisation);
    }

    m_deviceSettings = std::make_unique<DeviceSettingsController>(device);
    m_view.addPanel(m_deviceSettings->getView());

    if (const auto& monitoring = device.getMonitoring())
    {
        m_speakerSwitching = std::make_unique<SpeakerSwitchingController>(*monitoring);
        m_view.addPanel(m_speakerSwitching->getView());
        m_monitor = std::make_unique<MonitorController>(*monitoring);
        m_view.addPanel(m_monitor->getView());
    }
    if (const auto& settings = device.getSettings())
    {
        m_talkback = std::make_unique<TalkbackSettingsController>(*settings);
        m_view.addPanel(m_talkback->getView());
    }
    if (const auto& halo = device.getHaloSettings())
    {
        // An unsupported halo section still gets a controller, whose panel is 0 x 0.
        m_haloSettings = std::make_unique<HaloSettingsController>(halo);
        m_view.addPanel(m_haloSettings->getView());
    }
    if (m_authorisation)
        m_view.addPanel(m_authorisation->getView());
}

GlobalSettingsController::~GlobalSettingsController()
{
    // The controllers go while m_view still exists. The halo controller, for one, owns its view,
    // and a JUCE component removes itself from its parent when destroyed.
    m_authorisation.reset();
    m_talkback.reset();
    m_haloSettings.reset();
    m_monitor.reset();
    m_speakerSwitching.reset();
    m_deviceSettings.reset();
}
