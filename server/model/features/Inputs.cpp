/*
 * Models the device's inputs and keeps three things in step: the items clients see, the memory
 * image of the device's fields, and snapshots. Client sets, presets and snapshots only mark items
 * and their input; the next Inputs::Update visits the marked inputs, writes their values into the
 * image and reports them. Device notifications run the other way, from a refreshed image region
 * into the items. For an analogue input the mode comes before the gain throughout, because the
 * mode decides which gain field is used.
 */
#include "server/model/features/Inputs.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include <rapidxml/rapidxml.hpp>
#include <tinyxml2.h>

#include "common/Logging.h"
#include "server/model/AppStorageBlock.h"

namespace {

constexpr const char* kUnknownModeLine = "Unknown mode - setting gain to 0";

} // namespace

// ---- Input ----

Input::Input(Inputs* parent, int32_t index, PalAppSpace& appSpace)
    : InputOutputBase(parent, index)
    , m_appSpace(appSpace)
    , m_nickname(this)
{
}

void Input::ReadDeviceXml(XmlNode* node)
{
    InputOutputBase::ReadDeviceXml(node);
    forEachAttribute(node, [this](XmlAttribute* attribute) {
        if (attributeNameIs(attribute, "supports-talkback"))
            m_supportsTalkback = attributeAsBool(attribute);
        else if (attributeNameIs(attribute, "hidden"))
            m_hidden = attributeAsBool(attribute);
    });
}

// Registration order determines the item ids: the input itself, its nickname, then the base
// class's availability and meter. A derived class appends its own items after these.
void Input::RegisterItems(ItemList& items)
{
    m_id = reserveItemId(items);
    m_nickname.RegisterItem(items);
    InputOutputBase::RegisterItems(items);
}

void Input::WriteAttributes(std::ostream& stream) const
{
    writeXmlAttribute(stream, "id", m_id);
    writeXmlAttribute(stream, "supports-talkback", m_supportsTalkback ? "true" : "false");
    writeXmlAttribute(stream, "hidden", m_hidden ? "true" : "false");
    InputOutputBase::WriteAttributes(stream);
}

bool Input::WriteChildren(std::ostream& stream) const
{
    InputOutputBase::WriteChildren(stream);
    m_nickname.WriteDescription(stream);
    return true;
}

void Input::WriteValues(std::ostream& stream)
{
    InputOutputBase::WriteValues(stream);
    if (!m_nickname.Value().empty())
        m_nickname.WriteValue(stream);
}

void Input::MarkInputDirty()
{
    if (!IsDirty())
        MarkChanged();
}

// Inputs beyond the last slot have no stored nickname. The sign is tested before the cast, which
// would turn a negative index into a huge one.
bool Input::HasNicknameSlot() const
{
    return m_appSpace.Storage().Exists() && Index() >= 0 &&
           static_cast<uint32_t>(Index()) < AppStorageLayout::kInputNicknameSlots;
}

// Slots lie one after another, so input 3 starts three slot sizes past the first. Callers check
// HasNicknameSlot first; an index outside the slots would address other data.
uint32_t Input::NicknameSlotOffset() const
{
    return AppStorageLayout::kInputNicknames + AppStorageLayout::kNicknameSlotSize * static_cast<uint32_t>(Index());
}

std::string Input::StoredNickname() const
{
    return m_appSpace.Storage().ReadString(NicknameSlotOffset(), AppStorageLayout::kNicknameSlotSize);
}

// Takes a nickname that changed in the storage block and reports it at once, without marking the
// item; an equal one is not reported.
void Input::ReloadStoredNickname(std::ostream& stream)
{
    if (HasNicknameSlot() && m_nickname.Assign(StoredNickname()))
        m_nickname.WriteValue(stream);
}

