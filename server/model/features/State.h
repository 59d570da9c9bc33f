#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>

#include "server/model/AppSpace.h"
#include "server/model/ControlItem.h"
#include "server/model/ModelFeature.h"
#include "server/model/XmlElement.h"

class State;

// A second image of device memory, read with the device's temperature
// command; never written.
class TemperatureAppSpace : public AppSpace
{
public:
    explicit TemperatureAppSpace(State& owner) : m_owner(owner) {}

    void MarkChanged() override;
    bool RefreshAll(DeviceAppSpace& device) override;
    bool RefreshRegion(DeviceAppSpace& device, uint32_t offset, uint32_t length) override;
    bool WritePending(DeviceAppSpace&) override { return true; }

private:
    State& m_owner;
};

// Read-only conditions of the hardware: power source, temperature reading and
// fan speed.
class State : public XmlElement, public HardwareUpdateable
{
public:
    using PowerModeItem = TReadOnlyControlItem<XmlUint, cXmlName_PowerMode>;
    using TemperatureSupportedItem = TReadOnlyControlItem<XmlUint, cXmlName_TemperatureSupported>;
    using TemperatureValueItem = TReadOnlyControlItem<XmlUint, cXmlName_TemperatureValue>;
    using FanHighSpeedItem = TReadOnlyControlItem<XmlUint, cXmlName_FanHighSpeed>;

    static constexpr std::chrono::seconds kTemperaturePollInterval{5};

    // `appSpace` is the device's main image (power mode lives there).
    State(XmlElement* parent, PalAppSpace& appSpace);

    const char* ElementName() const override { return "state"; }
    bool WriteChildren(std::ostream& stream) const override;

    // The "state" section: "appspace-size" of the temperature image and one
    // child per item with its field.
    void ReadDeviceXml(XmlNode* node);
    // Refuses fields outside their image: power mode in the main image of
    // `mainImageSize` bytes, the temperature fields in the temperature image
    // (a temperature field without "appspace-size" has no image at all).
    void CheckFields(size_t mainImageSize) const;
    // Every item takes an id, whether or not its field exists.
    void RegisterItems(ItemList& items);
    void WriteValues(std::ostream& stream) const;

    // Power mode only.
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    // Power mode and temperature; writes the lines of what the device reports.
    void Poll(std::ostream& stream, HardwareDevice& device, uint32_t event = 0);
    // Re-reads the temperature fields when the last read is older than 5 s.
    void PollTemperature(HardwareDevice& device);

    PowerModeItem& PowerMode() { return m_powerMode; }
    TemperatureSupportedItem& TemperatureSupported() { return m_temperatureSupported; }
    TemperatureValueItem& TemperatureValue() { return m_temperatureValue; }
    FanHighSpeedItem& FanHighSpeed() { return m_fanHighSpeed; }
    TemperatureAppSpace& TemperatureSpace() { return m_temperatureSpace; }

    // Tests move the last temperature read into the past.
    void SetLastTemperaturePoll(std::chrono::steady_clock::time_point when) { m_lastTemperaturePoll = when; }

private:
    // Re-reads the power-mode field; answers whether the item is marked.
    bool ReadPowerMode(HardwareDevice& device);

    PalAppSpace& m_appSpace;
    PowerModeItem m_powerMode;
    TemperatureSupportedItem m_temperatureSupported;
    TemperatureValueItem m_temperatureValue;
    FanHighSpeedItem m_fanHighSpeed;
    std::optional<AppSpaceField> m_powerModeField;
    std::optional<AppSpaceField> m_temperatureSupportedField;
    std::optional<AppSpaceField> m_temperatureValueField;
    std::optional<AppSpaceField> m_fanHighSpeedField;
    std::chrono::steady_clock::time_point m_lastTemperaturePoll;
    TemperatureAppSpace m_temperatureSpace;
};
