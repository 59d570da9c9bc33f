#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "server/model/AppSpaceFields.h"
#include "server/model/ControlItem.h"
#include "server/model/ModelFeature.h"
#include "server/model/Observable.h"
#include "server/model/XmlElement.h"
#include "server/model/features/Clocking.h"
#include "server/model/features/InputOutputBase.h"
#include "server/model/features/Mixes.h"

namespace Dice3 {
class DeviceModel;
}
class MixerInputs;

// One channel into the device's mixer: the router feeds it a device input;
// every mix then mixes it. Two mixer inputs form a stereo mixer input through
// their link (the left half holds the right one as its partner).
class MixerInput : public RoutingPin, public ModelFeature, public HardwareUpdateable, public Snapshotable
{
public:
    using SourceItem = TReadOnlyControlItem<XmlUint, cXmlName_Source>;
    using StereoItem = TReadOnlyControlItem<XmlBool, cXmlName_Stereo>;

    MixerInput(MixerInputs& owner, uint32_t index);

    const char* ElementName() const override { return "input"; }
    bool WriteChildren(std::ostream& stream) const override;

    // RoutingPin: only inputs are accepted as sources; none clears.
    uint32_t Kind() const override { return PinKindMixerInput; }
    bool SetSource(RoutingPin* source, uint32_t band = 0) override;

    // ModelFeature
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;

    // HardwareUpdateable: the route lives in the router.
    void WriteToHardware(HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;

    // Snapshotable
    void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document) override;
    void LoadSnapshot(const tinyxml2::XMLElement* element) override;

    // Stereo with a partner: the left half; stereo without one: the right
    // half (its source is cleared); also writes the link byte.
    void SetStereo(bool stereo, MixerInput* rightPartner);

    // A source the current band has no pin for is held: the router and App
    // Storage keep it (the band routes silence), clients are told none, and
    // a band that carries it plays and reports it again.
    void FollowSampleRate();
    // The source id clients are told: none on a right half and while the
    // source is held.
    uint32_t ReportedSourceId() const { return IsRightHalf() || m_held ? 0 : m_sourceItem.Value(); }
    // The next pass reports "source" and "stereo" again.
    void ReportAgain();

    uint32_t MixerIndex() const { return static_cast<uint32_t>(Index()); }
    RoutingPin* Source() const { return m_source; }
    MixerInput* RightPartner() const { return m_rightPartner; }
    bool IsStereo() const { return m_stereo.Value(); }
    bool IsRightHalf() const { return m_stereo.Value() && m_rightPartner == nullptr; }
    bool IsLeftHalf() const { return m_stereo.Value() && m_rightPartner != nullptr; }
    SourceItem& SourceValue() { return m_sourceItem; }
    StereoItem& StereoValue() { return m_stereo; }
    const SourceItem& SourceValue() const { return m_sourceItem; }
    const StereoItem& StereoValue() const { return m_stereo; }

private:
    friend class MixerInputs;

    MixerInputs& m_owner;
    RoutingPin* m_source = nullptr;
    bool m_held = false;
    MixerInput* m_rightPartner = nullptr;
    SourceItem m_sourceItem;
    StereoItem m_stereo;
};