void Input::Update(std::ostream& stream, HardwareDevice& device)
{
    InputOutputBase::Update(stream, device);
    if (!HasNicknameSlot() || !m_nickname.TestAndClearDirty())
        return;
    // A nickname that is too long is dropped in favour of the stored one, and one equal to the
    // stored text is not written again. In either case the value is reported below, so the client
    // learns what is held.
    const std::string& text = m_nickname.Value();
    if (text.size() > kMaxNicknameLength)
        m_nickname.Assign(StoredNickname());
    else if (text != StoredNickname())
    {
        // The text and its terminator; the rest of the slot keeps its bytes.
        // The write marks the block and the image, so it goes out this pass.
        m_appSpace.Storage().WriteBytes(NicknameSlotOffset(), text.c_str(), static_cast<uint32_t>(text.size() + 1));
    }
    m_nickname.WriteValue(stream);
}

void Input::ReadFromAppSpace(PalAppSpace&, HardwareDevice&)
{
    if (HasNicknameSlot())
        m_nickname.Assign(StoredNickname());
}

bool Input::LoadNicknameFromSnapshot(const tinyxml2::XMLElement* element)
{
    bool changed = false;
    forEachSnapshotAttribute(element, [&](const tinyxml2::XMLAttribute* attribute) {
        // SetAndMark stands on the left of the "or" so that it runs for every matching attribute,
        // whatever was found before.
        if (std::strcmp(attribute->Name(), cXmlName_Nickname) == 0)
            changed = m_nickname.SetAndMark(attribute->Value() != nullptr ? attribute->Value() : "") || changed;
    });
    return changed;
}

void Input::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* element = document.NewElement(ElementName());
    element->SetAttribute(cXmlName_Nickname, m_nickname.Value().c_str());
    parent->InsertEndChild(element);
}

void Input::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    if (LoadNicknameFromSnapshot(element))
        MarkInputDirty();
}

// A preset clears the nickname whichever preset it is; the stored text follows in the next Update.
void Input::ApplyPreset(const std::string&, const std::string&, const std::string&)
{
    if (m_nickname.SetAndMark(std::string()))
        MarkInputDirty();
}

void Input::ItemChanged(NameControlItem&)
{
    MarkInputDirty();
}

// ---- Optical inputs ----

void OpticalInput::WriteAttributes(std::ostream& stream) const
{
    Input::WriteAttributes(stream);
    writeXmlAttribute(stream, "port", m_port);
}

SpdifInputOptical::SpdifInputOptical(Inputs* parent, int32_t index, PalAppSpace& appSpace)
    : OpticalInput(parent, index, appSpace)
{
    // Interface 0 applies until the description names another one in its "optical" attribute.
    SetPosition(0, 0, 1);
}

void SpdifInputOptical::ReadDeviceXml(XmlNode* node)
{
    OpticalInput::ReadDeviceXml(node);
    forEachAttribute(node, [this](XmlAttribute* attribute) {
        if (!attributeNameIs(attribute, "optical"))
            return;
        // Only 0 and 1 are accepted; another number refuses the device description.
        const uint32_t interfaceNumber = attributeAsUint(attribute);
        if (interfaceNumber >= 2)
            LogAndThrow(BeginError() << "Invalid interface number for optical S/PDIF input");
        SetPosition(interfaceNumber, 0, 1);
    });
}

// ---- Analogue input ----

AnalogueInput::AnalogueInput(Inputs* parent, int32_t index, PalAppSpace& appSpace)
    : Input(parent, index, appSpace)
    , m_modeEnum(this)
    , m_mode(this)
    , m_gain(this)
    , m_switches(MakeSwitches(this, std::make_index_sequence<kInputSwitchCount>()))
{
}

AnalogueInput::~AnalogueInput() = default;

// The option text takes precedence and the value is used only when it is empty: option "2" with
// value "Line" gives 2. An entry whose chosen text is no number is refused.
uint32_t AnalogueInput::ModeNumber(const XmlEnumElement& entry)
{
    const std::string& text = entry.Option().empty() ? entry.Value() : entry.Option();
    uint32_t number = 0;
    if (!readXmlUint(text.c_str(), number))
        LogAndThrow(BeginError() << "Enum does not evaluate to uint");
    return number;
}

