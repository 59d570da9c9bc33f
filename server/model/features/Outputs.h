#pragma once

#include <cstdint>
#include <functional>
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

class AppStorage;
class HardwareControlGroup;
class Input;
class Inputs;
class LoopbackOutput;
class Mix;
class Mixes;
class Output;
class PalAppSpace;
class Router;

// The output channels of a device: analogue line and headphone outputs,
// S/PDIF, ADAT, Dante and loopback channels. Each keeps its routed source (an
// input or a mix), its stereo pairing, mute and a nickname; the write pass
// turns client changes into router routes, App Storage bytes and
// application-space fields.
//
// Output i owns these App Storage regions: the source byte at 12 + i and the
// source-kind bit 6414 + i / 8, bit i % 8 (i < 128); the stereo, mute and
// hardware-control bits of the words at 200, 204 and 720 (i < 32); the gain
// word at 208 + 4 i and the nickname slot at 2308 + 12 i (i < 128). The
// block has no room for more: outputs 32 and beyond keep stereo, mute and
// hardware control in their items only and start stereo, unmuted and out of
// hardware control at every mount (the defaults of a fresh block), and
// outputs 128 and beyond also keep their source, gain and nickname in their
// items only.
class Outputs : public XmlElement,
                public ModelFeature,
                public Snapshotable,
                public Presetable,
                public HardwareUpdateable,
                public IObserver<Clocking>
{
public:
    // The sources are looked up in `inputs` (all inputs, then the playback
    // inputs) and in `mixes`; either may be none on a device without them.
    // `clocking` is observed from ReadDeviceXml on.
    Outputs(XmlElement* parent, PalAppSpace& appSpace, Router& router, Clocking& clocking, Inputs* inputs,
            Mixes* mixes);
    ~Outputs() override;
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;

    const char* ElementName() const override { return "outputs"; }
    bool WriteChildren(std::ostream& stream) const override;

    // Outputs of a Velk-family device keep a nickname of their own on the
    // right channel of a stereo pair. Set before ReadDeviceXml.
    void SetVelkFamily(bool velk) { m_velkFamily = velk; }
    bool IsVelkFamily() const { return m_velkFamily; }
    void SetMixes(Mixes* mixes) { m_mixes = mixes; }

    // ModelFeature: the "outputs" section. Throws when the number of outputs
    // is odd or an attribute does not read.
    void ReadDeviceXml(XmlNode* node) override;
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;

    // Creates a loopback output at the end of the list from a record
    // outputs' "loopback" element and answers it; an odd-indexed one becomes
    // the right partner of the output before it.
    LoopbackOutput& AddLoopbackOutput(XmlNode* node);

    // Adds every output, in list order, to the routing table of each band in
    // which it has a pin (the output keeps the route index).
    void AddRoutes();

    // HardwareUpdateable
    void WriteToHardware(HardwareDevice& device) override;
    void RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t flags) override;
    // The same from the image as it is, without reading the device first.
    void RefreshFromImage(std::ostream& stream, HardwareDevice& device, uint32_t flags);
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;
    void StoreDefaults(PalAppSpace& appSpace) override;
    // The default routing of a fresh App Storage block.
    void StoreDefaultRouting(PalAppSpace& appSpace);

    // Snapshotable
    void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document) override;
    void LoadSnapshot(const tinyxml2::XMLElement* element) override;

    // Presetable: the output routing presets.
    void ApplyPreset(const std::string& className, const std::string& modelName,
                     const std::string& presetName) override;

    // IObserver<Clocking>: a new sample rate re-evaluates availability; an
    // output whose source has no pin in the new band plays and reports none
    // but holds its source, and takes it again in a band that carries it.
    void Notify(uint32_t eventCode, Clocking* clocking) override;

    // Whether `output` plays `source` at the current sample rate: the source
    // has a pin in the band, or is none, or the output itself has no pin
    // there (it plays nothing in that band whatever its source).
    bool Carries(const Output& output, const RoutingPin* source) const;

    size_t Count() const { return m_outputs.size(); }
    Output& At(size_t index) { return *m_outputs.at(index); }
    const Output& At(size_t index) const { return *m_outputs.at(index); }
    const std::vector<std::unique_ptr<Output>>& List() const { return m_outputs; }
    // The number of outputs of interface type 0 (analogue).
    uint32_t AnalogueCount() const;
    const AppSpaceByteField& Range() const { return m_range; }

    // What the outputs work with.
    PalAppSpace& AppSpaceImage() { return m_appSpace; }
    AppStorage& Storage();
    Router& RouterRef() { return m_router; }
    Inputs* InputList() const { return m_inputs; }
    Mixes* MixList() const { return m_mixes; }

    // Source lookups: the input (all inputs, then playback inputs) or else
    // the mix with that source id; none for 0 or no match.
    Input* FindInputBySourceId(uint32_t id) const;
    Mix* FindMixBySourceId(uint32_t id) const;
    Input* FindInputByName(const std::string& name) const;
    // The first mix named `name`; with oddOnly, the first odd-indexed one.
    Mix* FindMixByName(const std::string& name, bool oddOnly) const;
    // The left half of the input or mix pair whose right half is source;
    // none for a left half or another pin.
    RoutingPin* LeftHalfOf(RoutingPin* source) const;
    // The entry of the list of all inputs, or of the mix list; none when out
    // of range.
    Input* InputAt(uint32_t index) const;
    Mix* MixAt(uint32_t index) const;

    // The front-panel control group that drives an output, as the monitoring
    // feature decides; none while no lookup is installed.
    using GroupLookup = std::function<HardwareControlGroup*(const Output&)>;
    void SetHardwareControlGroupLookup(GroupLookup lookup) { m_groupLookup = std::move(lookup); }
    HardwareControlGroup* HardwareControlGroupOf(const Output& output) const
    {
        return m_groupLookup ? m_groupLookup(output) : nullptr;
    }
    // Whether the monitoring (its presets or monitor pairs) decides which
    // outputs are under hardware control, so that no client or snapshot
    // word about an output does.
    void SetHardwareControlDecided(bool decided) { m_hardwareControlDecided = decided; }
    bool HardwareControlDecided() const { return m_hardwareControlDecided; }

