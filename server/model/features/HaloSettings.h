#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "server/model/AppSpace.h"
#include "server/model/AppSpaceFields.h"
#include "server/model/ControlItem.h"
#include "server/model/ModelFeature.h"
#include "server/model/XmlElement.h"

// The element "halo-settings": the colours the gain halos show for a good, a
// nearly clipping and a clipping level, one colour for every halo at once,
// and the device's preview mode. Colours are chosen by name from
// "available-colours"; the device gets the entry's number.
class HaloSettings : public XmlElement,
                     public ModelFeature,
                     public HardwareUpdateable,
                     public IItemAgent<GoodMeterColourControlItem>,
                     public IItemAgent<PreClipMeterColourControlItem>,
                     public IItemAgent<ClippingMeterColourControlItem>,
                     public IItemAgent<EnablePreviewModeControlItem>,
                     public IItemAgent<HalosControlItem>
{
public:
    using GoodColourItem = TControlItem<XmlString, GoodMeterColourControlItem, cXmlName_GoodMeterColour>;
    using PreClipColourItem = TControlItem<XmlString, PreClipMeterColourControlItem, cXmlName_PreClipMeterColour>;
    using ClippingColourItem = TControlItem<XmlString, ClippingMeterColourControlItem, cXmlName_ClippingMeterColour>;
    using PreviewModeItem = TControlItem<XmlBool, EnablePreviewModeControlItem, cXmlName_EnablePreviewMode>;
    using HalosItem = TControlItem<XmlString, HalosControlItem, cXmlName_Halos>;

    // What the preview-mode field holds while the device previews, as the
    // update pass leaves it, and the value of an immediate switch.
    static constexpr uint32_t kPreviewOn = 2;
    static constexpr uint32_t kPreviewSwitchOn = 1;

    // `appSpace` is the device's main image.
    HaloSettings(XmlElement* parent, PalAppSpace& appSpace);

    const char* ElementName() const override { return "halo-settings"; }
    bool WriteChildren(std::ostream& stream) const override;

    // ModelFeature
    void ReadDeviceXml(XmlNode* node) override;
    void RegisterItems(ItemList& items) override;
    // The three colours; preview mode and halos are never in the bundle.
    void WriteValues(std::ostream& stream) override;
    // Refuses fields that do not lie inside the main image.
    void CheckFields(size_t imageSize) const;

    // HardwareUpdateable
    // Re-reads the colour and preview fields from the device; the colours
    // follow the entries whose numbers they hold.
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    // A device left in preview mode leaves it after mounting.
    void WriteToHardware(HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;

    // Writes the preview-mode field at once and marks the element.
    void WritePreviewMode(uint32_t value);

    // IItemAgent
    void ItemChanged(GoodMeterColourControlItem&) override { MarkChanged(); }
    void ItemChanged(PreClipMeterColourControlItem&) override { MarkChanged(); }
    void ItemChanged(ClippingMeterColourControlItem&) override { MarkChanged(); }
    void ItemChanged(EnablePreviewModeControlItem&) override;
    void ItemChanged(HalosControlItem&) override { MarkChanged(); }

    GoodColourItem& GoodColour() { return m_goodColour; }
    PreClipColourItem& PreClipColour() { return m_preClipColour; }
    ClippingColourItem& ClippingColour() { return m_clippingColour; }
    PreviewModeItem& PreviewMode() { return m_previewMode; }
    HalosItem& Halos() { return m_halos; }
    const EnumList& AvailableColours() const { return m_availableColours; }
    const std::vector<AppSpaceField>& HaloFields() const { return m_haloFields; }

private:
    // The number of a colour name; none when the name is not offered.
    const XmlEnumElement* FindColour(const std::string& name) const;
    // Reports a colour item that was set and writes its number.
    void UpdateColour(std::ostream& stream, ControlItem<XmlString>& item, const AppSpaceField& field);

    PalAppSpace& m_appSpace;
    GoodColourItem m_goodColour;
    PreClipColourItem m_preClipColour;
    ClippingColourItem m_clippingColour;
    PreviewModeItem m_previewMode;
    HalosItem m_halos;
    AppSpaceField m_goodField;
    AppSpaceField m_preClipField;
    AppSpaceField m_clippingField;
    AppSpaceField m_previewField;
    std::vector<AppSpaceField> m_haloFields;
    EnumList m_availableColours;
};
