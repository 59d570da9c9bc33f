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
#include "server/model/DirtyFlag.h"
#include "server/model/ModelFeature.h"
#include "server/model/XmlElement.h"
#include "server/model/features/InputOutputBase.h"

class AppStorage;
class PalAppSpace;
class Mix;
class Mixes;
class MixerInputs;
class Output;

// The settings of one mixer input in one mix: gain (dB, -128 = off), pan,
// mute and solo. Kept in the App Storage block, turned into coefficients by
// its mix.
class MixInput : public XmlElement,
                 public ModelFeature,
                 public Snapshotable,
                 public HardwareUpdateable,
                 public IItemAgent<GainControlItem>,
                 public IItemAgent<PanControlItem>,
                 public IItemAgent<MuteControlItem>,
                 public IItemAgent<SoloControlItem>
{
public:
    using GainItem = TControlItem<XmlFloat, GainControlItem, cXmlName_Gain>;
    using PanItem = TControlItem<XmlInt, PanControlItem, cXmlName_Pan>;
    using MuteItem = TControlItem<XmlBool, MuteControlItem, cXmlName_Mute>;
    using SoloItem = TControlItem<XmlBool, SoloControlItem, cXmlName_Solo>;

    static constexpr float kGainOff = -128.0f;
    static constexpr int32_t kPanLeft = -100;
    static constexpr int32_t kPanRight = 100;

    MixInput(Mix& mix, uint32_t mixerInputIndex);

    const char* ElementName() const override { return "input"; }
    bool WriteChildren(std::ostream& stream) const override;

    // ModelFeature
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;

    // HardwareUpdateable: the items live in App Storage only.
    void WriteToHardware(HardwareDevice& device) override;
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;
    void StoreDefaults(PalAppSpace& appSpace) override;

    // Snapshotable; loading goes through the Mixes setters and their rules.
    void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document) override;
    void LoadSnapshot(const tinyxml2::XMLElement* element) override;

    // 0 dB, centred, unmuted, not soloed; changed items marked.
    void ResetLevels();

    // Owner-side changes: store the value and mark the item (and this
    // element) when it changed or is still marked from a client set.
    void StoreGain(float gain);
    void StorePan(int32_t pan);
    void StoreMute(bool mute);
    void StoreSolo(bool solo);

    // The coefficient of this input before panning: 0 when off, muted, or
    // silenced by another input's solo.
    float Coefficient(bool anySolo) const;

    uint32_t MixerInputIndex() const { return m_mixerInputIndex; }
    Mix& OwnerMix() const { return m_mix; }
    GainItem& Gain() { return m_gain; }
    PanItem& Pan() { return m_pan; }
    MuteItem& Mute() { return m_mute; }
    SoloItem& Solo() { return m_solo; }
    const GainItem& Gain() const { return m_gain; }
    const PanItem& Pan() const { return m_pan; }
    const MuteItem& Mute() const { return m_mute; }
    const SoloItem& Solo() const { return m_solo; }

    // IItemAgent
    void ItemChanged(GainControlItem&) override;
    void ItemChanged(PanControlItem&) override;
    void ItemChanged(MuteControlItem&) override;
    void ItemChanged(SoloControlItem&) override;

private:
    // A client value the stereo rules refused: the item takes back the
    // value it mirrors (or the stored one) and loses its mark.
    void RevertGain();
    void RevertPan();
    void RevertMute();
    void RevertSolo();
    const MixInput* MirrorSource() const;
    void MarkInputChanged();

    Mix& m_mix;
    uint32_t m_mixerInputIndex;
    GainItem m_gain;
    PanItem m_pan;
    MuteItem m_mute;
    SoloItem m_solo;
};