private:
    // Creates the output kind of a node name; none for another name.
    std::unique_ptr<Output> CreateOutput(XmlNode* node);
    void LinkPartners(size_t index);
    // Attaches to the clocking once; availability follows its band.
    void ObserveClocking();

    PalAppSpace& m_appSpace;
    Router& m_router;
    Clocking& m_clocking;
    Inputs* m_inputs;
    Mixes* m_mixes;
    bool m_observingClocking = false;
    bool m_velkFamily = false;
    AppSpaceByteField m_range;
    std::vector<std::unique_ptr<Output>> m_outputs;
    uint32_t m_adatCount = 0;
    GroupLookup m_groupLookup;
    bool m_hardwareControlDecided = false;
};

// One output channel. Its kind is 3 (output) and its source id 0: outputs
// are never sources.
class Output : public InputOutputBase,
               public Snapshotable,
               public Presetable,
               public IItemAgent<AssignMixCommandItem>,
               public IItemAgent<AssignTalkbackMixCommandItem>,
               public IItemAgent<MuteControlItem>,
               public IItemAgent<SourceIdControlItem>,
               public IItemAgent<StereoControlItem>,
               public IItemAgent<NameControlItem>
{
public:
    using AssignMixItem = TCommandItem<XmlBool, AssignMixCommandItem, cXmlName_AssignMix>;
    using AssignTalkbackMixItem = TCommandItem<XmlBool, AssignTalkbackMixCommandItem, cXmlName_AssignTalkbackMix>;
    using MuteItem = TControlItem<XmlBool, MuteControlItem, cXmlName_Mute>;
    using SourceItem = TControlItem<XmlUint, SourceIdControlItem, cXmlName_Source>;
    using StereoItem = TControlItem<XmlBool, StereoControlItem, cXmlName_Stereo>;
    using NicknameItem = TControlItem<XmlString, NameControlItem, cXmlName_Nickname>;

    static constexpr uint32_t kMaxNicknameLength = 11;

    Output(Outputs& owner, int32_t index, bool velkFamily);
    ~Output() override;

    // RoutingPin
    uint32_t Kind() const override { return PinKindOutput; }
    uint32_t SourceId() const override { return 0; }
    bool SetSource(RoutingPin* source, uint32_t band) override;

    // Stereo, routing and silence; AnalogueOutput adds levels and hardware
    // control to these.
    virtual void SetStereo(bool value);
    virtual bool HasPendingRoutingChange() const;
    virtual void SyncStereoPartner();
    virtual bool IsSilent() const;
    // What the output's route plays: none while it is silent; a source held
    // for another band plays from pin 0 in the band that lacks it.
    RoutingPin* PlayedSource() const { return IsSilent() ? nullptr : RoutedSource(); }

    // Routes the source with that id (0: none); false when refused.
    bool RouteSource(uint32_t sourceId);
    // Holds a source the current band has no pin for, or takes back a held
    // one the band carries. Any source set afterwards drops what is held.
    void FollowSampleRate();
    // The source held for another band (none while the output plays its
    // source): the routing tables and App Storage keep it.
    RoutingPin* HeldSource() const { return m_heldSource; }
    // Routes a source pin (none: no source); false when refused: the right
    // channel of a stereo pair, a source of the wrong parity for a stereo
    // pair, or a pin that is not an input or a mix.
    bool SetSource(RoutingPin* source);
    // The same, but a source the current band has no pin for is held (none
    // played and reported) rather than refused; false when refused.
    bool SetOrHoldSource(RoutingPin* source);
    // The right channel of a pair takes the source of its left channel's
    // partner, without the stereo checks.
    void TakeSource(uint32_t sourceId);
    // Sends this output's route (and its right partner's) to the router.
    void ApplyRouting();
    // Routes the mix that the mixer answers for this output.
    void AssignMix(bool talkback);

    // ModelFeature: the base attributes, then "headphone", "input-index" and
    // the child "mute".
    void ReadDeviceXml(XmlNode* node) override;
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;
    bool WriteChildren(std::ostream& stream) const override;

    // HardwareUpdateable
    void WriteToHardware(HardwareDevice& device) override;
    void RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t flags) override;
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    void Update(std::ostream& stream, HardwareDevice& device) override;
    void StoreDefaults(PalAppSpace& appSpace) override;

    // Snapshotable
    void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document) override;
    void LoadSnapshot(const tinyxml2::XMLElement* element) override;

    // Presetable: the output routing presets.
    void ApplyPreset(const std::string& className, const std::string& modelName,
                     const std::string& presetName) override;

    // Item agents.
    void ItemChanged(AssignMixCommandItem&) override;
    void ItemChanged(AssignTalkbackMixCommandItem&) override;
    void ItemChanged(MuteControlItem&) override;
    void ItemChanged(SourceIdControlItem&) override;
    bool HearsRepeatedSet(const SourceIdControlItem&) const override;
    void ItemChanged(StereoControlItem&) override;
    void ItemChanged(NameControlItem&) override;

    // The pair: an even output's right partner is the next one, an odd
    // output's left partner the previous one.
    Output* RightPartner() const { return m_rightPartner; }
    Output* LeftPartner() const { return m_leftPartner; }
    void SetRightPartner(Output* partner) { m_rightPartner = partner; }
    void SetLeftPartner(Output* partner) { m_leftPartner = partner; }
    // Stereo and the right channel of its pair: driven through the left one.
    bool IsRightOfStereoPair() const { return m_leftPartner != nullptr && m_stereo.Value(); }

    Input* SourceInput() const { return m_sourceInput; }
    Mix* SourceMix() const { return m_sourceMix; }
    uint32_t Headphone() const { return m_headphone; }
    uint32_t InputIndex() const { return m_inputIndex; }
    // The input the description gives this output as its own default source
    // ("input-index", counted from 1); none without one.
    Input* DefaultInput() const;
    bool IsVelkFamily() const { return m_velkFamily; }
    const std::optional<AppSpaceField>& MuteField() const { return m_muteField; }
    Outputs& Owner() const { return m_owner; }

    MuteItem& Mute() { return m_mute; }
    const MuteItem& Mute() const { return m_mute; }
    SourceItem& Source() { return m_source; }
    const SourceItem& Source() const { return m_source; }
    StereoItem& Stereo() { return m_stereo; }
    const StereoItem& Stereo() const { return m_stereo; }
    NicknameItem& Nickname() { return m_nickname; }
    const NicknameItem& Nickname() const { return m_nickname; }
    // The App Storage block went back to what the device holds: the item
    // takes the stored name again, and its line is written when it changed.
    void ReloadStoredNickname(std::ostream& stream);

