#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/model/AppSpace.h"
#include "server/model/ModelFeature.h"
#include "server/model/XmlElement.h"

// Per sample-rate band, which signals the device's hardware meters show for
// each meter source: a table from the meter-source name to the selection
// bytes, written into the band's field whenever the meter source changes.
// Described to nobody; the settings element drives it.
class HardwareMeters : public XmlElement, public HardwareUpdateable
{
public:
    using Table = std::map<std::string, std::vector<uint8_t>>;

    explicit HardwareMeters(XmlElement* parent) : XmlElement(parent) {}

    const char* ElementName() const override { return "hardware-meters"; }

    // "meters-l", "meters-m", "meters-h": the band's field from the child's
    // attributes, then one row per element below it ("name", "value" as a
    // comma-separated list of byte values). A row longer than its band's
    // field is refused, so a write never reaches the fields beside it.
    void ReadDeviceXml(XmlNode* node);
    // Writes the bytes every band holds for the meter source.
    void ApplyMeterSource(const std::string& meterSource, PalAppSpace& appSpace) const;

    void CheckFields(size_t imageSize) const;

    const std::optional<AppSpaceByteField>& Field(uint32_t band) const { return m_fields.at(band); }
    const Table& BandTable(uint32_t band) const { return m_tables.at(band); }

private:
    std::array<std::optional<AppSpaceByteField>, 3> m_fields;
    std::array<Table, 3> m_tables;
};
