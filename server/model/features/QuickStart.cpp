#include "server/model/features/QuickStart.h"

#include <juce_core/juce_core.h>

#include "server/model/features/Firmware.h"

QuickStart::QuickStart(XmlElement* parent, PalAppSpace& appSpace, Firmware& firmware, HardwareDevice& device)
    : XmlElement(parent)
    , m_appSpace(appSpace)
    , m_firmware(firmware)
    , m_device(device)
    , m_msdMode(this, false)
{
}

std::string QuickStart::BuildLink(const std::string& base, const std::string& serialNumber)
{
    const std::string prefix = serialNumber.substr(0, 2);
    // The query is built by the URL class, which percent-encodes names and
    // values: the serial number cannot add parameters or change the path.
    const juce::URL url = juce::URL(juce::String::fromUTF8((base + prefix).c_str()))
                              .withParameter("source", "sv")
                              .withParameter("upn", juce::String::fromUTF8(serialNumber.c_str()))
                              .withParameter("utm_source", "sonavir")
                              .withParameter("utm_medium", "referral")
                              .withParameter("utm_campaign", "sv_msd_prompt");
    return url.toString(true).toStdString();
}

void QuickStart::ReadDeviceXml(XmlNode* node)
{
    forEachAttributeAndChild(
        node,
        [this](XmlAttribute* attribute) {
            if (attributeNameIs(attribute, "url"))
                m_link = BuildLink(attributeValue(attribute), m_device.SerialNumber());
        },
        [this](XmlNode* child) {
            if (nodeNameIs(child, cXmlName_MsdMode))
                m_msdField.ReadDeviceXml(child);
        });
}

void QuickStart::CheckFields(size_t imageSize) const
{
    checkFieldInImage(m_msdField, imageSize, cXmlName_MsdMode);
}

void QuickStart::WriteAttributes(std::ostream& stream) const
{
    writeXmlAttribute(stream, "url", m_link);
}

bool QuickStart::WriteChildren(std::ostream& stream) const
{
    m_msdMode.WriteDescription(stream);
    return true;
}

void QuickStart::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device)
{
    appSpace.RefreshRegion(device, m_msdField.offset, m_msdField.ByteCount());
    // Taken without a mark: the value bundle carries it, and a mark would
    // make the next update pass write the flag back and start the firmware
    // worker as if a client had ended the mode.
    m_msdMode.Assign(appSpace.ReadFieldAsUint32(m_msdField) != 0);
}

void QuickStart::ItemChanged(MsdModeControlItem&)
{
    if (m_msdMode.IsDirty())
        MarkChanged();
}

void QuickStart::Update(std::ostream& stream, HardwareDevice& device)
{
    if (!m_msdMode.TestAndClearDirty())
        return;
    m_msdMode.WriteValue(stream);
    m_appSpace.WriteUint32ToField(m_msdMode.Value() ? 1 : 0, m_msdField);
    m_firmware.StartUpdateThread(device);
}