protected:
    // Writes a changed nickname into its App Storage slot and reports it; a
    // text too long for the slot takes the stored one back.
    void WriteNickname(std::ostream& stream);
    // The mute value into the mute field, or the App Storage bit.
    void WriteMute();
    // The stored nickname of this output (empty without a slot).
    std::string StoredNickname() const;
    // Logs a refused set on the right channel of a stereo pair. The item
    // goes back to what the channel keeps, and the client is answered with it.
    void LogRightChannelRefusal(const char* what) const;
    // The routing source id the "source" item stands for now.
    uint32_t CurrentSourceId() const;
    // A source to route: the one played, or the one held.
    bool HasRoutedSource() const;
    // Output kinds add their own attributes to the snapshot element.
    virtual void SaveSnapshotAttributes(tinyxml2::XMLElement* element) const;

private:
    // Sets the "source" item; marks it and the element when it changed.
    void TakeSourceId(uint32_t id);
    // The right partner follows this output's source.
    void RouteRightPartner();
    // Whether the output's pairing takes `source`: a stereo pair takes an
    // input of its left channel's parity, or an even mix.
    bool FitsPairing(RoutingPin* source) const;
    // The source played, else the one held; none without either.
    RoutingPin* RoutedSource() const;
    // Plays and reports none while keeping `source` for another band.
    void HoldSource(RoutingPin* source);

    Outputs& m_owner;
    Input* m_sourceInput = nullptr;
    Mix* m_sourceMix = nullptr;
    RoutingPin* m_heldSource = nullptr;
    Output* m_rightPartner = nullptr;
    Output* m_leftPartner = nullptr;
    uint32_t m_headphone = 0;
    uint32_t m_inputIndex = 0;
    bool m_velkFamily;
    std::optional<AppSpaceField> m_muteField;

    AssignMixItem m_assignMix;
    AssignTalkbackMixItem m_assignTalkbackMix;
    MuteItem m_mute;
    SourceItem m_source;
    StereoItem m_stereo;
    NicknameItem m_nickname;
};

