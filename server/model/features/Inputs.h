#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/model/AppSpace.h"
#include "server/model/AppSpaceFields.h"
#include "server/model/ControlItem.h"
#include "server/model/ModelFeature.h"
#include "server/model/Observable.h"
#include "server/model/XmlElement.h"
#include "server/model/features/Clocking.h"
#include "server/model/features/InputOutputBase.h"
#include "server/model/features/InputSwitches.h"

class Inputs;

// One input channel: a routing source with a nickname kept in the App
// Storage block. Its position in the inputs' list is its index; an
// even-indexed input is the left channel of a pair with the next one.
class Input : public InputOutputBase, public Snapshotable, public Presetable, public IItemAgent<NameControlItem>
{
public:
    using NicknameItem = TControlItem<XmlString, NameControlItem, cXmlName_Nickname>;

    // Longest nickname a slot holds (the slot keeps a terminating zero).
    static constexpr uint32_t kMaxNicknameLength = 11;

    Input(Inputs* parent, int32_t index, PalAppSpace& appSpace);

    // The element name of the channel's kind in the device description file.
    const char* ElementName() const override = 0;
    uint32_t Kind() const override { return PinKindInput; }
    uint32_t SourceId() const override { return m_id; }

    // ModelFeature: the base's attributes, then "supports-talkback", "hidden".
    void ReadDeviceXml(XmlNode* node) override;
    // The input's own id (an empty slot), "nickname", "available", "meter".
    void RegisterItems(ItemList& items) override;
    void WriteValues(std::ostream& stream) override;
    void WriteAttributes(std::ostream& stream) const override;
    bool WriteChildren(std::ostream& stream) const override;

    // HardwareUpdateable
    void Update(std::ostream& stream, HardwareDevice& device) override;
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;

    // Snapshotable
    void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document) override;
    void LoadSnapshot(const tinyxml2::XMLElement* element) override;
    // Presetable: empties the nickname.
    void ApplyPreset(const std::string& className, const std::string& modelName,
                     const std::string& presetName) override;

    // IItemAgent
    void ItemChanged(NameControlItem&) override;

    // The App Storage block went back to what the device holds: the item
    // takes the stored name again, and its line is written when it changed.
    void ReloadStoredNickname(std::ostream& stream);

    Input* StereoPartner() const { return m_stereoPartner; }
    void SetStereoPartner(Input* partner) { m_stereoPartner = partner; }
    NicknameItem& Nickname() { return m_nickname; }
    const NicknameItem& Nickname() const { return m_nickname; }
    bool SupportsTalkback() const { return m_supportsTalkback; }
    bool IsHidden() const { return m_hidden; }
    uint32_t Id() const { return m_id; }

protected:
    // Sets the input's flag and marks its ancestors when it was clear.
    void MarkInputDirty();
    // The name stored in the input's App Storage slot; false when the device
    // has no App Storage block or no slot for this input.
    bool HasNicknameSlot() const;
    std::string StoredNickname() const;
    uint32_t NicknameSlotOffset() const;
    // The snapshot element's "nickname" attributes (the last one counts).
    bool LoadNicknameFromSnapshot(const tinyxml2::XMLElement* element);
    PalAppSpace& AppSpaceImage() const { return m_appSpace; }

private:
    PalAppSpace& m_appSpace;
    Input* m_stereoPartner = nullptr;
    NicknameItem m_nickname;
    bool m_supportsTalkback = false;
    bool m_hidden = false;
    uint32_t m_id = 0;
};

// An optical port's channel: interface number, channel within it, and the
// port number clients see.
class OpticalInput : public Input
{
public:
    using Input::Input;

    // Adds "port" after the base's attributes.
    void WriteAttributes(std::ostream& stream) const override;

    uint32_t InterfaceNumber() const { return m_interfaceNumber; }
    uint32_t Channel() const { return m_channel; }
    uint32_t Port() const { return m_port; }
    void SetPosition(uint32_t interfaceNumber, uint32_t channel, uint32_t port)
    {
        m_interfaceNumber = interfaceNumber;
        m_channel = channel;
        m_port = port;
    }

private:
    uint32_t m_interfaceNumber = 0;
    uint32_t m_channel = 0;
    uint32_t m_port = 0;
};

class AdatInput : public OpticalInput
{
public:
    using OpticalInput::OpticalInput;
    const char* ElementName() const override { return "adat"; }
    uint32_t InterfaceType() const override { return InterfaceTypeAdat; }
};