// The element "inputs" of the mixer: the mixer inputs, the commands that add
// and remove device inputs, and the count of free mixer inputs.
class MixerInputs : public XmlElement,
                    public Snapshotable,
                    public Presetable,
                    public ModelFeature,
                    public HardwareUpdateable,
                    public IItemAgent<AddInputCommandItem>,
                    public IItemAgent<AddInputWithoutResetCommandItem>,
                    public IItemAgent<AddStereoInputCommandItem>,
                    public IItemAgent<RemoveInputCommandItem>
{
public:
    using AddInputItem = TCommandItem<XmlUint, AddInputCommandItem, cXmlName_AddInput>;
    using AddInputWithoutResetItem =
        TCommandItem<XmlUint, AddInputWithoutResetCommandItem, cXmlName_AddInputWithoutReset>;
    using AddStereoInputItem = TCommandItem<XmlUint, AddStereoInputCommandItem, cXmlName_AddStereoInput>;
    using RemoveInputItem = TCommandItem<XmlUint, RemoveInputCommandItem, cXmlName_RemoveInput>;
    using FreeInputsItem = TReadOnlyControlItem<XmlUint, cXmlName_FreeInputs>;

    // The App Storage bytes 140 + i and 170 + i hold 30 mixer inputs.
    static constexpr uint32_t kMaxMixerInputs = 30;
    static constexpr uint8_t kStereoLink = 0x80;

    MixerInputs(XmlElement* parent, Dice3::DeviceModel& model);
    ~MixerInputs() override;

    const char* ElementName() const override { return "inputs"; }
    bool WriteChildren(std::ostream& stream) const override;

    // ModelFeature: the "inputs" child of "mixer"; `bandAvailable` zeroes
    // the pins of the bands without a mixer.
    void ReadDeviceXml(XmlNode* node) override;
    void ReadDeviceXml(XmlNode* node, const std::array<bool, 3>& bandAvailable);
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;

    // HardwareUpdateable
    void WriteToHardware(HardwareDevice& device) override;
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;
    // The default routing of a fresh App Storage block (bytes only).
    void StoreDefaults(PalAppSpace& appSpace) override;

    // Snapshotable
    void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document) override;
    void LoadSnapshot(const tinyxml2::XMLElement* element) override;

    // Presetable
    void ApplyPreset(const std::string& className, const std::string& modelName,
                     const std::string& presetName) override;

    // The operations behind the commands.
    bool AddInput(uint32_t sourceId, bool stereo, bool resetLevels);
    void RemoveInput(uint32_t sourceId);
    void RemoveAllInputs();
    void AssignSource(InputOutputBase* input, MixerInput& mixerInput);
    void UpdateFreeInputs();
    void RouteDefaultInputs();

    // The device input with that routing source id (all inputs, then the
    // playback inputs), or none.
    InputOutputBase* FindSource(uint32_t sourceId) const;
    // Whether the mixer plays `source` at the current sample rate: the
    // source has a pin in the band, or is none, or the mixer has none there
    // (it plays nothing in that band whatever its sources).
    bool Carries(const RoutingPin* source) const;
    // Whether an add of the input is carried out: the band has a pin for it
    // and the S/PDIF mode gives it a signal.
    bool Takes(const InputOutputBase* source) const;
    // A new sample rate: each mixer input holds a source the band lacks, or
    // plays one it held again.
    void FollowSampleRate();

    const std::vector<std::shared_ptr<MixerInput>>& List() const { return m_mixerInputs; }
    size_t Size() const { return m_mixerInputs.size(); }
    MixerInput* Find(uint32_t index) const
    {
        return index < m_mixerInputs.size() ? m_mixerInputs[index].get() : nullptr;
    }
    // Mixer inputs with a source (left halves of stereo ones only).
    const std::vector<MixerInput*>& Assigned() const { return m_assigned; }
    bool IsAssigned(const MixerInput& mixerInput) const;
    // The extra destination of the talkback source, or none.
    MixerInput* TalkbackMixerInput() const { return m_talkbackMixerInput.get(); }
    const std::optional<AppSpaceField>& TalkbackInputField() const { return m_talkbackInputField; }
    FreeInputsItem& FreeInputs() { return m_freeInputs; }

    void SetMixes(Mixes* mixes) { m_mixes = mixes; }
    // Mix nicknames belong to the Velk family (class name exactly "Velk").
    bool IsVelkFamily() const;
    Dice3::DeviceModel& Model() const { return m_model; }

    // IItemAgent
    void ItemChanged(AddInputCommandItem&) override;
    void ItemChanged(AddInputWithoutResetCommandItem&) override;
    void ItemChanged(AddStereoInputCommandItem&) override;
    void ItemChanged(RemoveInputCommandItem&) override;