class SpdifOutputRca : public Output
{
public:
    using Output::Output;
    const char* ElementName() const override { return "spdif-rca"; }
    uint32_t InterfaceType() const override { return InterfaceTypeSpdifCoaxial; }
};

// An output on an optical interface: its port and its channel on that port.
class OpticalOutput : public Output
{
public:
    using Output::Output;
    uint32_t Port() const { return m_port; }
    uint32_t Channel() const { return m_channel; }

protected:
    void SetPortAndChannel(uint32_t port, uint32_t channel)
    {
        m_port = port;
        m_channel = channel;
    }

private:
    uint32_t m_port = 0;
    uint32_t m_channel = 0;
};

class SpdifOutputOptical : public OpticalOutput
{
public:
    using OpticalOutput::OpticalOutput;
    const char* ElementName() const override { return "spdif-opt"; }
    uint32_t InterfaceType() const override { return InterfaceTypeSpdifOptical; }
    // The Output attributes, then "optical" (the port; 0 when absent).
    void ReadDeviceXml(XmlNode* node) override;
};

// The k-th ADAT output of a device (from 0, in document order) is channel
// k % 8 of port k / 8.
class AdatOutput : public OpticalOutput
{
public:
    AdatOutput(Outputs& owner, int32_t index, bool velkFamily, uint32_t adatNumber);
    const char* ElementName() const override { return "adat"; }
    uint32_t InterfaceType() const override { return InterfaceTypeAdat; }
};

// An output towards the host's loopback recording; created by the record
// outputs, which move its pins to the record output that takes its column.
class LoopbackOutput : public Output
{
public:
    using Output::Output;
    const char* ElementName() const override { return "loopback"; }
    uint32_t InterfaceType() const override { return InterfaceTypeLoopback; }
};

// A Dante network output: available only while the Dante card is.
class DanteOutput : public Output
{
public:
    using Output::Output;
    const char* ElementName() const override { return "dante"; }
    uint32_t InterfaceType() const override { return InterfaceTypeDante; }
};
