#include "server/model/features/AnalogueOutput.h"

#include <cmath>
#include <utility>

#include <tinyxml2.h>

#include "common/Logging.h"
#include "server/model/AppSpace.h"
#include "server/model/AppStorageBlock.h"
#include "server/model/features/HardwareControls.h"

namespace {

// Levels outside the range, and a text that is not a number, end at the
// nearest limit (NaN at the lowest); the result is never -0.
float clampLevel(float level)
{
    if (std::isnan(level) || level < AnalogueOutput::kMinimumGain)
        return AnalogueOutput::kMinimumGain;
    if (level > AnalogueOutput::kMaximumGain)
        return AnalogueOutput::kMaximumGain;
    return level + 0.0f;
}

uint32_t gainWordOffset(int32_t index)
{
    return AppStorageLayout::kOutputGainWords + 4 * static_cast<uint32_t>(index);
}

bool hasGainWord(int32_t index)
{
    return static_cast<uint32_t>(index) < AppStorageLayout::kOutputs;
}
bool hasHardwareControlBit(int32_t index)
{
    return static_cast<uint32_t>(index) < 32;
}

} // namespace

AnalogueOutput::AnalogueOutput(Outputs& owner, int32_t index, bool velkFamily)
    : Output(owner, index, velkFamily)
    , m_hardwareControl(this)
    , m_gain(this, kInitialGain)
    , m_dim(this)
    , m_lineOutputRef(this)
{
}

AnalogueOutput* AnalogueOutput::RightAnalogue() const
{
    return dynamic_cast<AnalogueOutput*>(RightPartner());
}

// ---- Device description file ----

void AnalogueOutput::ReadDeviceXml(XmlNode* node)
{
    Output::ReadDeviceXml(node);
    forEachAttribute(node, [this](XmlAttribute* attribute) {
        if (attributeNameIs(attribute, "headphone"))
            m_analogueHeadphone = attributeAsUint(attribute);
        else if (attributeNameIs(attribute, "monitor"))
            m_monitor = attributeAsBool(attribute);
        else if (attributeNameIs(attribute, "hardware-controls"))
            m_hardwareControls = attributeAsUint(attribute);
        else if (attributeNameIs(attribute, "independent"))
            m_independent = attributeAsBool(attribute);
    });
    forEachChild(node, [this](XmlNode* child) {
        if (nodeNameIs(child, "gain"))
        {
            m_gainField = readAppSpaceField(child);
            forEachAttribute(child, [this](XmlAttribute* attribute) {
                if (!attributeNameIs(attribute, "gain-mode"))
                    return;
                const std::string mode = attributeValue(attribute);
                if (mode == "gain")
                    m_gainMode = GainModeGain;
                else if (mode == "attenuation")
                    m_gainMode = GainModeAttenuation;
            });
        }
        else if (nodeNameIs(child, "dim"))
            m_dimField = readAppSpaceField(child);
        else if (nodeNameIs(child, cXmlName_LineOutputRef))
            m_lineOutputRefField = readAppSpaceField(child);
        else if (nodeNameIs(child, "enable-hardware-gain") || nodeNameIs(child, "enable-hardware-dim") ||
                 nodeNameIs(child, "enable-hardware-mute") || nodeNameIs(child, "enable-hardware-control"))
            m_hardwareEnableFields.push_back(std::make_shared<AppSpaceField>(readAppSpaceField(child)));
    });
}

void AnalogueOutput::RegisterItems(ItemList& items)
{
    Output::RegisterItems(items);
    m_hardwareControl.RegisterItem(items);
    m_gain.RegisterItem(items);
    if (m_dimField)
        m_dim.RegisterItem(items);
    if (m_lineOutputRefField)
        m_lineOutputRef.RegisterItem(items);
}

void AnalogueOutput::WriteAttributes(std::ostream& stream) const
{
    Output::WriteAttributes(stream);
    writeXmlAttribute(stream, "headphone", m_analogueHeadphone);
    writeXmlAttribute(stream, "independent", m_independent ? "true" : "false");
    writeXmlAttribute(stream, "monitor", m_monitor ? "true" : "false");
    writeXmlAttribute(stream, "hardware-controls", m_hardwareControls);
}

bool AnalogueOutput::WriteChildren(std::ostream& stream) const
{
    Output::WriteChildren(stream);
    m_hardwareControl.WriteDescription(stream);
    m_gain.WriteDescription(stream);
    if (m_dimField)
        m_dim.WriteDescription(stream);
    if (m_lineOutputRefField)
        m_lineOutputRef.WriteDescription(stream);
    return true;
}

