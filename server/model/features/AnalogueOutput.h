#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "server/model/AppSpaceFields.h"
#include "server/model/features/Outputs.h"

// An analogue line, monitor or headphone output. Besides everything an
// output does it holds the output level (in an application-space field the
// device uses and in the App Storage gain word), front-panel (hardware)
// control and, where the device has them, a dim switch and a line-output
// reference switch.
class AnalogueOutput : public Output,
                       public IItemAgent<HardwareControlItem>,
                       public IItemAgent<GainControlItem>,
                       public IItemAgent<DimControlItem>,
                       public IItemAgent<LineOutputRefControlItem>
{
public:
    using HardwareControlItemType = TControlItem<XmlBool, HardwareControlItem, cXmlName_HardwareControl>;
    using GainItem = TControlItem<XmlFloat, GainControlItem, cXmlName_Gain>;
    using DimItem = TControlItem<XmlBool, DimControlItem, cXmlName_Dim>;
    using LineOutputRefItem = TControlItem<XmlBool, LineOutputRefControlItem, cXmlName_LineOutputRef>;

    // The form of the gain word.
    enum GainMode : int
    {
        GainModeGain = 0,        // a signed 16-bit level in dB
        GainModeAttenuation = 1, // the attenuation: level = -word
    };

    static constexpr float kInitialGain = -128.0f;
    static constexpr float kMinimumGain = -127.0f;
    static constexpr float kMaximumGain = 0.0f;

    AnalogueOutput(Outputs& owner, int32_t index, bool velkFamily);

    const char* ElementName() const override { return "analogue"; }
    uint32_t InterfaceType() const override { return InterfaceTypeAnalogue; }

    // Output
    void SetStereo(bool value) override;
    void SyncStereoPartner() override;
    bool HasPendingRoutingChange() const override;
    bool IsSilent() const override;

    // The level in dB as the gain field holds it; marks the item when it
    // changed.
    void SetGain(float level);
    // Puts the output under front-panel control or takes it back; out of
    // hardware control with applyMute the mute item takes `mute`.
    void SetHardwareControl(bool on, bool applyMute, bool mute);
    // The gain word into the gain field and the App Storage word (and the
    // right partner's of a stereo pair).
    void WriteGain();
    // The hardware-control value into every enable field.
    void WriteHardwareControlEnables();

    // The gain word of a level (clamped, truncated toward zero) and the level
    // of a word, in this output's gain form.
    uint32_t GainWord(float level) const;
    float LevelOfWord(uint32_t word) const;
    // The level the gain field holds once given `level` (whole dB within
    // -127..0), which is what clients are told.
    float HeldLevel(float level) const { return LevelOfWord(GainWord(level)); }

    // ModelFeature
    void ReadDeviceXml(XmlNode* node) override;
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;
    void WriteAttributes(std::ostream& stream) const override;
    bool WriteChildren(std::ostream& stream) const override;

    // HardwareUpdateable
    void WriteToHardware(HardwareDevice& device) override;
    void RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t flags) override;
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;

    // Snapshotable: "gain", "hardware-control", and "dim" and
    // "line-output-ref" where the fields exist, after the Output attributes.
    void LoadSnapshot(const tinyxml2::XMLElement* element) override;

    // Item agents; the Output ones stay visible.
    using Output::ItemChanged;
    void ItemChanged(HardwareControlItem&) override;
    void ItemChanged(GainControlItem&) override;
    void ItemChanged(DimControlItem&) override;
    void ItemChanged(LineOutputRefControlItem&) override;

    bool IsMonitor() const { return m_monitor; }
    bool IsIndependent() const { return m_independent; }
    uint32_t HardwareControls() const { return m_hardwareControls; }
    int GainModeValue() const { return m_gainMode; }
    bool HasDim() const { return m_dimField.has_value(); }
    bool HasLineOutputRef() const { return m_lineOutputRefField.has_value(); }
    const AppSpaceField& GainField() const { return m_gainField; }
    const std::vector<std::shared_ptr<AppSpaceField>>& HardwareEnableFields() const { return m_hardwareEnableFields; }

    // The monitor presets take the output under hardware control without
    // that counting as a routing change; SetHardwareControl clears it.
    void SuppressHardwareControlRouting() { m_suppressHardwareControlRouting = true; }

    HardwareControlItemType& HardwareControl() { return m_hardwareControl; }
    const HardwareControlItemType& HardwareControl() const { return m_hardwareControl; }
    GainItem& Gain() { return m_gain; }
    const GainItem& Gain() const { return m_gain; }
    DimItem& Dim() { return m_dim; }
    const DimItem& Dim() const { return m_dim; }
    LineOutputRefItem& LineOutputRef() { return m_lineOutputRef; }
    const LineOutputRefItem& LineOutputRef() const { return m_lineOutputRef; }

protected:
    void SaveSnapshotAttributes(tinyxml2::XMLElement* element) const override;

private:
    AnalogueOutput* RightAnalogue() const;
    // The level a read word stands for (the group's gain under hardware
    // control, once monitoring exists).
    float ReadBackLevel(uint32_t word) const;
    // The group whose knob sets this output's level while the output is
    // under hardware control, once the knob's level is known; none
    // otherwise.
    const HardwareControlGroup* FollowedKnob() const;
    // The level an output under the knob plays: the knob's, as this
    // output's field holds it.
    float KnobLevel(const HardwareControlGroup& knob) const;

    AppSpaceField m_gainField;
    std::optional<AppSpaceField> m_dimField;
    std::vector<std::shared_ptr<AppSpaceField>> m_hardwareEnableFields;
    std::optional<AppSpaceField> m_lineOutputRefField;

    HardwareControlItemType m_hardwareControl;
    GainItem m_gain;
    DimItem m_dim;
    LineOutputRefItem m_lineOutputRef;

    uint32_t m_analogueHeadphone = 0;
    bool m_monitor = false;
    bool m_independent = false;
    uint32_t m_hardwareControls = 0;
    int m_gainMode = GainModeAttenuation;
    bool m_suppressHardwareControlRouting = false;
    // A snapshot's level, taken in the next pass.
    std::optional<float> m_snapshotLevel;
};