void AnalogueInput::ReadDeviceXml(XmlNode* node)
{
    Input::ReadDeviceXml(node);
    const struct
    {
        const char* name;
        std::unique_ptr<AppSpaceField>* field;
    } gainFields[] = {
        {"mic-gain", &m_micGain},
        {"line-gain", &m_lineGain},
        {"inst-gain", &m_instGain},
    };
    forEachChild(node, [&](XmlNode* child) {
        // rapidxml may also list text and comments as children; only elements describe fields.
        if (child->type() != rapidxml::node_element)
            return;
        if (nodeNameIs(child, "mode"))
        {
            m_modeField = readAppSpaceField(child);
            // Read into a local first, so that m_modeEnum takes the list only after every entry
            // has passed the check.
            ModeEnum modes(this);
            modes.ReadDeviceXml(child);
            // Every entry must name a device number; a file that does not is
            // refused here rather than failing at the first set.
            for (const auto& entry : modes.Entries())
                ModeNumber(entry);
            m_modeEnum = modes;
            return;
        }
        for (const auto& gain : gainFields)
        {
            if (nodeNameIs(child, gain.name))
            {
                *gain.field = std::make_unique<AppSpaceField>(readAppSpaceField(child));
                return;
            }
        }
        for (auto& state : m_switches)
        {
            if (nodeNameIs(child, *state.item.Row().name))
            {
                // A field that is set is also the sign that this input has the switch; later
                // passes skip switches without one. A repeated element replaces the earlier field.
                state.field = std::make_unique<AppSpaceField>(readAppSpaceField(child));
                return;
            }
        }
    });
}

void AnalogueInput::RegisterItems(ItemList& items)
{
    Input::RegisterItems(items);
    if (HasModes())
    {
        // The enumeration takes the size of the list as its id, so this must come directly before
        // the mode item is registered. An item added in between would shift the two apart.
        m_modeEnum.SetId(static_cast<uint32_t>(items.size()));
        m_mode.RegisterItem(items);
    }
    const auto registerSwitch = [&items](const AppSpaceField&, InputSwitchItem& item) { item.RegisterItem(items); };
    ForEachSwitch(false, registerSwitch);
    if (HasGain())
        m_gain.RegisterItem(items);
    ForEachSwitch(true, registerSwitch);
}

bool AnalogueInput::WriteChildren(std::ostream& stream) const
{
    Input::WriteChildren(stream);
    if (HasModes())
        m_modeEnum.Write(stream, true);
    const auto describe = [&stream](const AppSpaceField&, const InputSwitchItem& item) {
        item.WriteDescription(stream);
    };
    ForEachSwitch(false, describe);
    if (HasGain())
        m_gain.WriteDescription(stream);
    ForEachSwitch(true, describe);
    return true;
}

void AnalogueInput::WriteValues(std::ostream& stream)
{
    Input::WriteValues(stream);
    if (HasModes())
        m_mode.WriteValue(stream);
    // Switches only while on, the gain only while not 0.
    const auto writeOn = [&stream](const AppSpaceField&, const InputSwitchItem& item) {
        if (item.Value())
            item.WriteValue(stream);
    };
    ForEachSwitch(false, writeOn);
    if (HasGain() && m_gain.Value() != 0)
        m_gain.WriteValue(stream);
    ForEachSwitch(true, writeOn);
}

bool AnalogueInput::IsGainMode(const std::string& mode)
{
    return mode == "Mic" || mode == "Line" || mode == "Inst";
}

// Picks the gain field by the exact, case-sensitive mode name. Null has two meanings: an unknown
// mode, or a known one for which the description gives no field. GainField tells them apart
// through its flag.
const AppSpaceField* AnalogueInput::GainFieldFor(const std::string& mode) const
{
    if (mode == "Mic")
        return m_micGain.get();
    if (mode == "Line")
        return m_lineGain.get();
    if (mode == "Inst")
        return m_instGain.get();
    return nullptr;
}

