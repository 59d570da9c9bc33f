/*
 * Gives the user interface a JUCE-typed view of a device's halo settings, while the model beneath
 * keeps standard strings. Callers ask isSupported first: without support, the pattern and preview
 * setters do nothing, whereas setColour needs only the property of its role.
 */
#pragma once

// The device's gain halos: the colour of each meter level, the halo pattern
// and the preview mode.

#include "client/model/Control.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <string>
#include <vector>

class Device;

class HaloSettings
{
public:
    static std::shared_ptr<HaloSettings> create(const tinyxml2::XMLElement* element,
                                                const std::shared_ptr<Device>& device);

    // Needs the three meter colours and at least two available colours.
    bool isSupported() const;
    juce::StringArray getAvailableColours() const;
    // role "Good", "Pre-clip" or "Clip"; any other role sends nothing.
    void setColour(const juce::String& role, const juce::String& colour);
    // Sent only when halos are supported and the device described a pattern.
    void setHalos(const juce::String& halos);
    void setEnablePreviewMode(bool value);
    void disablePreview() { setEnablePreviewMode(false); }

    const std::shared_ptr<StringProperty>& getGoodMeterColour() const { return m_goodMeterColour; }
    const std::shared_ptr<StringProperty>& getPreClipMeterColour() const { return m_preClipMeterColour; }
    const std::shared_ptr<StringProperty>& getClippingMeterColour() const { return m_clippingMeterColour; }
    const std::shared_ptr<StringProperty>& getHalos() const { return m_halos; }
    const std::shared_ptr<BoolProperty>& getEnablePreviewMode() const { return m_enablePreviewMode; }

private:
    // Weak, so that this object, owned by the device, does not keep its owner alive.
    std::weak_ptr<Device> m_device;
    std::shared_ptr<StringProperty> m_goodMeterColour;
    std::shared_ptr<StringProperty> m_preClipMeterColour;
    std::shared_ptr<StringProperty> m_clippingMeterColour;
    std::shared_ptr<BoolProperty> m_enablePreviewMode;
    std::shared_ptr<StringProperty> m_halos;
    // Offered to the user only; setColour does not check against it.
    std::vector<std::string> m_availableColours;
};
