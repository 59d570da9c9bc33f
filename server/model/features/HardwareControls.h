#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "server/model/AppSpaceFields.h"
#include "server/model/ControlItem.h"
#include "server/model/ModelFeature.h"
#include "server/model/XmlElement.h"

class Monitoring;
class Outputs;
class PalAppSpace;

// The conversion between a monitor level in dB and the value of the device's
// gain field, which differs between hardware families.
class GainStrategy
{
public:
    virtual ~GainStrategy() = default;
    virtual uint32_t ToDeviceValue(float decibels) const = 0;
    virtual float ToDecibels(uint32_t value) const = 0;
};

// The field holds an attenuation: -20 dB is 20. Levels are rounded to whole
// dB, halves away from zero; a level above 0 dB (or not a number) is no
// attenuation, since a negative attenuation would wrap to a large one.
class QuindelGainStrategy : public GainStrategy
{
public:
    uint32_t ToDeviceValue(float decibels) const override;
    float ToDecibels(uint32_t value) const override;
};

// The field holds the level as a signed 16-bit number of dB, limited to
// -112..+6 dB (a level that is not a number counts as +6).
class VelkGainStrategy : public GainStrategy
{
public:
    static constexpr float kLowest = -112.0f;
    static constexpr float kHighest = 6.0f;

    uint32_t ToDeviceValue(float decibels) const override;
    float ToDecibels(uint32_t value) const override;
};

class HardwareControls;

// One set of front-panel monitor controls: the level knob with its dim and
// mute switches and, where the device has them, the alternative-speaker
// switches. Client sets only mark the group; the update pass writes them.
class HardwareControlGroup : public XmlElement,
                             public HardwareUpdateable,
                             public IItemAgent<GainControlItem>,
                             public IItemAgent<MuteControlItem>,
                             public IItemAgent<DimControlItem>,
                             public IItemAgent<AltControlItem>,
                             public IItemAgent<AltEnableControlItem>,
                             public Snapshotable
{
public:
    using GainItem = TControlItem<XmlFloat, GainControlItem, cXmlName_Gain>;
    using DimItem = TControlItem<XmlBool, DimControlItem, cXmlName_Dim>;
    using MuteItem = TControlItem<XmlBool, MuteControlItem, cXmlName_Mute>;
    using AltItem = TControlItem<XmlBool, AltControlItem, cXmlName_Alt>;
    using AltEnableItem = TControlItem<XmlBool, AltEnableControlItem, cXmlName_AltEnable>;

    enum KnobKind : uint32_t
    {
        KnobPot = 0,
        KnobEncoder = 1,
    };

    static constexpr float kInitialGain = -128.0f;

    explicit HardwareControlGroup(HardwareControls& owner);

    const char* ElementName() const override { return "hardware-controls"; }
    void WriteAttributes(std::ostream& stream) const override;
    bool WriteChildren(std::ostream& stream) const override;

    void RegisterItems(ItemList& items);
    void WriteValues(std::ostream& stream);

    // HardwareUpdateable (defaults store nothing).
    void WriteToHardware(HardwareDevice& device) override;
    void RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t flags) override;
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;

    // Snapshotable: dim and mute, only for a snapshotable group.
    void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document) override;
    void LoadSnapshot(const tinyxml2::XMLElement* element) override;

    void ItemChanged(GainControlItem&) override;
    void ItemChanged(MuteControlItem&) override { MarkGroupChanged(); }
    void ItemChanged(DimControlItem&) override { MarkGroupChanged(); }
    void ItemChanged(AltControlItem&) override { MarkGroupChanged(); }
    void ItemChanged(AltEnableControlItem&) override { MarkGroupChanged(); }

    // Links outputs 2 and 3 to outputs 0 and 1 while the alternative
    // speakers are enabled, and reports output 2 unavailable meanwhile.
    void ApplyAltEnable(bool on);
    // An encoder turned by a client's level of an output under it: the knob
    // takes the level as its field holds it, and every output it drives
    // takes the knob's.
    void TurnTo(float level);
    // A level as the knob's field holds it once given: within the knob's
    // range, in whole dB.
    float HeldLevel(float level) const;

    GainItem& Gain() { return m_gain; }
    const GainItem& Gain() const { return m_gain; }
    DimItem& Dim() { return m_dim; }
    MuteItem& Mute() { return m_mute; }
    const MuteItem& Mute() const { return m_mute; }
    AltItem& Alt() { return m_alt; }
    AltEnableItem& AltEnable() { return m_altEnable; }
    const AltEnableItem& AltEnable() const { return m_altEnable; }

    // Whether the knob's level was read from the device yet (a level of
    // -128 dB is one the knob can hold).
    bool HasReadLevel() const { return m_levelRead; }
    bool HasAlt() const { return m_altField.has_value(); }
    bool HasAltEnable() const { return m_altEnableField.has_value(); }
    uint32_t Knob() const { return m_knobKind; }
    bool IsSnapshotable() const { return m_snapshotable; }
    const GainStrategy& Strategy() const { return *m_gainStrategy; }

