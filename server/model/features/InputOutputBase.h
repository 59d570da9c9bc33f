#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "server/model/ControlItem.h"
#include "server/model/ModelFeature.h"
#include "server/model/XmlElement.h"

// Which sort of endpoint a routing pin is.
enum PinKind : uint32_t
{
    PinKindInput = 0,
    PinKindMixerInput = 1,
    PinKindMix = 2,
    PinKindOutput = 3, // record outputs too
};

// Channel types of inputs and outputs.
enum InterfaceType : uint32_t
{
    InterfaceTypeAnalogue = 0,
    InterfaceTypeSpdifCoaxial = 1, // "spdif-rca"
    InterfaceTypeSpdifOptical = 2, // "spdif-opt"
    InterfaceTypeAdat = 3,
    InterfaceTypeHostPlayback = 4,
    InterfaceTypeLoopback = 5,
    InterfaceTypeDante = 6,
};

constexpr uint32_t kNoRoute = 0xFFFFFFFFu;
constexpr float kMeterFloor = -128.0f;

// Base of every endpoint the device's router connects: one 12-bit pin number
// per sample-rate band (0: absent in that band), the pin's route in each
// band's routing table, and its meter.
class RoutingPin : public XmlElement
{
public:
    using MeterItem = TReadOnlyControlItem<XmlFloat, cXmlName_Meter>;

    RoutingPin(XmlElement* parent, int32_t index);

    virtual uint32_t Kind() const = 0;
    // The id under which clients name this pin as a source; 0 when it is none.
    virtual uint32_t SourceId() const { return 0; }
    // Routes a source pin into this destination; false where that is not a thing.
    virtual bool SetSource(RoutingPin* /*source*/, uint32_t /*band*/) { return false; }

    int32_t Index() const { return m_index; }
    uint32_t Pin(uint32_t band) const { return band < 3 ? m_pins[band] : 0; }
    void SetPin(uint32_t band, uint32_t pin) { m_pins.at(band) = pin; }
    uint32_t RouteIndex(uint32_t band) const { return band < 3 ? m_routeIndices[band] : kNoRoute; }
    void SetRouteIndex(uint32_t band, uint32_t index) { m_routeIndices.at(band) = index; }
    // Whether this destination plays `source` in the band: a source with a
    // pin there, none, or any while this destination has no pin there (its
    // route is never played). A source the band lacks is held, not played.
    bool Carries(const RoutingPin* source, uint32_t band) const
    {
        return source == nullptr || source->Pin(band) != 0 || Pin(band) == 0;
    }
    // Takes "pin" (all bands), "pin-m" (medium and high) or "pin-h" (high),
    // later ones overriding earlier ones; answers whether the attribute was
    // one of them. `hasPin` is set by "pin".
    bool ReadPinAttribute(XmlAttribute* attribute, bool& hasPin);

    // A new level in dB from the router's meter reading. At most one reading
    // waits between two update passes; a silent pin reports silence once.
    void SetMeter(float level);
    MeterItem& Meter() { return m_meter; }
    const MeterItem& Meter() const { return m_meter; }

private:
    int32_t m_index;
    std::array<uint32_t, 3> m_pins{0, 0, 0};
    std::array<uint32_t, 3> m_routeIndices{kNoRoute, kNoRoute, kNoRoute};
    MeterItem m_meter{kMeterFloor};
};

// A physical or host channel (input or output): name, stereo name and an
// availability that follows the sample-rate band.
class InputOutputBase : public RoutingPin, public ModelFeature, public HardwareUpdateable
{
public:
    using AvailableItem = TReadOnlyControlItem<XmlBool, cXmlName_Available>;

    InputOutputBase(XmlElement* parent, int32_t index);

    virtual uint32_t InterfaceType() const = 0;
    // Pin present in the current band and enabled; a Dante channel also needs
    // the Dante card to report itself available.
    virtual bool IsAvailable() const;
    // Follows a new sample-rate band; marks "available" when it changed.
    virtual void UpdateAvailability(uint32_t band);

    // ModelFeature: "name", "stereo-name", "pin", "pin-m", "pin-h".
    void ReadDeviceXml(XmlNode* node) override;
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;

    void WriteAttributes(std::ostream& stream) const override;
    bool WriteChildren(std::ostream& stream) const override;

    // HardwareUpdateable
    void WriteToHardware(HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;

    const std::string& Name() const { return m_name; }
    const std::string& StereoName() const { return m_stereoName; }
    AvailableItem& Available() { return m_available; }
    bool IsPinPresent() const { return m_pinPresent; }
    bool IsEnabled() const { return m_enabled; }
    // Other features switch channels off and on; availability is recomputed.
    void SetEnabled(bool enabled);

    // Where a Dante channel learns whether the card is available; set by the
    // Dante card feature. Without it a Dante channel is never available.
    void SetDanteAvailability(std::function<bool()> available) { m_danteAvailable = std::move(available); }
    // Stores the computed availability and marks the item and the element
    // (also when the Dante card's availability changed).
    void RecomputeAvailability();

private:
    std::string m_name;
    std::string m_stereoName;
    AvailableItem m_available;
    bool m_pinPresent = false;
    bool m_enabled = true;
    std::function<bool()> m_danteAvailable;
};