private:
    friend class MixerInput;

    // The device's inputs in list order, and its playback inputs.
    std::vector<InputOutputBase*> AllInputs() const;
    std::vector<InputOutputBase*> PlaybackInputs() const;
    // The stereo partner of an even input (the next one), or none.
    InputOutputBase* StereoPartner(const InputOutputBase* input) const;
    // The other channel of the pair an input belongs to, on either side.
    InputOutputBase* OtherChannel(const InputOutputBase* input) const;
    InputOutputBase* FindInputByName(const std::string& name) const;
    void Route(MixerInput& mixerInput, RoutingPin* source);
    void AddAssigned(MixerInput& mixerInput);
    void RemoveAssigned(MixerInput& mixerInput);
    bool WriteByte(uint32_t offset, uint8_t value);
    void ClearSourceBytes();
    // The first mixer input without a source (after `after` when given).
    MixerInput* FirstFree(const MixerInput* after = nullptr) const;
    bool IsFree(const MixerInput& mixerInput) const;
    // How many mixer inputs are free once the two inputs have left the mixer.
    size_t FreeWithout(const InputOutputBase& first, const InputOutputBase& second) const;
    // Before a mixer input is taken: a stale stereo link through it goes.
    void Detach(MixerInput& mixerInput);
    MixerInput* LeftHalfOf(const MixerInput& rightHalf) const;
    // A refused add is answered with what the mixer keeps for the source.
    void AnswerRefusedAdd(const InputOutputBase* source);

    Dice3::DeviceModel& m_model;
    Mixes* m_mixes = nullptr;
    std::vector<MixerInput*> m_assigned;
    AddInputItem m_addInput;
    AddInputWithoutResetItem m_addInputWithoutReset;
    AddStereoInputItem m_addStereoInput;
    RemoveInputItem m_removeInput;
    FreeInputsItem m_freeInputs;
    std::vector<std::shared_ptr<MixerInput>> m_mixerInputs;
    std::unique_ptr<MixerInput> m_talkbackMixerInput;
    std::optional<AppSpaceField> m_talkbackInputField;
};

// The element "mixer": availability per sample-rate band, the mixer inputs
// and the mixes.
class Mixer : public XmlElement,
              public Snapshotable,
              public Presetable,
              public HardwareUpdateable,
              public ModelFeature,
              public IObserver<Clocking>
{
public:
    using AvailableItem = TReadOnlyControlItem<XmlBool, cXmlName_Available>;

    // `clocking` may still be under construction: it is observed from the
    // reading of the "mixer" section on.
    Mixer(Dice3::DeviceModel& model, Clocking& clocking);
    ~Mixer() override;

    const char* ElementName() const override { return "mixer"; }
    bool WriteChildren(std::ostream& stream) const override;

    // ModelFeature: the "mixer" section.
    void ReadDeviceXml(XmlNode* node) override;
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;

    // HardwareUpdateable
    void WriteToHardware(HardwareDevice& device) override;
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;
    void StoreDefaults(PalAppSpace& appSpace) override;

    // Snapshotable
    void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document) override;
    void LoadSnapshot(const tinyxml2::XMLElement* element) override;

    // Presetable: the mixes first, then the mixer inputs.
    void ApplyPreset(const std::string& className, const std::string& modelName,
                     const std::string& presetName) override;

    // IObserver<Clocking>: "available" follows the band, and so do the
    // mixer inputs' sources.
    void Notify(uint32_t eventCode, Clocking* clocking) override;

    // Adds every mixer input (and the talkback mixer input) to the router's
    // tables, after the outputs.
    void AddRoutes();
    // Stops observing the clocking (before the clocking goes).
    void DetachFromClocking();

    MixerInputs& MixerInputsFeature() { return m_inputs; }
    Mixes& MixesFeature() { return m_mixes; }
    const MixerInputs& MixerInputsFeature() const { return m_inputs; }
    const Mixes& MixesFeature() const { return m_mixes; }
    AvailableItem& Available() { return m_available; }
    bool IsAvailableIn(uint32_t band) const { return band < 3 && m_bandAvailable[band]; }

private:
    Dice3::DeviceModel& m_model;
    Clocking& m_clocking;
    bool m_observing = false;
    AvailableItem m_available{true};
    MixerInputs m_inputs;
    Mixes m_mixes;
    std::array<bool, 3> m_bandAvailable{false, false, false};
};
