#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "server/model/AppSpace.h"
#include "server/model/ControlItem.h"
#include "server/model/ModelFeature.h"
#include "server/model/XmlElement.h"

class Inputs;
class Outputs;
namespace RecordOutputs {
class Collection;
}

// The mode of a device's shared optical / coaxial digital ports ("RCA",
// "Optical", "S/PDIF Optical", "Dual ADAT", ...): one string item whose
// device code goes to the application space, and which switches off the
// channels a mode takes away (the ADAT channels of the optical port, the
// S/PDIF inputs) and, with "Dual ADAT" on offer, has the record channels
// record silence where their inputs have no signal.
class SpdifMode : public XmlElement,
                  public IItemAgent<OpticalControlItem>,
                  public HardwareUpdateable,
                  public ModelFeature,
                  public Presetable
{
public:
    using ModeItem = TControlItem<XmlString, OpticalControlItem, cXmlName_Mode>;

    static const std::string kRca;
    static const std::string kOptical;
    static const std::string kSpdifRca;
    static const std::string kSpdifOptical;
    static const std::string kDualAdat;

    SpdifMode(XmlElement* parent, PalAppSpace& appSpace, Inputs& inputs, Outputs& outputs,
              RecordOutputs::Collection& recordOutputs);

    const char* ElementName() const override { return "spdif-mode"; }
    void WriteAttributes(std::ostream& stream) const override;
    bool WriteChildren(std::ostream& stream) const override;

    // ModelFeature
    void ReadDeviceXml(XmlNode* node) override;
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;

    // HardwareUpdateable
    void WriteToHardware(HardwareDevice&) override { ClearDirty(); }
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;
    void StoreDefaults(PalAppSpace& appSpace) override;

    // Presetable: only "Dual ADAT" acts.
    void ApplyPreset(const std::string& className, const std::string& modelName,
                     const std::string& presetName) override;

    // A client chose a mode: the channels follow at once.
    void ItemChanged(OpticalControlItem&) override;

    // Switches the channels the current mode concerns.
    void ApplyMode();
    // A new sample-rate band; at the high band the mode returns to its default.
    void SetRateBand(uint32_t band);

    // Whether the mode is a setting of this device (entries and an input field).
    bool IsActive() const { return m_modes.Size() != 0 && m_inputField.has_value(); }
    // The mode item takes the text when the device offers that mode; when it
    // changed the channels follow and the element is marked.
    void TakeMode(const std::string& mode);

    ModeItem& Mode() { return m_mode; }
    const EnumList& Modes() const { return m_modes; }
    uint32_t OpticalInterface() const { return m_opticalInterface; }
    const std::string& DefaultMode() const { return m_defaultMode; }
    uint32_t RateBand() const { return m_rateBand; }
    const std::optional<AppSpaceField>& InputField() const { return m_inputField; }
    const std::optional<AppSpaceField>& OutputField() const { return m_outputField; }

private:
    bool DualOffered() const { return Offers(kDualAdat); }
    bool Offers(const std::string& mode) const;
    // Enabled state of an ADAT channel of the mode's optical port.
    bool AdatEnabled(const std::string& mode, bool dualOffered) const;

    PalAppSpace& m_appSpace;
    Inputs& m_inputs;
    Outputs& m_outputs;
    RecordOutputs::Collection& m_recordOutputs;

    EnumList m_modes;
    uint32_t m_opticalInterface = 0xFFFFFFFFu;
    std::string m_defaultMode = "RCA";
    std::optional<AppSpaceField> m_inputField;
    std::optional<AppSpaceField> m_outputField;
    std::string m_name;
    ModeItem m_mode;
    uint32_t m_rateBand = 0;
};