// One mix bus: a routing source (pin kind 2) that outputs play. An even mix
// and the next form a stereo pair while an output pair plays them as stereo.
class Mix : public RoutingPin,
            public ModelFeature,
            public HardwareUpdateable,
            public Snapshotable,
            public Presetable,
            public IItemAgent<NameControlItem>,
            public IItemAgent<TalkbackControlItem>
{
public:
    using NicknameItem = TControlItem<XmlString, NameControlItem, cXmlName_Nickname>;
    using TalkbackItem = TCommandItem<XmlBool, TalkbackControlItem, cXmlName_Talkback>;

    static constexpr uint32_t kMaxNicknameLength = 11;

    // `mixerInputs` mix inputs, one per mixer input that exists now.
    Mix(Mixes& mixes, uint32_t index, uint32_t pin, uint32_t mixerInputs, bool velkFamily,
        std::optional<AppSpaceField> talkbackField);

    const char* ElementName() const override { return "mix"; }
    void WriteAttributes(std::ostream& stream) const override;
    bool WriteChildren(std::ostream& stream) const override;

    // RoutingPin
    uint32_t Kind() const override { return PinKindMix; }
    uint32_t SourceId() const override { return m_id; }

    // ModelFeature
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

    // Presetable: every mix input back to its defaults.
    void ApplyPreset(const std::string& className, const std::string& modelName,
                     const std::string& presetName) override;

    // Computes the coefficient vector (for a stereo pair both vectors, the
    // right one sent by the right mix) and sends it to the device.
    void UpdateCoefficients(HardwareDevice& device);

    // Set by outputs: this mix and each following right partner.
    void SetStereo(bool stereo);
    // Set by outputs when a mix is assigned for talkback.
    void SetTalkback(bool talkback);
    // The output that plays this mix; set and read by outputs.
    void SetOutput(Output* output) { m_output = output; }
    Output* FedOutput() const { return m_output; }

    // Every mix input back to 0 dB, centred, unmuted, not soloed.
    void ResetInputs();

    uint32_t MixIndex() const { return static_cast<uint32_t>(Index()); }
    uint32_t Id() const { return m_id; }
    bool IsStereo() const { return m_stereo; }
    // The right mix of a stereo pair: its left mix computes and mixes for it.
    // An even mix without a partner (an odd mix count) stays a mono mix.
    bool IsRightMix() const { return m_stereo && (Index() % 2) == 1; }
    Mix* RightPartner() const { return m_rightPartner; }
    void SetRightPartner(Mix* partner) { m_rightPartner = partner; }
    const std::string& Name() const { return m_name; }
    const std::string& StereoName() const { return m_stereoName; }
    bool HasNickname() const { return m_nickname != nullptr; }
    bool HasTalkback() const { return m_talkback != nullptr; }
    NicknameItem* Nickname() { return m_nickname.get(); }
    TalkbackItem* Talkback() { return m_talkback.get(); }
    const std::vector<float>& Coefficients() const { return m_coefficients; }
    MixInput& Input(uint32_t mixerInputIndex) { return *m_inputs.at(mixerInputIndex); }
    const MixInput& Input(uint32_t mixerInputIndex) const { return *m_inputs.at(mixerInputIndex); }
    size_t InputCount() const { return m_inputs.size(); }
    Mixes& OwnerMixes() const { return m_mixes; }
    // The App Storage block went back to what the device holds: the item
    // takes the stored name again, and its line is written when it changed.
    void ReloadStoredNickname(std::ostream& stream);

    // IItemAgent
    void ItemChanged(NameControlItem&) override;
    void ItemChanged(TalkbackControlItem&) override;

private:
    friend class Mixes;

    // Writes into this (right) mix's vector during its left mix's pass.
    void SetCoefficientFromLeft(uint32_t mixerInput, float value);
    void SendCoefficients(HardwareDevice& device);
    void WriteNickname(std::ostream& stream);
    uint32_t NicknameSlot() const;

    Mixes& m_mixes;
    DirtyBoolFlag m_stereoChanged;
    bool m_stereo = false;
    Mix* m_rightPartner = nullptr;
    std::vector<float> m_coefficients;
    bool m_velkFamily;
    Output* m_output = nullptr;
    std::optional<AppSpaceField> m_talkbackField;
    uint32_t m_id = 0;
    std::string m_name;
    std::string m_stereoName;
    std::vector<std::shared_ptr<MixInput>> m_inputs;
    std::unique_ptr<NicknameItem> m_nickname;
    std::unique_ptr<TalkbackItem> m_talkback;
    // The left mix of a stereo pair wrote this vector; send it this pass.
    bool m_coefficientsFromLeft = false;
};