private:
    friend class HardwareControls;

    // The outputs under this group's control take its level.
    void MoveFollowingOutputs();
    void MarkGroupChanged()
    {
        if (!IsDirty())
            MarkChanged();
    }
    PalAppSpace& Image() const;
    bool ReadBool(const AppSpaceField& field) const;
    void WriteBool(const AppSpaceField& field, bool value);
    // The current level of the knob into the field.
    void WriteGainField();
    // The alt value the device may hold: off while alt-enable is off.
    bool EffectiveAlt() const { return m_altEnable.Value() && m_alt.Value(); }

    HardwareControls& m_owner;

    AppSpaceField m_dimField;
    AppSpaceField m_muteField;
    AppSpaceField m_gainField;
    std::optional<AppSpaceField> m_altEnableField;
    std::optional<AppSpaceField> m_altField;

    GainItem m_gain;
    DimItem m_dim;
    MuteItem m_mute;
    AltItem m_alt;
    AltEnableItem m_altEnable;

    float m_minGain = -128.0f;
    float m_maxGain = 0.0f;
    bool m_exclusive = false;
    bool m_snapshotable = false;
    uint32_t m_knobKind = KnobPot;
    std::unique_ptr<GainStrategy> m_gainStrategy;
    bool m_levelRead = false;
};

// The front-panel monitor controls of a device: its hardware-control groups
// in document order and the talkback switch. Mirrors their state as items,
// writes client changes to the device's fields and re-reads the fields when
// the device reports a change.
class HardwareControls : public XmlElement,
                         public ModelFeature,
                         public HardwareUpdateable,
                         public Snapshotable,
                         public IItemAgent<TalkbackControlItem>
{
public:
    using TalkbackItem = TControlItem<XmlBool, TalkbackControlItem, cXmlName_Talkback>;

    // `monitoring` is the parent; it owns the preset strategy that the groups
    // choose and the outputs the groups drive.
    explicit HardwareControls(Monitoring& monitoring);
    ~HardwareControls() override;

    const char* ElementName() const override { return "hardware-controls"; }
    bool WriteChildren(std::ostream& stream) const override;

    // ModelFeature: the "hardware-controls" node of the monitoring section.
    void ReadDeviceXml(XmlNode* node) override;
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;

    // HardwareUpdateable
    void WriteToHardware(HardwareDevice& device) override;
    void RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t flags) override;
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;
    void StoreDefaults(PalAppSpace& appSpace) override;

    // Snapshotable: the monitoring snapshot element's "hardware-controls"
    // children belong to the snapshotable groups in order.
    void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document) override;
    void LoadSnapshot(const tinyxml2::XMLElement* element) override;

    void ItemChanged(TalkbackControlItem&) override;

    // Configures a new group from its node and installs its strategies.
    void CreateGroup(HardwareControlGroup& group, XmlNode* node);
    static void ReadGroupAttributes(HardwareControlGroup& group, XmlNode* node);

    bool HasContent() const { return !m_groups.empty() || m_talkbackField.has_value(); }
    size_t GroupCount() const { return m_groups.size(); }
    HardwareControlGroup* Group(size_t index) const
    {
        return index < m_groups.size() ? m_groups[index].get() : nullptr;
    }
    bool HasTalkback() const { return m_talkbackField.has_value(); }
    TalkbackItem& Talkback() { return m_talkback; }

    Monitoring& Owner() const { return m_monitoring; }
    Outputs& OutputList() const;
    PalAppSpace& Image() const;

private:
    Monitoring& m_monitoring;
    std::vector<std::unique_ptr<HardwareControlGroup>> m_groups;
    TalkbackItem m_talkback;
    std::optional<AppSpaceField> m_talkbackField;
};

// Re-reads the bytes a field covers from the device.
void refreshFieldBytes(PalAppSpace& image, HardwareDevice& device, const AppSpaceField& field);
