/*
 * Offers the clock settings of one device as shared properties to watch, with the lists of texts
 * each choice may take. Objects come from create; the setters go through the device rather than
 * writing the property themselves.
 */
#pragma once

// The device's clocking: sample rate, clock source and lock.

#include "client/model/Control.h"

#include <memory>
#include <string>
#include <vector>

class Device;

class Clocking
{
public:
    // Returns null when the element or the device is null.
    static std::shared_ptr<Clocking> create(const tinyxml2::XMLElement* element, const std::shared_ptr<Device>& device);

    // Sent only when the text is one of the allowed values (even when current).
    void setSampleRate(const std::string& rate);
    void setClockSource(const std::string& source);
    std::string getSampleRateValue() const;
    std::string getClockSourceValue() const;

    const std::shared_ptr<BoolProperty>& getLocked() const { return m_locked; }
    const std::shared_ptr<StringProperty>& getClockSource() const { return m_clockSource; }
    const std::shared_ptr<StringProperty>& getSampleRate() const { return m_sampleRate; }
    const std::vector<std::string>& getClockSources() const { return m_clockSources; }
    const std::vector<std::string>& getSampleRates() const { return m_sampleRates; }

private:
    // Weak, so that holding a Clocking does not keep its device alive.
    std::weak_ptr<Device> m_device;
    std::shared_ptr<BoolProperty> m_locked;
    std::shared_ptr<StringProperty> m_clockSource;
    // Filled in create and not touched by the setters.
    std::vector<std::string> m_clockSources;
    std::shared_ptr<StringProperty> m_sampleRate;
    std::vector<std::string> m_sampleRates;
};