const AppSpaceField* AnalogueInput::GainField(bool& known) const
{
    known = IsGainMode(m_mode.Value());
    return GainFieldFor(m_mode.Value());
}

// An unknown mode is logged, while a known mode without a gain field is skipped silently.
// KeepGainInField has to run first, as the range is not checked here.
void AnalogueInput::WriteGain(uint32_t value)
{
    bool known = false;
    const AppSpaceField* field = GainField(known);
    if (!known)
    {
        LogError(kUnknownModeLine);
        return;
    }
    if (field != nullptr)
        AppSpaceImage().WriteUint32ToField(value, *field);
}

// Answers whether the gain was refused. For a field of 6 bits the largest value is 63, so 63
// passes and 70 is replaced by the value in the image. Update then skips the write but still
// reports the gain.
bool AnalogueInput::KeepGainInField()
{
    bool known = false;
    const AppSpaceField* field = GainField(known);
    // Every 32-bit value fits a field of 32 bits, and shifting 1u by 32 would be undefined.
    if (!known || field == nullptr || field->bitCount >= 32)
        return false;
    const uint32_t largest = (1u << field->bitCount) - 1;
    if (m_gain.Value() <= largest)
        return false;
    // Cut to the field, the value would set another gain than the one asked
    // for: the set is refused and the gain stays as the device holds it.
    const uint32_t stored = AppSpaceImage().ReadFieldAsUint32(*field);
    LogError("Gain ", m_gain.Value(), " of input ", Index(), " does not fit its field (0 to ", largest, "); it stays ",
             stored);
    m_gain.Assign(stored);
    return true;
}

// Loads the gain of the current mode into the item and answers whether it is marked, which
// includes a mark left from before. With reread the field's bytes are first fetched from the
// device; without it the caller must have refreshed the image already.
bool AnalogueInput::RefreshGain(DeviceAppSpace& device, bool reread)
{
    if (!HasGain())
        return false;
    bool known = false;
    const AppSpaceField* field = GainField(known);
    if (!known)
    {
        LogError(kUnknownModeLine);
        m_gain.SetAndMark(0);
        return m_gain.IsDirty();
    }
    if (field == nullptr)
    {
        // This mode has no gain of its own on the device.
        m_gain.SetAndMark(0);
        return m_gain.IsDirty();
    }
    if (reread)
        AppSpaceImage().RefreshRegion(device, field->offset, field->ByteCount());
    m_gain.SetAndMark(AppSpaceImage().ReadFieldAsUint32(*field));
    return m_gain.IsDirty();
}

// Takes the mark, then puts 1 or 0 into the image and reports the value. An unmarked switch costs
// no write.
void AnalogueInput::UpdateSwitch(std::ostream& stream, const AppSpaceField& field, InputSwitchItem& item)
{
    if (!item.TestAndClearDirty())
        return;
    AppSpaceImage().WriteUint32ToField(item.Value() ? 1u : 0u, field);
    item.WriteValue(stream);
}

