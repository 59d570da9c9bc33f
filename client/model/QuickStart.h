#pragma once

// The device's quick-start section: the address of its start page and the
// mass-storage mode it starts in.

#include "client/model/Control.h"

#include <memory>
#include <string>

class Device;

class QuickStart
{
public:
    static std::shared_ptr<QuickStart> create(const tinyxml2::XMLElement* element,
                                              const std::shared_ptr<Device>& device);
    void disableMsdMode();
    const std::string& getUrl() const { return m_url; }
    const std::shared_ptr<BoolProperty>& getMsdMode() const { return m_msdMode; }

private:
    std::weak_ptr<Device> m_device;
    std::string m_url;
    std::shared_ptr<BoolProperty> m_msdMode;
};