void AnalogueOutput::WriteValues(std::ostream& stream)
{
    Output::WriteValues(stream);
    if (m_hardwareControl.Value())
        m_hardwareControl.WriteValue(stream);
    if (m_gain.Value() != kInitialGain)
        m_gain.WriteValue(stream);
    if (m_dimField && m_dim.Value())
        m_dim.WriteValue(stream);
    if (m_lineOutputRefField && m_lineOutputRef.Value())
        m_lineOutputRef.WriteValue(stream);
}

// ---- Level ----

uint32_t AnalogueOutput::GainWord(float level) const
{
    // Truncated toward zero: -20.5 dB is 20 dB of attenuation, or -20.
    const float clamped = clampLevel(level);
    if (m_gainMode == GainModeGain)
        return static_cast<uint16_t>(static_cast<int16_t>(clamped));
    return static_cast<uint32_t>(-clamped);
}

float AnalogueOutput::LevelOfWord(uint32_t word) const
{
    if (m_gainMode == GainModeGain)
        return clampLevel(static_cast<float>(static_cast<int16_t>(word & 0xFFFFu)));
    return clampLevel(static_cast<float>(-static_cast<double>(word)));
}

float AnalogueOutput::ReadBackLevel(uint32_t word) const
{
    // Under hardware control the level of the output's hardware-control
    // group replaces the word's, kept to the output's range.
    if (m_hardwareControl.Value())
    {
        if (const HardwareControlGroup* group = Owner().HardwareControlGroupOf(*this))
            return clampLevel(group->Gain().Value());
    }
    return LevelOfWord(word);
}

const HardwareControlGroup* AnalogueOutput::FollowedKnob() const
{
    if (!m_hardwareControl.Value())
        return nullptr;
    const HardwareControlGroup* group = Owner().HardwareControlGroupOf(*this);
    if (group == nullptr || !group->HasReadLevel())
        return nullptr;
    return group;
}

float AnalogueOutput::KnobLevel(const HardwareControlGroup& knob) const
{
    return HeldLevel(knob.Gain().Value());
}

void AnalogueOutput::SetGain(float level)
{
    if (m_gain.SetAndMark(HeldLevel(level)))
        MarkChanged();
}

void AnalogueOutput::WriteGain()
{
    const uint32_t word = GainWord(m_gain.Value());
    Outputs& owner = Owner();
    const auto write = [&owner, word](AnalogueOutput& output) {
        owner.AppSpaceImage().WriteUint32ToField(word, output.m_gainField);
        if (hasGainWord(output.Index()))
            owner.Storage().WriteU32(gainWordOffset(output.Index()), word);
    };
    write(*this);
    if (Stereo().Value())
    {
        if (AnalogueOutput* right = RightAnalogue())
            write(*right);
    }
}

void AnalogueOutput::SetHardwareControl(bool on, bool applyMute, bool mute)
{
    m_suppressHardwareControlRouting = false;
    m_hardwareControl.SetAndMark(on);
    if (m_hardwareControl.IsDirty() && hasHardwareControlBit(Index()))
        Owner().Storage().WriteBit(AppStorageLayout::kHardwareControlWord, static_cast<uint32_t>(Index()), on);
    if (!on && applyMute)
        Mute().SetAndMark(mute);
    MarkChanged();
}

void AnalogueOutput::WriteHardwareControlEnables()
{
    const uint32_t value = m_hardwareControl.Value() ? 1u : 0u;
    for (const auto& field : m_hardwareEnableFields)
        Owner().AppSpaceImage().WriteUint32ToField(value, *field);
}

// ---- Stereo, routing, silence ----

void AnalogueOutput::SetStereo(bool value)
{
    // A pair starts at the lower of its two levels.
    AnalogueOutput* right = RightAnalogue();
    if (value && right != nullptr && right->m_gain.Value() < m_gain.Value())
        SetGain(right->m_gain.Value());
    Output::SetStereo(value);
}

void AnalogueOutput::SyncStereoPartner()
{
    Output::SyncStereoPartner();
    AnalogueOutput* right = RightAnalogue();
    if (right == nullptr)
        return;
    right->SetGain(m_gain.Value());
    right->SetHardwareControl(m_hardwareControl.Value(), false, false);
    if (m_dimField && right->m_dim.SetAndMark(m_dim.Value()))
        right->MarkChanged();
}

bool AnalogueOutput::HasPendingRoutingChange() const
{
    return Output::HasPendingRoutingChange() || (m_hardwareControl.IsDirty() && !m_suppressHardwareControlRouting);
}

bool AnalogueOutput::IsSilent() const
{
    // Under hardware control muting is the front panel's: the route stays.
    if (m_hardwareControl.Value())
        return !HasRoutedSource();
    return Output::IsSilent();
}

// ---- Item agents ----