// Carries marked items into the image and reports them. The mode must be handled before the gain:
// on a change from Mic to Line with a gain of 20, the 20 has to reach the line field, not the
// microphone's.
void AnalogueInput::Update(std::ostream& stream, HardwareDevice& device)
{
    Input::Update(stream, device);

    if (HasModes() && m_mode.TestAndClearDirty())
    {
        if (const XmlEnumElement* entry = m_modeEnum.Find(m_mode.Value()))
            AppSpaceImage().WriteUint32ToField(ModeNumber(*entry), m_modeField);
        m_mode.WriteValue(stream);
        // The gain item follows the device's gain of the new mode, unless a
        // snapshot or the same batch of sets brings its own gain for it. A
        // gain equal to the one the item held for the old mode left the item
        // unmarked: it still goes into the new mode's field, or the device
        // would keep that mode's own gain.
        if (HasGain() && !m_gain.IsDirty())
        {
            if (m_gainFromSnapshot || m_gainFromClient)
                m_gain.SetDirty();
            else
                RefreshGain(device, true);
        }
    }

    const auto update = [&](const AppSpaceField& field, InputSwitchItem& item) { UpdateSwitch(stream, field, item); };
    ForEachSwitch(false, update);

    if (HasGain() && m_gain.TestAndClearDirty())
    {
        if (!KeepGainInField())
            WriteGain(m_gain.Value());
        m_gain.WriteValue(stream);
    }

    ForEachSwitch(true, update);

    // Both flags count for a single pass. Left set, they would make a later mode change push the
    // old gain into the new mode's field.
    m_gainFromSnapshot = false;
    m_gainFromClient = false;
}

// Reads the image only, so the region must be fresh; any non-zero field value counts as on.
void AnalogueInput::RefreshSwitch(std::ostream& stream, SwitchState& state)
{
    if (!state.field)
        return;
    state.item.SetAndMark(AppSpaceImage().ReadFieldAsUint32(*state.field) != 0);
    // A mark left from an earlier change is reported again.
    if (state.item.IsDirty())
        state.item.WriteValue(stream);
}

// Expects the image to be refreshed already and re-reads only what the flags name. The gain is
// read first under the mode still held; if the mode then turns out to have changed, it is read
// again from the new mode's field.
void AnalogueInput::RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t flags)
{
    if ((flags & InputRefreshGain) != 0 && RefreshGain(device, false))
        m_gain.WriteValue(stream);
    static constexpr auto kRefreshOrder = inputSwitchRefreshOrder();
    bool modeDone = false;
    // Sets modeDone before looking at the flags, so the mode gets its turn once per call even when
    // it is not asked for. A number that matches no entry leaves the mode as it is.
    const auto refreshMode = [&] {
        modeDone = true;
        if ((flags & InputRefreshMode) == 0 || !HasModes())
            return;
        const uint32_t number = AppSpaceImage().ReadFieldAsUint32(m_modeField);
        if (const XmlEnumElement* entry = m_modeEnum.FindByNumber(number))
        {
            m_mode.SetAndMark(entry->Value());
            if (m_mode.IsDirty())
            {
                m_mode.WriteValue(stream);
                if (RefreshGain(device, false))
                    m_gain.WriteValue(stream);
            }
        }
    };
    // With the present table this visits steps 0 to 5, then the mode at step 6, then the pad at
    // step 7.
    for (const size_t index : kRefreshOrder)
    {
        SwitchState& state = m_switches[index];
        if (!modeDone && state.item.Row().refreshStep > InputSwitchRow::kModeRefreshStep)
            refreshMode();
        if ((flags & state.item.Row().refreshFlag) != 0)
            RefreshSwitch(stream, state);
    }
    // Needed when no switch has a step above the mode's; the loop would then never reach it.
    if (!modeDone)
        refreshMode();
}

// Fills the items from the image, the mode first because GainField looks at the mode item. Assign
// sets no mark, so values read here are not reported as changes.
void AnalogueInput::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device)
{
    Input::ReadFromAppSpace(appSpace, device);
    if (HasModes())
    {
        if (const XmlEnumElement* entry = m_modeEnum.FindByNumber(appSpace.ReadFieldAsUint32(m_modeField)))
            m_mode.Assign(entry->Value());
    }
    if (HasGain())
    {
        bool known = false;
        const AppSpaceField* field = GainField(known);
        if (!known)
        {
            LogError(kUnknownModeLine);
            m_gain.Assign(0);
        }
        else
            m_gain.Assign(field != nullptr ? appSpace.ReadFieldAsUint32(*field) : 0);
    }
    for (auto& state : m_switches)
    {
        if (!state.field)
            continue;
        const bool on = appSpace.ReadFieldAsUint32(*state.field) != 0;
        if (state.item.Row().markedOnFirstRead)
            state.item.SetAndMark(on);
        else
            state.item.Assign(on);
    }
}

