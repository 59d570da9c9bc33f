#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

#include "server/model/AppSpace.h"
#include "server/model/BoundedControlItem.h"
#include "server/model/ControlItem.h"
#include "server/model/ModelFeature.h"
#include "server/model/XmlElement.h"

// The device's delay compensation: a delay and an enable switch for Pro
// Tools, a delay and an enable switch for the analogue / S/PDIF path, and
// whether the device supports it at all. Each setting is one field of the
// application space; a setting without a field does not exist for clients.
class DelayCompensation : public XmlElement,
                          public HardwareUpdateable,
                          public ModelFeature,
                          public IItemAgent<AnalogueSpdifEnabledControlItem>,
                          public IItemAgent<AnalogueSpdifDelayControlItem>,
                          public IItemAgent<ProtoolsEnabledControlItem>,
                          public IItemAgent<ProtoolsDelayControlItem>
{
public:
    using ProtoolsValueItem = TBoundedUintItem<ProtoolsDelayControlItem, cXmlName_ProToolsValue>;
    using ProtoolsEnabledItem = TControlItem<XmlBool, ProtoolsEnabledControlItem, cXmlName_ProToolsEnabled>;
    using AnalogueSpdifValueItem = TBoundedUintItem<AnalogueSpdifDelayControlItem, cXmlName_AnalogueSpdifValue>;
    using AnalogueSpdifEnabledItem =
        TControlItem<XmlBool, AnalogueSpdifEnabledControlItem, cXmlName_AnalogueSpdifEnabled>;
    using SupportedItem = TReadOnlyControlItem<XmlBool, cXmlName_DelayCompensationSupported>;

    DelayCompensation(XmlElement* parent, PalAppSpace& appSpace);

    const char* ElementName() const override { return "delay-compensation"; }
    bool WriteChildren(std::ostream& stream) const override;

    // ModelFeature
    void ReadDeviceXml(XmlNode* node) override;
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;

    // HardwareUpdateable
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;

    // IItemAgent
    void ItemChanged(AnalogueSpdifEnabledControlItem&) override { MarkOnce(); }
    void ItemChanged(AnalogueSpdifDelayControlItem&) override { MarkOnce(); }
    void ItemChanged(ProtoolsEnabledControlItem&) override { MarkOnce(); }
    void ItemChanged(ProtoolsDelayControlItem&) override { MarkOnce(); }

    // Every field, for the check against the image when the description loads.
    void CheckFields(size_t imageSize) const;

    ProtoolsValueItem& ProtoolsValue() { return m_protoolsValue; }
    ProtoolsEnabledItem& ProtoolsEnabled() { return m_protoolsEnabled; }
    AnalogueSpdifValueItem& AnalogueSpdifValue() { return m_analogueSpdifValue; }
    AnalogueSpdifEnabledItem& AnalogueSpdifEnabled() { return m_analogueSpdifEnabled; }
    SupportedItem& Supported() { return m_supported; }

private:
    void MarkOnce()
    {
        if (!IsDirty())
            MarkChanged();
    }

    PalAppSpace& m_appSpace;
    std::optional<AppSpaceField> m_protoolsValueField;
    ProtoolsValueItem m_protoolsValue;
    std::optional<AppSpaceField> m_protoolsEnabledField;
    ProtoolsEnabledItem m_protoolsEnabled;
    std::optional<AppSpaceField> m_analogueSpdifValueField;
    AnalogueSpdifValueItem m_analogueSpdifValue;
    std::optional<AppSpaceField> m_analogueSpdifEnabledField;
    AnalogueSpdifEnabledItem m_analogueSpdifEnabled;
    std::optional<AppSpaceField> m_supportedField;
    SupportedItem m_supported;
};
