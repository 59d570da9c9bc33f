#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "server/model/AppSpace.h"
#include "server/model/AppSpaceFields.h"
#include "server/model/ControlItem.h"
#include "server/model/ModelFeature.h"
#include "server/model/XmlElement.h"

class Firmware;

// The element "quick-start": the web link of the online set-up of this very
// unit, and "msd-mode", the device's out-of-the-box storage mode. A client
// that ends the mode sets the item; the update pass writes the flag and
// starts the firmware worker, which stores the device's state in flash.
class QuickStart : public XmlElement,
                   public ModelFeature,
                   public HardwareUpdateable,
                   public IItemAgent<MsdModeControlItem>
{
public:
    using MsdModeItem = TControlItem<XmlBool, MsdModeControlItem, cXmlName_MsdMode>;

    // `device` gives the serial number that the link carries.
    QuickStart(XmlElement* parent, PalAppSpace& appSpace, Firmware& firmware, HardwareDevice& device);

    const char* ElementName() const override { return "quick-start"; }
    void WriteAttributes(std::ostream& stream) const override;
    bool WriteChildren(std::ostream& stream) const override;

    // ModelFeature
    void ReadDeviceXml(XmlNode* node) override;
    void RegisterItems(ItemList& items) override { m_msdMode.RegisterItem(items); }
    void WriteValues(std::ostream& stream) override { m_msdMode.WriteValue(stream); }
    void CheckFields(size_t imageSize) const;

    // HardwareUpdateable
    // Fetches the field's bytes itself: it runs before the image is read.
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;

    // IItemAgent
    void ItemChanged(MsdModeControlItem&) override;

    // The link of the online set-up: `base` followed by the serial number's
    // first two characters and the query (source, upn = the serial number,
    // utm_source, utm_medium, utm_campaign), each value percent-encoded.
    static std::string BuildLink(const std::string& base, const std::string& serialNumber);

    const std::string& Link() const { return m_link; }
    MsdModeItem& MsdMode() { return m_msdMode; }
    bool InMassStorageMode() const { return m_msdMode.Value(); }

private:
    PalAppSpace& m_appSpace;
    Firmware& m_firmware;
    HardwareDevice& m_device;
    MsdModeItem m_msdMode;
    std::string m_link;
    AppSpaceField m_msdField;
};