class SpdifInputOptical : public OpticalInput
{
public:
    SpdifInputOptical(Inputs* parent, int32_t index, PalAppSpace& appSpace);
    const char* ElementName() const override { return "spdif-opt"; }
    uint32_t InterfaceType() const override { return InterfaceTypeSpdifOptical; }
    // Also "optical": the interface number, 0 or 1.
    void ReadDeviceXml(XmlNode* node) override;
};

class SpdifInputRca : public Input
{
public:
    using Input::Input;
    const char* ElementName() const override { return "spdif-rca"; }
    uint32_t InterfaceType() const override { return InterfaceTypeSpdifCoaxial; }
};

class PlaybackInput : public Input
{
public:
    using Input::Input;
    const char* ElementName() const override { return "playback"; }
    uint32_t InterfaceType() const override { return InterfaceTypeHostPlayback; }
};

// Available only while the Dante card is.
class DanteInput : public Input
{
public:
    using Input::Input;
    const char* ElementName() const override { return "dante"; }
    uint32_t InterfaceType() const override { return InterfaceTypeDante; }
};

// An analogue input with its preamp controls, each bound to a field of the
// application space and present only when the device description declares
// the field: the mode, the gain and the switches of kInputSwitches. "gain" is
// the gain of the current mode ("Mic", "Line", "Inst"). A mode whose own gain
// field is not declared while another one is has no gain to read or write:
// its gain is written nowhere and reads as 0.
class AnalogueInput : public Input,
                      public IItemAgent<ModeControlItem>,
                      public IItemAgent<GainControlItem>,
                      public IItemAgent<InputSwitchControlItem>
{
public:
    class ModeEnum : public EnumList
    {
    public:
        explicit ModeEnum(XmlElement* parent) : EnumList(parent, "mode") {}
    };

    using ModeItem = TControlItem<XmlString, ModeControlItem, cXmlName_Mode>;
    using GainItem = TControlItem<XmlUint, GainControlItem, cXmlName_Gain>;

    AnalogueInput(Inputs* parent, int32_t index, PalAppSpace& appSpace);
    ~AnalogueInput() override;

    const char* ElementName() const override { return "analogue"; }
    uint32_t InterfaceType() const override { return InterfaceTypeAnalogue; }

    // Also the field children ("mode" with its "enum" entries, "mic-gain",
    // "line-gain", "inst-gain" and one per switch).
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
    // Presetable: nickname empty, first mode, switches off, gain 0.
    void ApplyPreset(const std::string& className, const std::string& modelName,
                     const std::string& presetName) override;

    // Writes the value into the current mode's gain field.
    void WriteGain(uint32_t value);
    // A gain that does not fit the field of the current mode: logged, and the
    // item takes the field's value again. Answers whether it was refused.
    bool KeepGainInField();
    // The gain item takes the current mode's gain field (re-read from the
    // device first when asked); answers whether the gain item is marked.
    bool RefreshGain(DeviceAppSpace& device, bool reread);

    // IItemAgent: each only marks the input.
    void ItemChanged(NameControlItem& item) override { Input::ItemChanged(item); }
    void ItemChanged(ModeControlItem&) override;
    void ItemChanged(GainControlItem&) override;
    // A gain a client sends equal to the one held still belongs to a mode
    // the same message sets.
    bool HearsRepeatedSet(const GainControlItem&) const override { return HasModes(); }
    void ItemChanged(InputSwitchControlItem&) override;

    const ModeEnum& Modes() const { return m_modeEnum; }
    const AppSpaceField& ModeField() const { return m_modeField; }
    bool HasModes() const { return m_modeEnum.Size() != 0; }
    bool HasGain() const { return m_micGain || m_lineGain || m_instGain; }
    // Whether the description declares the switch of that XML name.
    bool HasSwitch(std::string_view name) const { return m_switches[inputSwitchIndex(name)].field != nullptr; }
    bool GainFromSnapshot() const { return m_gainFromSnapshot; }
    // The gain field of a mode text ("Mic", "Line", "Inst"); none for other
    // texts and for a mode whose field is not declared.
    const AppSpaceField* GainFieldFor(const std::string& mode) const;

    ModeItem& Mode() { return m_mode; }
    GainItem& Gain() { return m_gain; }
    // The switch item of that XML name (an item of kInputSwitches).
    InputSwitchItem& Switch(std::string_view name) { return m_switches[inputSwitchIndex(name)].item; }

private:
    // A switch's field, when declared, and its item.
    struct SwitchState
    {
        SwitchState(AnalogueInput* input, const InputSwitchRow& row) : item(input, row) {}
        std::unique_ptr<AppSpaceField> field;
        InputSwitchItem item;
    };
    template <size_t... I>
    static std::array<SwitchState, kInputSwitchCount> MakeSwitches(AnalogueInput* input, std::index_sequence<I...>)
    {
        return {SwitchState(input, kInputSwitches[I])...};
    }
    // Each declared switch whose row's afterGain is `afterGain`, in item
    // order.
    template <class Function>
    void ForEachSwitch(bool afterGain, Function function) const
    {
        for (const auto& state : m_switches)
            if (state.field && state.item.Row().afterGain == afterGain)
                function(*state.field, state.item);
    }
    template <class Function>
    void ForEachSwitch(bool afterGain, Function function)
    {
        for (auto& state : m_switches)
            if (state.field && state.item.Row().afterGain == afterGain)
                function(*state.field, state.item);
    }

    // The gain field of the current mode; none for a mode without one.
    // `known` tells whether the mode text is one of "Mic", "Line", "Inst".
    const AppSpaceField* GainField(bool& known) const;
    static bool IsGainMode(const std::string& mode);
    // How the error line of a mode the input does not offer names it.
    std::string ModeWhat() const;
    // The device number of a mode entry (option, else value).
    static uint32_t ModeNumber(const XmlEnumElement& entry);
    // A switch on a notification: the item takes field value != 0 and is
    // reported when marked.
    void RefreshSwitch(std::ostream& stream, SwitchState& state);
    // A switch in the write pass: written and reported when it was set.
    void UpdateSwitch(std::ostream& stream, const AppSpaceField& field, InputSwitchItem& item);

    ModeEnum m_modeEnum;
    AppSpaceField m_modeField;
    std::unique_ptr<AppSpaceField> m_micGain;
    std::unique_ptr<AppSpaceField> m_lineGain;
    std::unique_ptr<AppSpaceField> m_instGain;
    bool m_gainFromSnapshot = false;
    // A client sent a gain since the last pass (the one held, maybe).
    bool m_gainFromClient = false;

    ModeItem m_mode;
    GainItem m_gain;
    std::array<SwitchState, kInputSwitchCount> m_switches;
};

