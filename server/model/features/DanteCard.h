#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "server/model/AppSpace.h"
#include "server/model/AppSpaceFields.h"
#include "server/model/ControlItem.h"
#include "server/model/ModelFeature.h"
#include "server/model/XmlElement.h"

class DanteCard;
class Inputs;
class Outputs;

// The memory of the Dante card: a separate image read and written with the
// card's own commands. Accesses outside the image never reach the card.
class DanteAppSpace : public AppSpace
{
public:
    explicit DanteAppSpace(DanteCard& owner) : m_owner(owner) {}

    void MarkChanged() override;
    bool RefreshAll(DeviceAppSpace& device) override;
    bool RefreshRegion(DeviceAppSpace& device, uint32_t offset, uint32_t length) override;
    bool WritePending(DeviceAppSpace& device) override;

private:
    DanteCard& m_owner;
};

// A read-only item of the card, named at run time (the card creates only the
// items its description defines).
template <class Attr>
class DanteItem : public ControlItem<Attr>
{
public:
    explicit DanteItem(const char* name) : m_name(name) {}
    const char* XmlName() const override { return m_name; }
    void RegisterItem(ItemList& items) override
    {
        this->TakeId(items);
        items.push_back(nullptr);
    }
    void SetValue(const char*) override {}

private:
    const char* m_name;
};

// The element "dante": whether the optional Dante card is present and, while
// it is, the state of its network ports, locks, clock and its MAC address,
// all read-only. Without an "available" item the card shows nothing at all.
class DanteCard : public XmlElement, public ModelFeature, public HardwareUpdateable
{
public:
    using BoolItem = DanteItem<XmlBool>;
    using TextItem = DanteItem<XmlString>;

    // The card's items 2 to 7 (bool fields of the Dante image), in order.
    static constexpr size_t kStatusCount = 6;

    DanteCard(XmlElement* parent, Inputs& inputs, Outputs& outputs);

    const char* ElementName() const override { return "dante"; }
    bool WriteChildren(std::ostream& stream) const override;

    // ModelFeature
    void ReadDeviceXml(XmlNode* node) override;
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;
    // Refuses fields outside their image: "available" in the main image of
    // `mainImageSize` bytes, the others in the Dante image (a section
    // without "appspace-size" has none).
    void CheckFields(size_t mainImageSize) const;
    // Tells the Dante channels where the card's availability comes from.
    void AttachChannels();

    // HardwareUpdateable
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t flags) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;

    bool HasAvailable() const { return m_available != nullptr; }
    bool IsAvailable() const { return m_available && m_available->Value(); }
    BoolItem* Available() { return m_available.get(); }
    BoolItem* Status(size_t index) { return m_status[index].item.get(); }
    TextItem* MacAddress() { return m_mac.get(); }
    DanteAppSpace& Image() { return m_image; }

private:
    struct StatusEntry
    {
        std::unique_ptr<BoolItem> item;
        AppSpaceField field;
    };

    // Items 2 to 8 from the Dante image; marks what changed.
    void LoadFromImage();
    // Each Dante channel recomputes its availability.
    void RecomputeChannels();

    Inputs& m_inputs;
    Outputs& m_outputs;
    DanteAppSpace m_image;
    std::unique_ptr<BoolItem> m_available;
    AppSpaceField m_availableField;
    StatusEntry m_status[kStatusCount];
    std::unique_ptr<TextItem> m_mac;
    AppSpaceByteField m_macField;
};