void AnalogueOutput::ItemChanged(HardwareControlItem&)
{
    // Where the monitor preset (or the monitor pairs) decides which outputs
    // a knob drives, that is what the unit holds and a restart reads back:
    // a client's other word is refused, on either channel of a pair.
    if (Owner().HardwareControlDecided())
    {
        LogError("Attempt to change the hardware control of an output that the monitor preset decides (", Name(), ")");
        m_hardwareControl.RefuseSet();
        return;
    }
    if (IsRightOfStereoPair())
    {
        LogError("Attempt to change the hardware control on the right stereo channel (", Name(), ")");
        m_hardwareControl.RefuseSet();
        return;
    }
    SetHardwareControl(m_hardwareControl.Value(), false, false);
}

void AnalogueOutput::ItemChanged(GainControlItem&)
{
    if (IsRightOfStereoPair())
    {
        LogError("Attempt to change gain on the Right stereo channel (", Name(), ")");
        m_gain.RefuseSet();
        return;
    }
    if (const HardwareControlGroup* knob = FollowedKnob())
    {
        HardwareControlGroup& group = *Owner().HardwareControlGroupOf(*this);
        if (knob->Knob() == HardwareControlGroup::KnobEncoder)
        {
            // An encoder has no position of its own: the level turns it, and
            // every output it drives takes the level it then holds.
            group.TurnTo(HeldLevel(m_gain.Value()));
            m_gain.Assign(KnobLevel(group));
            MarkChanged();
            return;
        }
        // A pot's position is the level the output plays.
        LogError("Attempt to change the gain of an output under a front-panel knob (", Name(), ")");
        m_gain.RefuseSet();
        if (m_gain.SetAndMark(KnobLevel(group)))
            MarkChanged();
        return;
    }
    // The level is the one the field holds (a fraction, or beyond -127..0
    // dB, is not what the device plays), and clients are told that. The pass
    // writes it to the right channel too: its item says so.
    m_gain.Assign(HeldLevel(m_gain.Value()));
    AnalogueOutput* right = RightAnalogue();
    if (Stereo().Value() && right != nullptr && right->m_gain.SetAndMark(m_gain.Value()))
        right->MarkChanged();
    MarkChanged();
}

void AnalogueOutput::ItemChanged(DimControlItem&)
{
    if (IsRightOfStereoPair())
    {
        LogError("Attempt to change the dim on the right stereo channel (", Name(), ")");
        m_dim.RefuseSet();
        return;
    }
    AnalogueOutput* right = RightAnalogue();
    if (Stereo().Value() && right != nullptr && right->m_dim.SetAndMark(m_dim.Value()))
        right->MarkChanged();
    MarkChanged();
}

void AnalogueOutput::ItemChanged(LineOutputRefControlItem&)
{
    MarkChanged();
}

// ---- Device ----

void AnalogueOutput::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device)
{
    Output::ReadFromAppSpace(appSpace, device);
    const AppStorage& storage = appSpace.Storage();
    SetHardwareControl(hasHardwareControlBit(Index()) &&
                           storage.ReadBit(AppStorageLayout::kHardwareControlWord, static_cast<uint32_t>(Index())),
                       false, false);
    if (hasGainWord(Index()))
        m_gain.Assign(ReadBackLevel(storage.ReadU32(gainWordOffset(Index()))));
    if (m_dimField)
        m_dim.Assign(appSpace.ReadFieldAsUint32(*m_dimField) != 0);
    if (m_lineOutputRefField)
        m_lineOutputRef.Assign(appSpace.ReadFieldAsUint32(*m_lineOutputRefField) != 0);
}

void AnalogueOutput::RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t flags)
{
    Output::RefreshFromHardware(stream, device, flags);
    PalAppSpace& appSpace = Owner().AppSpaceImage();
    if (m_gainField.bitCount != 0)
    {
        const float level = ReadBackLevel(appSpace.ReadFieldAsUint32(m_gainField));
        TRACE(TraceOutputs, Name() << ": gain read as " << level << " dB");
        if (m_gain.Assign(level))
            m_gain.WriteValue(stream);
    }
    if (m_dimField && m_dim.Assign(appSpace.ReadFieldAsUint32(*m_dimField) != 0))
        m_dim.WriteValue(stream);
    if (m_lineOutputRefField && m_lineOutputRef.Assign(appSpace.ReadFieldAsUint32(*m_lineOutputRefField) != 0))
        m_lineOutputRef.WriteValue(stream);
}

void AnalogueOutput::WriteToHardware(HardwareDevice& device)
{
    Output::WriteToHardware(device);
    PalAppSpace& appSpace = Owner().AppSpaceImage();
    WriteGain();
    WriteHardwareControlEnables();
    if (m_dimField)
        appSpace.WriteUint32ToField(m_dim.Value() ? 1u : 0u, *m_dimField);
    if (m_lineOutputRefField)
        appSpace.WriteUint32ToField(m_lineOutputRef.Value() ? 1u : 0u, *m_lineOutputRefField);
    m_gain.ClearDirty();
    m_hardwareControl.ClearDirty();
    m_dim.ClearDirty();
    m_lineOutputRef.ClearDirty();
}