// Writes no field itself: it drops the marks on the items below and on the input, so that the next
// Update does not send them again.
void AnalogueInput::WriteToHardware(HardwareDevice&)
{
    Available().ClearDirty();
    Meter().ClearDirty();
    m_mode.ClearDirty();
    m_gain.ClearDirty();
    for (auto& state : m_switches)
        state.item.ClearDirty();
    ClearDirty();
}

// Puts 0 into the mode field, all three gain fields and the switch fields, as far as the
// description has them. The items keep their values until the image is read again.
void AnalogueInput::StoreDefaults(PalAppSpace& appSpace)
{
    if (HasModes())
        appSpace.WriteUint32ToField(0, m_modeField);
    for (const auto* field : {&m_micGain, &m_lineGain, &m_instGain})
        if (*field)
            appSpace.WriteUint32ToField(0, **field);
    for (const auto& state : m_switches)
        if (state.field)
            appSpace.WriteUint32ToField(0, *state.field);
}

// Replaces the base version, so it saves the nickname itself. With the present table the order is
// nickname, Zephra, mode, phantom, phase, high-pass filter, gain, stereo link, line input
// reference and pad, each one only if the input has it.
void AnalogueInput::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* element = document.NewElement(ElementName());
    element->SetAttribute(cXmlName_Nickname, Nickname().Value().c_str());
    const auto save = [element](bool beforeMode) {
        return [element, beforeMode](const AppSpaceField&, const InputSwitchItem& item) {
            if (item.Row().snapshotBeforeMode == beforeMode)
                element->SetAttribute(item.XmlName(), item.Value() ? "true" : "false");
        };
    };
    ForEachSwitch(false, save(true));
    ForEachSwitch(true, save(true));
    if (HasModes())
        element->SetAttribute(cXmlName_Mode, m_mode.Value().c_str());
    ForEachSwitch(false, save(false));
    if (HasGain())
        element->SetAttribute(cXmlName_Gain, std::to_string(m_gain.Value()).c_str());
    ForEachSwitch(true, save(false));
    parent->InsertEndChild(element);
}

void AnalogueInput::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    LoadNicknameFromSnapshot(element);
    // A mode this input does not offer (a sibling model's snapshot) leaves
    // the input at the mode it holds, which the clients are told, and the
    // snapshot's gain, which belongs to that mode, out.
    const tinyxml2::XMLAttribute* mode = HasModes() ? firstSnapshotAttribute(element, cXmlName_Mode) : nullptr;
    // Decided before the attributes are walked, so the gain is treated the same whether it stands
    // before or after the mode. A snapshot without a mode counts as offered, and its gain goes to
    // the mode held.
    const bool modeOffered =
        mode == nullptr || m_modeEnum.Offers(mode->Value() != nullptr ? mode->Value() : "", ModeWhat());
    forEachSnapshotAttribute(element, [&](const tinyxml2::XMLAttribute* attribute) {
        const std::string_view name = attribute->Name();
        if (name == cXmlName_Mode)
        {
            if (!HasModes())
                return;
            if (modeOffered)
                m_mode.SetAndMark(attribute->Value() != nullptr ? attribute->Value() : "");
            else
                m_mode.SetDirty();
            return;
        }
        if (name == cXmlName_Gain)
        {
            if (HasGain() && modeOffered)
            {
                // A gain that cannot be read counts as 0. The flag covers equal values: going from
                // Mic at 10 to Line at 10 leaves the item unmarked, and only the flag makes Update
                // write 10 into the line field.
                m_gain.SetAndMark(snapshotUint(attribute).value_or(0));
                m_gainFromSnapshot = true;
            }
            return;
        }
        for (auto& state : m_switches)
            if (state.field && name == state.item.XmlName())
                state.item.SetAndMark(snapshotBool(attribute).value_or(false));
    });
    // Marked even when nothing changed, so that the next write pass clears
    // the snapshot's gain flag before a later mode change needs the device's
    // gain again.
    MarkInputDirty();
}

