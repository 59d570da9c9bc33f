#include "client/ui/panels/HaloSettingsController.h"

HaloSettingsController::HaloSettingsController(const std::shared_ptr<HaloSettings>& settings)
    : m_supported(settings && settings->isSupported())
    , m_settings(settings ? *settings : HaloSettings())
    , m_view(m_settings.getAvailableColours())
    , m_good(m_settings.getGoodMeterColour())
    , m_preClip(m_settings.getPreClipMeterColour())
    , m_clipping(m_settings.getClippingMeterColour())
{
    if (!m_supported)
    {
        m_view.setSize(0, 0);
        return;
    }
    m_view.addListener(this);
    for (const auto& property : {m_good, m_preClip, m_clipping})
        property->addListener(this);
    // A panel built after the colours arrived shows them at once; before,
    // the properties are still empty and the first set fills them in.
    controlChanged(m_good.get());
    controlChanged(m_preClip.get());
    controlChanged(m_clipping.get());
}

HaloSettingsController::~HaloSettingsController()
{
    if (!m_supported)
        return;
    // A window that goes during a pick leaves the device previewing.
    if (m_view.isPreviewing())
        m_settings.setEnablePreviewMode(false);
    m_view.removeListener(this);
    for (const auto& property : {m_good, m_preClip, m_clipping})
        property->removeListener(this);
}

void HaloSettingsController::controlChanged(Control* control)
{
    if (control == nullptr)
        return;
    if (control == m_good.get())
        m_view.setRoleColour("Good", m_good->getValue());
    else if (control == m_preClip.get())
        m_view.setRoleColour("Pre-clip", m_preClip->getValue());
    else if (control == m_clipping.get())
        m_view.setRoleColour("Clip", m_clipping->getValue());
}

void HaloSettingsController::meterColourChosen(const juce::String& role, const juce::String& colour)
{
    m_settings.setColour(role, colour);
}

void HaloSettingsController::previewColourChanged(const juce::String& colour)
{
    m_settings.setHalos(colour);
}

void HaloSettingsController::previewModeChanged(bool enabled)
{
    m_settings.setEnablePreviewMode(enabled);
}