void AnalogueOutput::Update(std::ostream& stream, HardwareDevice& device)
{
    const bool stereoWasDirty = Stereo().IsDirty();
    Output::Update(stream, device);
    PalAppSpace& appSpace = Owner().AppSpaceImage();
    // Under hardware control the item showed the knob's level; released, the
    // output plays at the level its own field holds, and clients learn that
    // with the release, not at the device's next notification. A level a
    // client or a snapshot gave in the same pass wins.
    if (m_hardwareControl.IsDirty() && !m_hardwareControl.Value() && !m_gain.IsDirty() && m_gainField.bitCount != 0 &&
        m_gain.Assign(LevelOfWord(appSpace.ReadFieldAsUint32(m_gainField))))
        m_gain.WriteValue(stream);
    // Under a knob (brought there by a monitor pair, a monitor preset, a
    // snapshot, the alternative speakers' main pair, or there already) the
    // output plays at the knob's level, on the device and for clients. The
    // knob wins over a level given in the same pass: it is what the ears
    // hear. A snapshot's level is judged here, once the snapshot's monitor
    // preset has decided which outputs a knob drives.
    const std::optional<float> snapshotLevel = std::exchange(m_snapshotLevel, std::nullopt);
    if (const HardwareControlGroup* knob = FollowedKnob())
    {
        if (snapshotLevel && HeldLevel(*snapshotLevel) != KnobLevel(*knob))
            LogError("A snapshot's gain for an output under a front-panel knob was left out (", Name(), ")");
        if (m_gain.Assign(KnobLevel(*knob)) || m_hardwareControl.IsDirty())
            m_gain.SetDirty();
    }
    else if (snapshotLevel && !IsRightOfStereoPair() && m_gain.SetAndMark(HeldLevel(*snapshotLevel)))
    {
        // Released by the snapshot's preset: the snapshot's level, which the
        // pass writes to the right channel too.
        AnalogueOutput* right = RightAnalogue();
        if (Stereo().Value() && right != nullptr && right->m_gain.SetAndMark(m_gain.Value()))
            right->MarkChanged();
    }
    if (m_gain.IsDirty() || stereoWasDirty)
        WriteGain();
    if (m_gain.TestAndClearDirty())
        m_gain.WriteValue(stream);
    if (m_hardwareControl.TestAndClearDirty())
    {
        WriteHardwareControlEnables();
        m_hardwareControl.WriteValue(stream);
    }
    if (m_dimField && m_dim.TestAndClearDirty())
    {
        appSpace.WriteUint32ToField(m_dim.Value() ? 1u : 0u, *m_dimField);
        m_dim.WriteValue(stream);
    }
    if (m_lineOutputRefField)
    {
        appSpace.WriteUint32ToField(m_lineOutputRef.Value() ? 1u : 0u, *m_lineOutputRefField);
        m_lineOutputRef.ClearDirty();
        m_lineOutputRef.WriteValue(stream);
    }
    Stereo().ClearDirty();
}

// ---- Snapshots ----

void AnalogueOutput::SaveSnapshotAttributes(tinyxml2::XMLElement* element) const
{
    element->SetAttribute("gain", m_gain.Value());
    element->SetAttribute("hardware-control", m_hardwareControl.Value());
    if (m_dimField)
        element->SetAttribute("dim", m_dim.Value());
    if (m_lineOutputRefField)
        element->SetAttribute("line-output-ref", m_lineOutputRef.Value());
}

void AnalogueOutput::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    Output::LoadSnapshot(element);
    // Where the monitor preset decides which outputs a knob drives, the
    // snapshot's own preset says so, not the word saved with the output.
    if (const auto control = snapshotBool(firstSnapshotAttribute(element, "hardware-control"));
        control && !Owner().HardwareControlDecided())
        SetHardwareControl(*control, false, false);
    // A snapshot holds no knob levels: an output under a knob keeps the
    // knob's level. Whether it is still under one once the snapshot's
    // monitor preset is in is judged in the pass.
    if (const auto gain = snapshotFloat(firstSnapshotAttribute(element, "gain")))
    {
        if (FollowedKnob() == nullptr)
            SetGain(*gain);
        m_snapshotLevel = *gain;
        MarkChanged();
    }
    if (const auto dim = snapshotBool(firstSnapshotAttribute(element, "dim"));
        m_dimField && dim && m_dim.SetAndMark(*dim))
        MarkChanged();
    if (const auto reference = snapshotBool(firstSnapshotAttribute(element, "line-output-ref"));
        m_lineOutputRefField && reference && m_lineOutputRef.SetAndMark(*reference))
        MarkChanged();
}