// Selects the first mode of the description, turns the described switches off and sets the gain to
// 0. SetAndMark again stands left of "changed", so no item is skipped once one has changed.
void AnalogueInput::ApplyPreset(const std::string& className, const std::string& modelName,
                                const std::string& presetName)
{
    Input::ApplyPreset(className, modelName, presetName);
    bool changed = false;
    if (HasModes())
        changed = m_mode.SetAndMark(m_modeEnum.Entries().front().Value()) || changed;
    for (auto& state : m_switches)
        if (state.field)
            changed = state.item.SetAndMark(false) || changed;
    if (HasGain())
    {
        changed = m_gain.SetAndMark(0) || changed;
        // A gain of 0 already held for the old mode goes into the new one's
        // field, instead of the device's gain for it.
        if (m_mode.IsDirty())
            m_gain.SetDirty();
    }
    if (changed)
        MarkInputDirty();
}

std::string AnalogueInput::ModeWhat() const
{
    return "Mode of " + Name();
}

void AnalogueInput::ItemChanged(ModeControlItem&)
{
    // A mode the input does not offer is never written: the client is
    // answered with the mode the device holds.
    if (!m_modeEnum.TakeOffered(m_mode, ModeWhat()))
        return;
    MarkInputDirty();
}
void AnalogueInput::ItemChanged(GainControlItem&)
{
    // Remembered until the end of the next Update, so that a mode set in the same batch keeps this
    // gain rather than loading the device's.
    m_gainFromClient = true;
    MarkInputDirty();
}
void AnalogueInput::ItemChanged(InputSwitchControlItem&)
{
    MarkInputDirty();
}

// ---- Inputs ----

Inputs::Inputs(XmlElement* parent, PalAppSpace& appSpace) : XmlElement(parent), m_appSpace(appSpace) {}

Inputs::~Inputs() = default;

// Makes the input for an element name, or null for a name it does not know. The index is the
// current length of the list, so the caller must append the result before creating the next;
// skipped elements use up no index.
std::unique_ptr<Input> Inputs::CreateInput(const std::string& elementName)
{
    const auto index = static_cast<int32_t>(m_inputs.size());
    if (elementName == "analogue")
        return std::make_unique<AnalogueInput>(this, index, m_appSpace);
    if (elementName == "spdif-rca")
        return std::make_unique<SpdifInputRca>(this, index, m_appSpace);
    if (elementName == "spdif-opt")
        return std::make_unique<SpdifInputOptical>(this, index, m_appSpace);
    if (elementName == "adat")
    {
        auto input = std::make_unique<AdatInput>(this, index, m_appSpace);
        // ADAT channels come in groups of eight, counted apart from the other inputs. The ninth
        // one has count 8, which gives interface 1, channel 0 and a last argument of 2.
        const uint32_t interfaceNumber = m_adatCount / 8;
        input->SetPosition(interfaceNumber, m_adatCount % 8, interfaceNumber + 1);
        ++m_adatCount;
        return input;
    }
    if (elementName == "playback")
        return std::make_unique<PlaybackInput>(this, index, m_appSpace);
    if (elementName == "dante")
        return std::make_unique<DanteInput>(this, index, m_appSpace);
    return nullptr;
}

