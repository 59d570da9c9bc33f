/*
 * Loads a field and a table of selection bytes for each of three sample-rate bands from the device
 * description, and copies the row of a given meter source into each band's field. ReadDeviceXml
 * fills fields and tables, CheckFields then refuses rows that do not fit, and ApplyMeterSource
 * relies on that check, since it compares no lengths itself.
 */
#include "server/model/features/HardwareMeters.h"

#include <sstream>

#include "common/Logging.h"

namespace {

// "1, 2,3" -> {1, 2, 3}; each number kept as its low 8 bits.
std::vector<uint8_t> parseByteList(const std::string& text)
{
    std::vector<uint8_t> bytes;
    std::istringstream stream(text);
    std::string token;
    while (std::getline(stream, token, ','))
    {
        try
        {
            // std::stoi skips leading spaces and stops at the first character that is no digit, so
            // " 2x" gives 2. The mask turns 258 into 2 and -1 into 255. An empty token, as in
            // "1,,2", is an invalid argument.
            bytes.push_back(static_cast<uint8_t>(std::stoi(token) & 0xFF));
        }
        catch (const std::invalid_argument&)
        {
            LogAndThrow(BeginError() << "invalid stoi argument");
        }
        catch (const std::out_of_range&)
        {
            LogAndThrow(BeginError() << "stoi argument out of range");
        }
    }
    return bytes;
}

} // namespace

void HardwareMeters::ReadDeviceXml(XmlNode* node)
{
    forEachChild(node, [this](XmlNode* child) {
        uint32_t band = 0;
        if (nodeNameIs(child, "meters-l"))
            band = 0;
        else if (nodeNameIs(child, "meters-m"))
            band = 1;
        else if (nodeNameIs(child, "meters-h"))
            band = 2;
        else
            return;
        m_fields[band] = readAppSpaceByteField(child);
        forEachChild(child, [&](XmlNode* row) {
            std::string name;
            std::vector<uint8_t> bytes;
            forEachAttribute(row, [&](XmlAttribute* attribute) {
                if (attributeNameIs(attribute, "name"))
                    name = attributeValue(attribute);
                else if (attributeNameIs(attribute, "value"))
                    bytes = parseByteList(attributeValue(attribute));
            });
            // An element lacking a name or a value list adds no row; a name repeated within a band
            // replaces the earlier row.
            if (name.empty() || bytes.empty())
                return;
            m_tables[band][name] = std::move(bytes);
        });
    });
}

void HardwareMeters::CheckFields(size_t imageSize) const
{
    static const char* const kNames[] = {"meters-l", "meters-m", "meters-h"};
    for (uint32_t band = 0; band < 3; ++band)
    {
        if (!m_fields[band])
            continue;
        checkFieldInImage(*m_fields[band], imageSize, kNames[band]);
        // A longer row would run over the device fields beside this one.
        for (const auto& [name, bytes] : m_tables[band])
            if (bytes.size() > m_fields[band]->length)
                LogAndThrow(BeginError() << "Hardware meter row \"" << name << "\" of " << kNames[band] << " has "
                                         << bytes.size() << " bytes, its field " << m_fields[band]->length);
    }
}

void HardwareMeters::ApplyMeterSource(const std::string& meterSource, PalAppSpace& appSpace) const
{
    for (uint32_t band = 0; band < 3; ++band)
    {
        // Each band is looked up on its own: a source without a row in one band leaves that band's
        // field as it was, while the others are still written.
        const auto row = m_tables[band].find(meterSource);
        if (row == m_tables[band].end() || row->second.empty() || !m_fields[band])
            continue;
        appSpace.WriteBytesToField(row->second, m_fields[band]->offset, m_fields[band]->command);
    }
}