// The element "mixes": every mix bus of the device's mixer.
class Mixes : public XmlElement, public Snapshotable, public Presetable, public HardwareUpdateable, public ModelFeature
{
public:
    static constexpr uint32_t kMaxMixes = 16;

    // `mixerInputs` tells the mixes which mixer inputs exist, which are
    // assigned and how they pair; `appSpace` holds the App Storage block.
    Mixes(XmlElement* parent, MixerInputs& mixerInputs, PalAppSpace& appSpace);
    ~Mixes() override;

    const char* ElementName() const override { return "mixes"; }
    bool WriteChildren(std::ostream& stream) const override;

    // ModelFeature: the "mixes" child of "mixer".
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

    // Presetable: the name is not looked at.
    void ApplyPreset(const std::string& className, const std::string& modelName,
                     const std::string& presetName) override;

    // The setters of the mix input items, with the stereo rules; each answers
    // whether the caller should mark the mix input changed.
    bool SetGain(uint32_t mix, uint32_t mixerInput, float gain);
    bool SetPan(uint32_t mix, uint32_t mixerInput, int32_t pan);
    bool SetMute(uint32_t mix, uint32_t mixerInput, bool mute);
    bool SetSolo(uint32_t mix, uint32_t mixerInput, bool solo);

    // The mix an output gets for "assign-mix" (even mixes only), or none.
    Mix* FindMixFor(const Output* output);
    // Resets the levels of one mixer input in every mix.
    void ResetInputLevels(uint32_t mixerInput);
    // Makes every mix recompute and send its coefficients for this mixer
    // input at the next pass (a source joined without a level reset).
    void TouchInput(uint32_t mixerInput);

    const std::vector<std::shared_ptr<Mix>>& List() const { return m_mixes; }
    size_t Size() const { return m_mixes.size(); }
    Mix* Find(uint32_t index) const { return index < m_mixes.size() ? m_mixes[index].get() : nullptr; }
    // The mix with that routing source id, or none.
    Mix* FindBySourceId(uint32_t sourceId) const;
    // The first mix whose pin in the band is `pin`, or none.
    Mix* FindByPin(uint32_t band, uint32_t pin) const;
    const std::array<uint32_t, 3>& Counts() const { return m_counts; }
    MixerInputs& MixerInputList() const { return m_mixerInputs; }
    bool IsVelkFamily() const { return m_velkFamily; }

    // The App Storage block of the device; null when the device has none.
    AppStorage* Storage() const;
    PalAppSpace& AppSpaceImage() const { return m_appSpace; }

private:
    // Stores `apply` into input i of mix M and its mirrors (right half of a
    // stereo mixer input; the right mix when M is stereo).
    template <typename Apply>
    void ForEachMirror(Mix& mix, uint32_t mixerInput, bool includeRightMix, Apply apply);

    MixerInputs& m_mixerInputs;
    PalAppSpace& m_appSpace;
    bool m_velkFamily = false;
    std::array<uint32_t, 3> m_counts{kMaxMixes, kMaxMixes, kMaxMixes};
    std::vector<std::shared_ptr<Mix>> m_mixes;
};

// App Storage places of the mix settings.
namespace MixStorage {
uint32_t GainOffset(uint32_t mix, uint32_t mixerInput);
uint32_t PanOffset(uint32_t mix, uint32_t mixerInput);
uint32_t MuteMaskOffset(uint32_t mix);
uint32_t SoloMaskOffset(uint32_t mix);
uint32_t NameOffset(uint32_t mix);
} // namespace MixStorage