void Inputs::ReadDeviceXml(XmlNode* node)
{
    forEachChild(node, [this](XmlNode* child) {
        if (child->type() != rapidxml::node_element)
            return;
        std::unique_ptr<Input> input = CreateInput(nodeName(child));
        if (!input)
            return;
        input->ReadDeviceXml(child);
        // A plain pointer beside the owning list; moving the unique_ptr below does not move the
        // input, so it stays valid as long as m_inputs holds it.
        if (auto* playback = dynamic_cast<PlaybackInput*>(input.get()))
            m_playbackInputs.push_back(playback);
        m_inputs.push_back(std::move(input));
    });
    if (m_inputs.size() % 2 != 0)
        LogAndThrow(BeginError() << "The number of inputs must be even");
    // Neighbours form pairs: 0 with 1, 2 with 3. The first of each pair is given the second, which
    // is why an odd count is refused above.
    for (size_t i = 0; i + 1 < m_inputs.size(); i += 2)
        m_inputs[i]->SetStereoPartner(m_inputs[i + 1].get());
    forEachAttribute(node, [this](XmlAttribute* attribute) { m_region.ReadAttribute(attribute); });
}

void Inputs::RegisterItems(ItemList& items)
{
    for (auto& input : m_inputs)
        input->RegisterItems(items);
}

bool Inputs::WriteChildren(std::ostream& stream) const
{
    for (const auto& input : m_inputs)
        input->Write(stream, true);
    return !m_inputs.empty();
}

void Inputs::WriteValues(std::ostream& stream)
{
    for (auto& input : m_inputs)
        input->WriteValues(stream);
}

void Inputs::WriteToHardware(HardwareDevice& device)
{
    for (auto& input : m_inputs)
        input->WriteToHardware(device);
    ClearDirty();
}

void Inputs::RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t flags)
{
    // One read covers the region of all inputs; each input then decodes its fields from the image
    // without asking the device again.
    m_appSpace.RefreshRegion(device, m_region.offset, m_region.length);
    RefreshFromImage(stream, device, flags);
}

void Inputs::RefreshFromImage(std::ostream& stream, HardwareDevice& device, uint32_t flags)
{
    for (auto& input : m_inputs)
        input->RefreshFromHardware(stream, device, flags);
}

void Inputs::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device)
{
    for (auto& input : m_inputs)
        input->ReadFromAppSpace(appSpace, device);
}

void Inputs::StoreDefaults(PalAppSpace& appSpace)
{
    for (auto& input : m_inputs)
        input->StoreDefaults(appSpace);
}

void Inputs::Update(std::ostream& stream, HardwareDevice& device)
{
    // The mark is cleared before the input updates, so a mark set during the update stays for the
    // next pass.
    for (auto& input : m_inputs)
        if (input->TestAndClearDirty())
            input->Update(stream, device);
}

// Only a sample-rate change matters here, since availability depends on whether the input has a
// pin in the new band.
void Inputs::Notify(uint32_t eventCode, Clocking* clocking)
{
    if (eventCode != ClockingChangeSampleRate || clocking == nullptr)
        return;
    for (auto& input : m_inputs)
        input->UpdateAvailability(clocking->SampleRateBand());
}

void Inputs::ApplyPreset(const std::string& className, const std::string& modelName, const std::string& presetName)
{
    for (auto& input : m_inputs)
        input->ApplyPreset(className, modelName, presetName);
}

void Inputs::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* element = document.NewElement(ElementName());
    parent->InsertEndChild(element);
    for (auto& input : m_inputs)
        input->SaveSnapshot(element, document);
}

void Inputs::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    // Children are matched to inputs by position, not by name. Inputs beyond the last child keep
    // their values, and surplus children are ignored.
    const tinyxml2::XMLElement* child = element->FirstChildElement();
    for (size_t i = 0; i < m_inputs.size() && child != nullptr; ++i, child = child->NextSiblingElement())
        m_inputs[i]->LoadSnapshot(child);
}

Input* Inputs::FindInputByName(const std::string& name) const
{
    // Inputs without a name hold an empty one, so an empty search would otherwise find the first
    // of them. Among equal names the first input wins.
    if (name.empty())
        return nullptr;
    for (const auto& input : m_inputs)
        if (input->Name() == name)
            return input.get();
    return nullptr;
}
