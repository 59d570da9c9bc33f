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
    // A panel built after the colours arrived shows them at once; before,
    // the properties are still empty and the first set fills them in.
    for (const auto& [role, property] : {std::pair{"Good", m_good}, {"Pre-clip", m_preClip}, {"Clip", m_clipping}})
    {
        auto show = [this, role, property = property.get()] { m_view.setRoleColour(role, property->getValue()); };
        show();
        m_watches.emplace_back(property, show);
    }
}

HaloSettingsController::~HaloSettingsController()
{
    if (!m_supported)
        return;
    // A window that goes during a pick leaves the device previewing.
    if (m_view.isPreviewing())
        m_settings.setEnablePreviewMode(false);
    m_view.removeListener(this);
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