// Every input channel of a device, in the order of the device description
// file: analogue preamp and line inputs, S/PDIF, ADAT, host playback and
// Dante channels.
class Inputs : public XmlElement,
               public Snapshotable,
               public Presetable,
               public HardwareUpdateable,
               public IObserver<Clocking>
{
public:
    // The image holds the inputs' fields and their App Storage name slots.
    Inputs(XmlElement* parent, PalAppSpace& appSpace);
    ~Inputs() override;

    const char* ElementName() const override { return "inputs"; }
    bool WriteChildren(std::ostream& stream) const override;

    // The "inputs" section: one channel per known child element, in document
    // order; an odd number of channels is refused ("The number of inputs
    // must be even"); then the region attributes "offset-bytes", "bytes",
    // "command". The device model attaches the inputs to the clocking first.
    void ReadDeviceXml(XmlNode* node);
    // Creates the channel for an element name; none for other names.
    std::unique_ptr<Input> CreateInput(const std::string& elementName);
    void RegisterItems(ItemList& items);
    void WriteValues(std::ostream& stream);

    // HardwareUpdateable
    void WriteToHardware(HardwareDevice& device) override;
    // Re-reads the inputs region from the device, then each input.
    void RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t flags) override;
    // The same from the image as it is, without reading the device first.
    void RefreshFromImage(std::ostream& stream, HardwareDevice& device, uint32_t flags);
    void ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device) override;
    // Each input whose flag was set.
    void Update(std::ostream& stream, HardwareDevice& device) override;
    void StoreDefaults(PalAppSpace& appSpace) override;

    // Snapshotable
    void SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document) override;
    void LoadSnapshot(const tinyxml2::XMLElement* element) override;
    // Presetable
    void ApplyPreset(const std::string& className, const std::string& modelName,
                     const std::string& presetName) override;

    // IObserver<Clocking>: a new sample rate updates every input's
    // availability.
    void Notify(uint32_t eventCode, Clocking* clocking) override;

    // The first input with that name; none for an empty name.
    Input* FindInputByName(const std::string& name) const;

    const std::vector<std::unique_ptr<Input>>& All() const { return m_inputs; }
    size_t Count() const { return m_inputs.size(); }
    Input* At(size_t index) const { return index < m_inputs.size() ? m_inputs[index].get() : nullptr; }
    const std::vector<PlaybackInput*>& PlaybackInputs() const { return m_playbackInputs; }
    const AppSpaceByteField& Region() const { return m_region; }

private:
    PalAppSpace& m_appSpace;
    std::vector<PlaybackInput*> m_playbackInputs;
    std::vector<std::unique_ptr<Input>> m_inputs;
    AppSpaceByteField m_region;
    uint32_t m_adatCount = 0;
};
