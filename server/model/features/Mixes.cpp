/*
 * Keeps gain, pan, mute and solo for every crossing of mix and mixer input and turns them into
 * linear coefficients for the device. A client edit arrives in ItemChanged, goes up to the setters
 * of Mixes, which refuse it or copy it to linked inputs and mixes, and leaves marks behind. The
 * next Update pass stores marked values in App Storage, reports them to the clients and sends the
 * coefficients. A left mix computes the coefficients of its right mix too, so passes visit mixes
 * in index order. The mixer inputs must exist before the mixes are read.
 */
#include "server/model/features/Mixes.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <tinyxml2.h>

#include "common/Logging.h"
#include "server/model/AppSpace.h"
#include "server/model/AppStorageBlock.h"
#include "server/model/features/Mixer.h"
#include "server/model/features/Outputs.h"
#include "server/model/features/PanTables.h"

// ---- App Storage places ----

namespace MixStorage {
// Gains form a table of 4-byte floats with one row of kMixerInputs entries per mix. Mix 2, mixer
// input 3 lies at kMixGains + 4 * (2 * kMixerInputs + 3).
uint32_t GainOffset(uint32_t mix, uint32_t mixerInput)
{
    return AppStorageLayout::kMixGains + 4 * (AppStorageLayout::kMixerInputs * mix + mixerInput);
}
// The same row layout as the gains, but one signed byte per entry, hence no factor of 4.
uint32_t PanOffset(uint32_t mix, uint32_t mixerInput)
{
    return AppStorageLayout::kMixPans + AppStorageLayout::kMixerInputs * mix + mixerInput;
}
// One 32-bit mask per mix, with one bit per mixer input; mix 3 has its mask 12 bytes after the
// first.
uint32_t MuteMaskOffset(uint32_t mix)
{
    return AppStorageLayout::kMixMuteMasks + 4 * mix;
}
uint32_t SoloMaskOffset(uint32_t mix)
{
    return AppStorageLayout::kMixSoloMasks + 4 * mix;
}
// Both mixes of a pair give the same slot: mixes 4 and 5 both give slot 2. Only even mixes own a
// nickname item, so the two never compete for it.
uint32_t NameOffset(uint32_t mix)
{
    return AppStorageLayout::kMixPairNames + AppStorageLayout::kNicknameSlotSize * (mix / 2);
}
} // namespace MixStorage

namespace {

// Both pan and -pan are used as an index into the pan tables, so a value from a client, a snapshot
// or App Storage has to be brought into range before it is kept.
int32_t clampPan(int32_t pan)
{
    return std::clamp(pan, MixInput::kPanLeft, MixInput::kPanRight);
}

} // namespace

// ---- MixInput ----

MixInput::MixInput(Mix& mix, uint32_t mixerInputIndex)
    : XmlElement(&mix)
    , m_mix(mix)
    , m_mixerInputIndex(mixerInputIndex)
    , m_gain(this, kGainOff)
    , m_pan(this, 0)
    , m_mute(this, false)
    , m_solo(this, false)
{
}

bool MixInput::WriteChildren(std::ostream& stream) const
{
    m_gain.WriteDescription(stream);
    m_pan.WriteDescription(stream);
    m_mute.WriteDescription(stream);
    m_solo.WriteDescription(stream);
    return true;
}

void MixInput::RegisterItems(ItemList& items)
{
    m_gain.RegisterItem(items);
    m_pan.RegisterItem(items);
    m_mute.RegisterItem(items);
    m_solo.RegisterItem(items);
}

// Sends only what differs from the values the constructor sets: gain off, pan 0, not muted, not
// soloed. A change to those starting values has to be made in both places.
void MixInput::WriteValues(std::ostream& stream)
{
    if (m_gain.Value() != kGainOff)
        m_gain.WriteValue(stream);
    if (m_pan.Value() != 0)
        m_pan.WriteValue(stream);
    if (m_mute.Value())
        m_mute.WriteValue(stream);
    if (m_solo.Value())
        m_solo.WriteValue(stream);
}

// An input has no hardware write of its own, as its levels reach the device within the
// coefficients of the mix. Mix::WriteToHardware sends those first and then calls this to drop the
// marks.
void MixInput::WriteToHardware(HardwareDevice&)
{
    m_gain.ClearDirty();
    m_pan.ClearDirty();
    m_mute.ClearDirty();
    m_solo.ClearDirty();
    ClearDirty();
}

// Without an App Storage block the items keep their present values. Values that differ are marked,
// so the next pass recomputes the coefficients and reports them to the clients.
void MixInput::ReadFromAppSpace(PalAppSpace&, HardwareDevice&)
{
    const AppStorage* storage = m_mix.OwnerMixes().Storage();
    if (storage == nullptr)
        return;
    const uint32_t mix = m_mix.MixIndex();
    const uint32_t bit = m_mixerInputIndex % 32;
    bool marked = m_gain.SetAndMark(storage->ReadFloat(MixStorage::GainOffset(mix, m_mixerInputIndex)));
    // The non-short-circuit |= matters here and below: with || the later items would not be read
    // once one had changed.
    marked |= m_pan.SetAndMark(clampPan(storage->ReadI8(MixStorage::PanOffset(mix, m_mixerInputIndex))));
    marked |= m_mute.SetAndMark(storage->ReadBit(MixStorage::MuteMaskOffset(mix), bit));
    marked |= m_solo.SetAndMark(storage->ReadBit(MixStorage::SoloMaskOffset(mix), bit));
    if (marked)
        MarkInputChanged();
}

// Each item is handled by its own mark, so a change of pan neither rewrites nor reports the gain.
// Without App Storage the values are still reported. The coefficients are left to Mix::Update,
// which calls this for changed inputs and then computes them once for the whole mix.
void MixInput::Update(std::ostream& stream, HardwareDevice&)
{
    AppStorage* storage = m_mix.OwnerMixes().Storage();
    const uint32_t mix = m_mix.MixIndex();
    const uint32_t bit = m_mixerInputIndex % 32;
    if (m_gain.TestAndClearDirty())
    {
        if (storage != nullptr)
            storage->WriteFloat(MixStorage::GainOffset(mix, m_mixerInputIndex), m_gain.Value());
        m_gain.WriteValue(stream);
    }
    if (m_pan.TestAndClearDirty())
    {
        if (storage != nullptr)
            storage->WriteI8(MixStorage::PanOffset(mix, m_mixerInputIndex),
                             static_cast<int8_t>(clampPan(m_pan.Value())));
        m_pan.WriteValue(stream);
    }
    if (m_mute.TestAndClearDirty())
    {
        if (storage != nullptr)
            storage->WriteBit(MixStorage::MuteMaskOffset(mix), bit, m_mute.Value());
        m_mute.WriteValue(stream);
    }
    if (m_solo.TestAndClearDirty())
    {
        if (storage != nullptr)
            storage->WriteBit(MixStorage::SoloMaskOffset(mix), bit, m_solo.Value());
        m_solo.WriteValue(stream);
    }
}

// Writes the stored bytes only and leaves the items alone. The values must stay equal to those of
// ResetLevels, since Mixes::ApplyPreset uses both and would otherwise leave items and store apart.
void MixInput::StoreDefaults(PalAppSpace&)
{
    AppStorage* storage = m_mix.OwnerMixes().Storage();
    if (storage == nullptr)
        return;
    const uint32_t mix = m_mix.MixIndex();
    const uint32_t bit = m_mixerInputIndex % 32;
    storage->WriteFloat(MixStorage::GainOffset(mix, m_mixerInputIndex), 0.0f);
    storage->WriteI8(MixStorage::PanOffset(mix, m_mixerInputIndex), 0);
    storage->WriteBit(MixStorage::MuteMaskOffset(mix), bit, false);
    storage->WriteBit(MixStorage::SoloMaskOffset(mix), bit, false);
}

void MixInput::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* element = document.NewElement("input");
    const MixerInput* mixerInput = m_mix.OwnerMixes().MixerInputList().Find(m_mixerInputIndex);
    // The right half of a stereo mixer input follows its left half.
    if (mixerInput == nullptr || !mixerInput->IsRightHalf())
    {
        element->SetAttribute("gain", m_gain.Value());
        element->SetAttribute("pan", m_pan.Value());
        element->SetAttribute("mute", m_mute.Value());
        element->SetAttribute("solo", m_solo.Value());
    }
    // The element is added even when it has no attributes, because LoadSnapshot of the mix matches
    // elements to inputs by position. Leaving out a right half would shift every input after it by
    // one.
    parent->InsertEndChild(element);
}

// Values go through the setters of Mixes, so a snapshot is mirrored to linked inputs and refused
// on right halves just as a client edit is. An absent or unreadable attribute leaves its level
// unchanged.
void MixInput::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    Mixes& mixes = m_mix.OwnerMixes();
    const uint32_t mix = m_mix.MixIndex();
    if (const auto gain = snapshotFloat(firstSnapshotAttribute(element, "gain")))
        mixes.SetGain(mix, m_mixerInputIndex, *gain);
    if (const auto pan = snapshotInt(firstSnapshotAttribute(element, "pan")))
        mixes.SetPan(mix, m_mixerInputIndex, static_cast<int32_t>(std::clamp<int64_t>(*pan, kPanLeft, kPanRight)));
    if (const auto mute = snapshotBool(firstSnapshotAttribute(element, "mute")))
        mixes.SetMute(mix, m_mixerInputIndex, *mute);
    if (const auto solo = snapshotBool(firstSnapshotAttribute(element, "solo")))
        mixes.SetSolo(mix, m_mixerInputIndex, *solo);
}

// The reset gain is 0 dB, which is full level and not kGainOff. The input is marked even if no
// value changed, so its mix computes the coefficients again.
void MixInput::ResetLevels()
{
    m_gain.SetAndMark(0.0f);
    m_pan.SetAndMark(0);
    m_mute.SetAndMark(false);
    m_solo.SetAndMark(false);
    MarkInputChanged();
}

void MixInput::StoreGain(float gain)
{
    // When the edit came from a client, the item already holds the new value and SetAndMark may
    // see no change. The pending mark is therefore tested too, or the input would be missed by the
    // next pass. The three methods below do the same.
    if (m_gain.SetAndMark(gain) || m_gain.IsDirty())
        MarkInputChanged();
}

void MixInput::StorePan(int32_t pan)
{
    if (m_pan.SetAndMark(pan) || m_pan.IsDirty())
        MarkInputChanged();
}

void MixInput::StoreMute(bool mute)
{
    if (m_mute.SetAndMark(mute) || m_mute.IsDirty())
        MarkInputChanged();
}

void MixInput::StoreSolo(bool solo)
{
    if (m_solo.SetAndMark(solo) || m_solo.IsDirty())
        MarkInputChanged();
}

// Converts decibels to a linear factor: 0 dB gives 1.0, -20 dB gives 0.1 and 20 dB gives 10. Mute
// wins over solo, so an input that is both muted and soloed stays silent. Pan is applied later, by
// the mix.
float MixInput::Coefficient(bool anySolo) const
{
    const float gain = m_gain.Value();
    // A gain that is not a number would reach the device as garbage: off.
    if (gain == kGainOff || std::isnan(gain))
        return 0.0f;
    if (m_mute.Value() || (anySolo && !m_solo.Value()))
        return 0.0f;
    return static_cast<float>(std::pow(10.0, static_cast<double>(gain) / 20.0));
}

void MixInput::MarkInputChanged()
{
    MarkChanged();
}

// Finds the input whose values this one has to show, or none if it stands for itself. The link
// between mixer inputs is tried before the one between mixes. With mixer inputs 4 and 5 linked and
// mixes 2 and 3 in stereo, input 5 of mix 3 gives input 4 of mix 3, and that one gives input 4 of
// mix 2.
const MixInput* MixInput::MirrorSource() const
{
    const Mixes& mixes = m_mix.OwnerMixes();
    // The right half of a stereo mixer input follows its left half.
    for (const auto& mixerInput : mixes.MixerInputList().List())
    {
        if (mixerInput->RightPartner() != nullptr && mixerInput->RightPartner()->MixerIndex() == m_mixerInputIndex)
        {
            // The partner may lie outside this mix's inputs; the search then goes on to the stereo
            // mix rule.
            if (mixerInput->MixerIndex() < m_mix.InputCount())
                return &m_mix.Input(mixerInput->MixerIndex());
        }
    }
    // The right mix of a stereo pair follows its left mix.
    if (m_mix.IsRightMix())
    {
        if (const Mix* left = mixes.Find(m_mix.MixIndex() - 1);
            left != nullptr && m_mixerInputIndex < left->InputCount())
            return &left->Input(m_mixerInputIndex);
    }
    return nullptr;
}

// A refused client value: the item takes back the value it mirrors, else
// the stored one, and keeps a mark only while that differs from the store;
// the client is answered with it.
void MixInput::RevertGain()
{
    const AppStorage* storage = m_mix.OwnerMixes().Storage();
    const float stored = storage != nullptr
                             ? storage->ReadFloat(MixStorage::GainOffset(m_mix.MixIndex(), m_mixerInputIndex))
                             : m_gain.Value();
    const MixInput* source = MirrorSource();
    m_gain.Assign(source != nullptr ? source->Gain().Value() : stored);
    // If the mirrored value itself is not stored yet, for example -6 dB against a stored -10 dB,
    // the mark stays and a later pass writes -6 dB.
    if (m_gain.Value() == stored)
        m_gain.ClearDirty();
    m_gain.MarkRefused();
}

void MixInput::RevertPan()
{
    const AppStorage* storage = m_mix.OwnerMixes().Storage();
    // The stored byte is clamped as in ReadFromAppSpace. Compared raw, an out-of-range byte would
    // never equal the item.
    const int32_t stored = storage != nullptr
                               ? clampPan(storage->ReadI8(MixStorage::PanOffset(m_mix.MixIndex(), m_mixerInputIndex)))
                               : m_pan.Value();
    const MixInput* source = MirrorSource();
    m_pan.Assign(source != nullptr ? source->Pan().Value() : stored);
    if (m_pan.Value() == stored)
        m_pan.ClearDirty();
    m_pan.MarkRefused();
}

void MixInput::RevertMute()
{
    const AppStorage* storage = m_mix.OwnerMixes().Storage();
    const bool stored = storage != nullptr
                            ? storage->ReadBit(MixStorage::MuteMaskOffset(m_mix.MixIndex()), m_mixerInputIndex % 32)
                            : m_mute.Value();
    const MixInput* source = MirrorSource();
    m_mute.Assign(source != nullptr ? source->Mute().Value() : stored);
    if (m_mute.Value() == stored)
        m_mute.ClearDirty();
    m_mute.MarkRefused();
}

void MixInput::RevertSolo()
{
    const AppStorage* storage = m_mix.OwnerMixes().Storage();
    const bool stored = storage != nullptr
                            ? storage->ReadBit(MixStorage::SoloMaskOffset(m_mix.MixIndex()), m_mixerInputIndex % 32)
                            : m_solo.Value();
    const MixInput* source = MirrorSource();
    m_solo.Assign(source != nullptr ? source->Solo().Value() : stored);
    if (m_solo.Value() == stored)
        m_solo.ClearDirty();
    m_solo.MarkRefused();
}

// The item already holds the client's value here. SetGain copies it to the linked inputs, or
// refuses it because this is a right half or belongs to the right mix of a stereo pair; then the
// item has to be put back. Mute and solo work the same way.
void MixInput::ItemChanged(GainControlItem&)
{
    if (m_mix.OwnerMixes().SetGain(m_mix.MixIndex(), m_mixerInputIndex, m_gain.Value()))
        MarkInputChanged();
    else
        RevertGain();
}

void MixInput::ItemChanged(PanControlItem&)
{
    // The setter marks every input it changed; a refusal answers false too.
    const MixerInput* mixerInput = m_mix.OwnerMixes().MixerInputList().Find(m_mixerInputIndex);
    if (mixerInput != nullptr && mixerInput->IsRightHalf())
    {
        // On a right half this call changes nothing and only logs the refusal. The test is made
        // here because the result of SetPan does not tell a refusal from a success.
        m_mix.OwnerMixes().SetPan(m_mix.MixIndex(), m_mixerInputIndex, m_pan.Value());
        RevertPan();
        return;
    }
    m_mix.OwnerMixes().SetPan(m_mix.MixIndex(), m_mixerInputIndex, m_pan.Value());
}

void MixInput::ItemChanged(MuteControlItem&)
{
    if (m_mix.OwnerMixes().SetMute(m_mix.MixIndex(), m_mixerInputIndex, m_mute.Value()))
        MarkInputChanged();
    else
        RevertMute();
}

void MixInput::ItemChanged(SoloControlItem&)
{
    if (m_mix.OwnerMixes().SetSolo(m_mix.MixIndex(), m_mixerInputIndex, m_solo.Value()))
        MarkInputChanged();
    else
        RevertSolo();
}

// ---- Mix ----

Mix::Mix(Mixes& mixes, uint32_t index, uint32_t pin, uint32_t mixerInputs, bool velkFamily,
         std::optional<AppSpaceField> talkbackField)
    : RoutingPin(&mixes, static_cast<int32_t>(index))
    , m_mixes(mixes)
    , m_coefficients(mixerInputs, 0.0f)
    , m_velkFamily(velkFamily)
    , m_talkbackField(std::move(talkbackField))
{
    for (uint32_t band = 0; band < 3; ++band)
        SetPin(band, pin);
    // "Mix A" for mixes 0 and 1, "Mix B" for 2 and 3 ...
    m_name = std::string("Mix ") + static_cast<char>('A' + index / 2);
    if (index % 2 == 0)
        m_stereoName = m_name;
    // The inputs and the coefficients have the same length, so an index checked against one is
    // valid for the other.
    for (uint32_t i = 0; i < mixerInputs; ++i)
        m_inputs.push_back(std::make_shared<MixInput>(*this, i));
    if (m_velkFamily && index % 2 == 0)
        m_nickname = std::make_unique<NicknameItem>(this);
    if (m_talkbackField)
        m_talkback = std::make_unique<TalkbackItem>(this, false);
}

void Mix::WriteAttributes(std::ostream& stream) const
{
    writeXmlAttribute(stream, "id", m_id);
    writeXmlAttribute(stream, "name", m_name);
    writeXmlAttribute(stream, "stereo-name", m_stereoName);
}

bool Mix::WriteChildren(std::ostream& stream) const
{
    Meter().WriteDescription(stream);
    if (m_nickname)
        m_nickname->WriteDescription(stream);
    if (m_talkback)
        m_talkback->WriteDescription(stream);
    for (const auto& input : m_inputs)
        input->Write(stream, true);
    return true;
}

// The id is reserved here, so the "id" attribute of the description is only right once the items
// have been registered.
void Mix::RegisterItems(ItemList& items)
{
    m_id = reserveItemId(items);
    if (m_nickname)
        m_nickname->RegisterItem(items);
    if (m_talkback)
        m_talkback->RegisterItem(items);
    for (const auto& input : m_inputs)
        input->RegisterItems(items);
    Meter().RegisterItem(items);
}

void Mix::WriteValues(std::ostream& stream)
{
    if (m_nickname)
        m_nickname->WriteValue(stream);
    if (m_talkback)
        m_talkback->WriteValue(stream);
    Meter().WriteValue(stream);
    for (const auto& input : m_inputs)
        input->WriteValues(stream);
}

// Sends everything whatever is marked, then clears the marks. The coefficients have to be computed
// while the input values are current, and a right mix relies on its left mix having been written
// just before it.
void Mix::WriteToHardware(HardwareDevice& device)
{
    UpdateCoefficients(device);
    if (m_talkback && m_talkbackField)
        m_mixes.AppSpaceImage().WriteUint32ToField(m_talkback->Value() ? 1 : 0, *m_talkbackField);
    for (const auto& input : m_inputs)
        input->WriteToHardware(device);
    if (m_talkback)
        m_talkback->ClearDirty();
    m_coefficientsFromLeft = false;
    ClearDirty();
}

void Mix::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device)
{
    const AppStorage* storage = m_mixes.Storage();
    if (m_nickname && storage != nullptr)
        m_nickname->Assign(storage->ReadString(NicknameSlot(), AppStorageLayout::kNicknameSlotSize));
    if (m_talkback && m_talkbackField)
    {
        // The talkback flag is a field of the device's application space and not part of the App
        // Storage block, so its bytes are fetched from the device before they are decoded.
        appSpace.RefreshRegion(device, m_talkbackField->offset, m_talkbackField->ByteCount());
        m_talkback->Assign(appSpace.ReadFieldAsUint32(*m_talkbackField) != 0);
    }
    for (const auto& input : m_inputs)
        input->ReadFromAppSpace(appSpace, device);
}

// Input changes are collected first, so ten moved faders cost one transfer of coefficients and not
// ten. A mix also sends when its stereo state changed or when its left mix has filled in new
// coefficients, even though none of its own inputs changed.
void Mix::Update(std::ostream& stream, HardwareDevice& device)
{
    bool inputsChanged = false;
    for (const auto& input : m_inputs)
    {
        if (input->TestAndClearDirty())
        {
            input->Update(stream, device);
            inputsChanged = true;
        }
    }
    if (inputsChanged || m_stereoChanged.IsDirty() || m_coefficientsFromLeft)
        UpdateCoefficients(device);
    if (m_talkback && m_talkbackField && m_talkback->TestAndClearDirty())
    {
        m_mixes.AppSpaceImage().WriteUint32ToField(m_talkback->Value() ? 1 : 0, *m_talkbackField);
        m_talkback->WriteValue(stream);
    }
    if (Meter().TestAndClearDirty())
        Meter().WriteValue(stream);
    if (m_nickname && m_nickname->TestAndClearDirty())
        WriteNickname(stream);
}

// Reports the name only if the stored one differs from the item, so calling this repeatedly sends
// nothing new.
void Mix::ReloadStoredNickname(std::ostream& stream)
{
    const AppStorage* storage = m_mixes.Storage();
    if (m_nickname && storage != nullptr &&
        m_nickname->Assign(storage->ReadString(NicknameSlot(), AppStorageLayout::kNicknameSlotSize)))
        m_nickname->WriteValue(stream);
}

// The length limit is checked here and not when the name arrives, so names from clients and from
// snapshots meet the same test. size() counts bytes, not characters. A name equal to the stored
// one is reported without being written again.
void Mix::WriteNickname(std::ostream& stream)
{
    AppStorage* storage = m_mixes.Storage();
    if (storage != nullptr)
    {
        const std::string stored = storage->ReadString(NicknameSlot(), AppStorageLayout::kNicknameSlotSize);
        if (m_nickname->Value().size() > kMaxNicknameLength)
        {
            // Refused: the stored name goes back to the clients.
            m_nickname->Assign(stored);
            m_nickname->SetDirty();
        }
        else if (m_nickname->Value() != stored)
            storage->WriteString(NicknameSlot(), m_nickname->Value(), AppStorageLayout::kNicknameSlotSize);
    }
    m_nickname->WriteValue(stream);
}

uint32_t Mix::NicknameSlot() const
{
    return MixStorage::NameOffset(MixIndex());
}

// Covers the input levels only; the stored nickname and the talkback flag are left as they are.
void Mix::StoreDefaults(PalAppSpace& appSpace)
{
    for (const auto& input : m_inputs)
        input->StoreDefaults(appSpace);
}

// An odd mix still adds its element, without input children, because Mixes::LoadSnapshot matches
// elements to mixes by position.
void Mix::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* element = document.NewElement("mix");
    if (m_nickname)
        element->SetAttribute("nickname", m_nickname->Value().c_str());
    if (m_talkback)
        element->SetAttribute("talkback", m_talkback->Value());
    // Odd mixes follow their left mix.
    if (MixIndex() % 2 == 0)
    {
        for (const auto& input : m_inputs)
            input->SaveSnapshot(element, document);
    }
    parent->InsertEndChild(element);
}

void Mix::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    if (m_nickname)
    {
        if (const tinyxml2::XMLAttribute* nickname = firstSnapshotAttribute(element, "nickname"))
        {
            if (m_nickname->SetAndMark(nickname->Value()))
                MarkChanged();
        }
    }
    if (const auto talkback = snapshotBool(firstSnapshotAttribute(element, "talkback")); m_talkback && talkback)
        SetTalkback(*talkback);
    // Elements and inputs are paired in order until either runs out. Surplus elements are ignored,
    // and inputs without an element keep their levels.
    size_t n = 0;
    for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child != nullptr && n < m_inputs.size();
         child = child->NextSiblingElement(), ++n)
        m_inputs[n]->LoadSnapshot(child);
}

// The names are ignored: every preset sets the inputs to the same default levels.
void Mix::ApplyPreset(const std::string&, const std::string&, const std::string&)
{
    ResetInputs();
    MarkChanged();
}

void Mix::ResetInputs()
{
    for (const auto& input : m_inputs)
        input->ResetLevels();
}

// Called by the left mix on its partner. The flag makes the right mix send although its own inputs
// have not changed, and the mark gets it visited by the pass.
void Mix::SetCoefficientFromLeft(uint32_t mixerInput, float value)
{
    if (mixerInput >= m_coefficients.size())
        return;
    m_coefficients[mixerInput] = value;
    m_coefficientsFromLeft = true;
    MarkChanged();
}

// Computes the coefficients of this mix and, in stereo, those of its right partner, then sends
// only its own. A right mix skips the computation and sends what the left one put there. Only
// assigned mixer inputs are recalculated; the other entries keep their last value.
void Mix::UpdateCoefficients(HardwareDevice& device)
{
    if (!IsRightMix())
    {
        const MixerInputs& mixerInputs = m_mixes.MixerInputList();
        const size_t count = m_inputs.size();
        // Solo has to be known for the whole mix before the first coefficient, as one soloed input
        // silences all that are not soloed. Mixer inputs without a source do not count, so a solo
        // left on one silences nothing.
        bool anySolo = false;
        for (const MixerInput* assigned : mixerInputs.Assigned())
        {
            if (assigned->MixerIndex() < count && m_inputs[assigned->MixerIndex()]->Solo().Value())
                anySolo = true;
        }
        Mix* right = m_stereo ? m_rightPartner : nullptr;
        for (const MixerInput* assigned : mixerInputs.Assigned())
        {
            const uint32_t a = assigned->MixerIndex();
            if (a >= count || assigned->IsRightHalf())
                continue;
            const MixInput& input = *m_inputs[a];
            const float c = input.Coefficient(anySolo);
            const MixerInput* partner = assigned->RightPartner();
            // A partner beyond the range of this mix is ignored, and the left half is then treated
            // as a mono input.
            const bool pairInRange = partner != nullptr && partner->MixerIndex() < count;
            const uint32_t b = pairInRange ? partner->MixerIndex() : 0;
            if (right == nullptr)
            {
                // A mono mix has no left and right to pan between, so both halves of a stereo
                // mixer input enter at the same level and the pan is not used.
                m_coefficients[a] = c;
                if (pairInRange)
                    m_coefficients[b] = c;
                continue;
            }
            const int32_t pan = input.Pan().Value();
            if (pairInRange)
            {
                // A stereo source keeps its channels apart and pan acts as balance. For the pair 4
                // and 5, the left mix gets input 4 at c * StereoPanTable[pan] and input 5 at 0,
                // and the right mix gets input 4 at 0 and input 5 at c * StereoPanTable[-pan].
                m_coefficients[a] = c * StereoPanTable[pan];
                m_coefficients[b] = 0.0f;
                right->SetCoefficientFromLeft(a, 0.0f);
                right->SetCoefficientFromLeft(b, c * StereoPanTable[-pan]);
            }
            else
            {
                // A mono source goes to both mixes, and the right one reads the table at the
                // mirrored position. At pan 0 both read the same entry and get equal levels.
                m_coefficients[a] = c * PanTable[pan];
                right->SetCoefficientFromLeft(a, c * PanTable[-pan]);
            }
        }
    }
    SendCoefficients(device);
    m_stereoChanged.ClearDirty();
}

// Transfers all coefficients of the mix, starting at mixer input 0. An exception from the device
// is logged and goes no further, so the pass continues with the next mix.
void Mix::SendCoefficients(HardwareDevice& device)
{
    m_coefficientsFromLeft = false;
    try
    {
        device.SetMixerCoefficients(static_cast<uint8_t>(MixIndex()), 0, m_coefficients.data(),
                                    static_cast<uint32_t>(m_coefficients.size()));
    }
    catch (const std::exception&)
    {
        LogError("Error setting hardware gain co-efficients.");
    }
}

// Follows the right partner links, so a call on the even mix switches both mixes of the pair. Each
// keeps its own change flag, which holds until its coefficients have been sent.
void Mix::SetStereo(bool stereo)
{
    for (Mix* mix = this; mix != nullptr; mix = mix->m_rightPartner)
    {
        if (mix->m_stereo != stereo)
        {
            mix->m_stereo = stereo;
            mix->m_stereoChanged.SetDirty();
        }
        if (mix->m_stereoChanged.IsDirty() && !mix->IsDirty())
            mix->MarkChanged();
    }
}

void Mix::SetTalkback(bool talkback)
{
    if (!m_talkback)
        return;
    m_talkback->SetAndMark(talkback);
    if (m_talkback->IsDirty())
        MarkChanged();
}

// Nothing is checked or stored yet; WriteNickname does both at the next pass.
void Mix::ItemChanged(NameControlItem&)
{
    MarkChanged();
}

void Mix::ItemChanged(TalkbackControlItem&)
{
    // A client's choice that differs from the device's flag is written at
    // the next pass, as one from the outputs is.
    if (m_talkback && m_talkbackField &&
        (m_mixes.AppSpaceImage().ReadFieldAsUint32(*m_talkbackField) != 0) != m_talkback->Value())
        m_talkback->SetDirty();
    MarkChanged();
}

// ---- Mixes ----

Mixes::Mixes(XmlElement* parent, MixerInputs& mixerInputs, PalAppSpace& appSpace)
    : XmlElement(parent)
    , m_mixerInputs(mixerInputs)
    , m_appSpace(appSpace)
{
}

Mixes::~Mixes() = default;

bool Mixes::WriteChildren(std::ostream& stream) const
{
    for (const auto& mix : m_mixes)
        mix->Write(stream, true);
    // Written with an end tag also when there are no mixes.
    return true;
}

// Builds the mixes from the device description. Each mix is sized by the number of mixer inputs,
// so those must have been read already. Mixes are appended, so this is meant to run once. A
// missing or out-of-range count throws before any mix is created.
void Mixes::ReadDeviceXml(XmlNode* node)
{
    m_velkFamily = m_mixerInputs.IsVelkFamily();
    bool hasNum = false;
    uint32_t pin0 = 0;
    // A count applies to its own band and the higher ones until a later attribute replaces it.
    // "num" 16 followed by "num-m" 8 gives 16, 8, 8, and a further "num-h" 4 gives 16, 8, 4. "num"
    // sets all three, so it has to come first in the element.
    forEachAttribute(node, [&](XmlAttribute* attribute) {
        if (attributeNameIs(attribute, "num"))
        {
            const uint32_t count = attributeAsUint(attribute);
            m_counts = {count, count, count};
            hasNum = true;
        }
        else if (attributeNameIs(attribute, "num-m"))
        {
            const uint32_t count = attributeAsUint(attribute);
            m_counts[1] = count;
            m_counts[2] = count;
        }
        else if (attributeNameIs(attribute, "num-h"))
            m_counts[2] = attributeAsUint(attribute);
        else if (attributeNameIs(attribute, "pin0"))
            pin0 = attributeAsUint(attribute);
    });
    if (!hasNum)
        LogAndThrow(BeginError() << "The attribute num='xx' missing in mixer/inputs");
    for (const uint32_t count : m_counts)
    {
        if (count < 1 || count > kMaxMixes)
            LogAndThrow(BeginError() << "Invalid number of mixer inputs");
    }

    std::optional<AppSpaceField> talkbackMap;
    forEachChild(node, [&](XmlNode* child) {
        if (!talkbackMap && nodeNameIs(child, "talkback-map"))
            talkbackMap = readAppSpaceField(child);
    });

    const auto mixerInputs = static_cast<uint32_t>(m_mixerInputs.Size());
    // The mixes are created for the count of the first band, with consecutive pins starting at
    // pin0.
    for (uint32_t k = 0; k < m_counts[0]; ++k)
    {
        std::optional<AppSpaceField> talkbackField;
        if (talkbackMap)
        {
            // One bit per mix, consecutive from the map's byte.
            talkbackField = *talkbackMap;
            // Mix 10 uses bit 2 of the byte after the map's first. A bit offset given in the map
            // itself is replaced.
            talkbackField->offset += k / 8;
            talkbackField->bitOffset = static_cast<uint8_t>(k % 8);
        }
        m_mixes.push_back(std::make_shared<Mix>(*this, k, pin0 + k, mixerInputs, m_velkFamily, talkbackField));
    }
    // Only even mixes receive a right partner. With an odd number of mixes the last one has none
    // and stays single.
    for (size_t k = 0; k + 1 < m_mixes.size(); k += 2)
        m_mixes[k]->SetRightPartner(m_mixes[k + 1].get());
}

void Mixes::RegisterItems(ItemList& items)
{
    for (const auto& mix : m_mixes)
        mix->RegisterItems(items);
}

void Mixes::WriteValues(std::ostream& stream)
{
    for (const auto& mix : m_mixes)
    {
        // Odd mixes are left out of this full report; their values reach clients only as changes,
        // through Update.
        if (mix->MixIndex() % 2 == 0)
            mix->WriteValues(stream);
    }
}

// Index order is required: mix 2 fills in the coefficients of mix 3 before mix 3 sends them.
void Mixes::WriteToHardware(HardwareDevice& device)
{
    for (const auto& mix : m_mixes)
        mix->WriteToHardware(device);
    ClearDirty();
}

void Mixes::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device)
{
    for (const auto& mix : m_mixes)
        mix->ReadFromAppSpace(appSpace, device);
}

void Mixes::Update(std::ostream& stream, HardwareDevice& device)
{
    for (const auto& mix : m_mixes)
    {
        // The mark is cleared before the update, so one set while it runs is not lost. A stereo
        // left mix marks its right mix during its own update, and as that one comes next in the
        // list, both are sent in the same pass.
        if (mix->TestAndClearDirty())
            mix->Update(stream, device);
    }
}

void Mixes::StoreDefaults(PalAppSpace& appSpace)
{
    for (const auto& mix : m_mixes)
        mix->StoreDefaults(appSpace);
}

void Mixes::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* element = document.NewElement("mixes");
    for (const auto& mix : m_mixes)
        mix->SaveSnapshot(element, document);
    parent->InsertEndChild(element);
}

void Mixes::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    size_t k = 0;
    for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child != nullptr && k < m_mixes.size();
         child = child->NextSiblingElement(), ++k)
        m_mixes[k]->LoadSnapshot(child);
}

// Resets the items first and then writes the same defaults straight to App Storage.
void Mixes::ApplyPreset(const std::string& className, const std::string& modelName, const std::string& presetName)
{
    for (const auto& mix : m_mixes)
        mix->ApplyPreset(className, modelName, presetName);
    StoreDefaults(m_appSpace);
}

// Applies a change to every input that shares the value. With mixer inputs 4 and 5 linked and
// mixes 2 and 3 in stereo, a change at mix 2, input 4 reaches inputs 4 and 5 of both mixes. Each
// index is checked against the target mix, so a partner out of range is skipped.
template <typename Apply>
void Mixes::ForEachMirror(Mix& mix, uint32_t mixerInput, bool includeRightMix, Apply apply)
{
    const MixerInput* a = m_mixerInputs.Find(mixerInput);
    const MixerInput* partner = a != nullptr ? a->RightPartner() : nullptr;
    const auto applyTo = [&](Mix& target) {
        if (mixerInput < target.InputCount())
            apply(target.Input(mixerInput));
        if (partner != nullptr && partner->MixerIndex() < target.InputCount())
            apply(target.Input(partner->MixerIndex()));
    };
    applyTo(mix);
    if (includeRightMix && mix.RightPartner() != nullptr)
        applyTo(*mix.RightPartner());
}

// Accepts a change only at the input that leads: the left half of a stereo mixer input, and the
// left mix of a stereo pair. False means nothing was changed, and the calling item then reverts.
bool Mixes::SetGain(uint32_t mix, uint32_t mixerInput, float gain)
{
    Mix* target = Find(mix);
    if (target == nullptr || mixerInput >= target->InputCount())
        return false;
    const MixerInput* a = m_mixerInputs.Find(mixerInput);
    if (a != nullptr && a->IsRightHalf())
    {
        LogWarning("Attempt to set gain on stereo Right mixer input");
        return false;
    }
    if (target->IsStereo() && mix % 2 == 1)
    {
        LogWarning("Attempt to set stereo gain on odd mix");
        return false;
    }
    ForEachMirror(*target, mixerInput, target->IsStereo(), [gain](MixInput& input) { input.StoreGain(gain); });
    return true;
}

// Returns false on every path, after a successful change as well, so callers must not read the
// result as a refusal. A client value beyond the range is corrected in the item, because the
// clamped value is what StorePan puts there.
bool Mixes::SetPan(uint32_t mix, uint32_t mixerInput, int32_t pan)
{
    Mix* target = Find(mix);
    if (target == nullptr || mixerInput >= target->InputCount())
        return false;
    const MixerInput* a = m_mixerInputs.Find(mixerInput);
    if (a != nullptr && a->IsRightHalf())
    {
        LogWarning("Attempt to set pan on Right mix input");
        return false;
    }
    const int32_t clamped = clampPan(pan);
    // The same value for both halves, not negated.
    ForEachMirror(*target, mixerInput, target->IsStereo(), [clamped](MixInput& input) { input.StorePan(clamped); });
    return false;
}

bool Mixes::SetMute(uint32_t mix, uint32_t mixerInput, bool mute)
{
    Mix* target = Find(mix);
    if (target == nullptr || mixerInput >= target->InputCount())
        return false;
    const MixerInput* a = m_mixerInputs.Find(mixerInput);
    if (a != nullptr && a->IsRightHalf())
    {
        LogWarning("Attempt to set mute on Right mix input");
        return false;
    }
    // In a pair that is not in stereo the odd mix has its own mute and solo, so the refusal
    // depends on the stereo state and not on the index alone.
    if (target->IsRightMix())
    {
        LogWarning("Attempt to set mute on Right mix");
        return false;
    }
    ForEachMirror(*target, mixerInput, target->IsStereo(), [mute](MixInput& input) { input.StoreMute(mute); });
    return true;
}

bool Mixes::SetSolo(uint32_t mix, uint32_t mixerInput, bool solo)
{
    Mix* target = Find(mix);
    if (target == nullptr || mixerInput >= target->InputCount())
        return false;
    const MixerInput* a = m_mixerInputs.Find(mixerInput);
    if (a != nullptr && a->IsRightHalf())
    {
        LogWarning("Attempt to set solo on Right mix input");
        return false;
    }
    if (target->IsRightMix())
    {
        LogWarning("Attempt to set solo on Right mix");
        return false;
    }
    ForEachMirror(*target, mixerInput, target->IsStereo(), [solo](MixInput& input) { input.StoreSolo(solo); });
    return true;
}

// Chooses a mix for an output in three steps: the one already feeding it, then one feeding no
// output, then one whose output now plays something else. Only even mixes are offered. A mix taken
// over is reset so the levels set for its former use do not carry over, while one already feeding
// the output keeps its levels. The link to the output is not made here, and none is returned when
// every mix is in use.
Mix* Mixes::FindMixFor(const Output* output)
{
    for (const auto& mix : m_mixes)
    {
        if (mix->MixIndex() % 2 == 0 && mix->FedOutput() == output)
            return mix.get();
    }
    for (const auto& mix : m_mixes)
    {
        if (mix->MixIndex() % 2 == 0 && mix->FedOutput() == nullptr)
        {
            mix->ResetInputs();
            return mix.get();
        }
    }
    // A mix whose output has moved on to another source.
    for (const auto& mix : m_mixes)
    {
        // FedOutput() cannot be null at this point, since the loop before would have returned such
        // a mix.
        if (mix->MixIndex() % 2 == 0 && mix->FedOutput()->SourceMix() != mix.get())
        {
            mix->ResetInputs();
            return mix.get();
        }
    }
    return nullptr;
}

void Mixes::ResetInputLevels(uint32_t mixerInput)
{
    for (const auto& mix : m_mixes)
    {
        if (mixerInput < mix->InputCount())
        {
            mix->Input(mixerInput).ResetLevels();
            mix->MarkChanged();
        }
    }
}

// Marks the inputs but none of their items, so the pass computes the coefficients again without
// storing or reporting unchanged levels.
void Mixes::TouchInput(uint32_t mixerInput)
{
    for (const auto& mix : m_mixes)
    {
        if (mixerInput < mix->InputCount())
            mix->Input(mixerInput).MarkChanged();
    }
}

Mix* Mixes::FindBySourceId(uint32_t sourceId) const
{
    for (const auto& mix : m_mixes)
    {
        if (mix->SourceId() == sourceId)
            return mix.get();
    }
    return nullptr;
}

Mix* Mixes::FindByPin(uint32_t band, uint32_t pin) const
{
    for (const auto& mix : m_mixes)
    {
        if (mix->Pin(band) == pin)
            return mix.get();
    }
    return nullptr;
}

// Gives none while the device has no App Storage block, which is why callers test the result
// before each use. The block belongs to the application space and must not be deleted by the
// caller.
AppStorage* Mixes::Storage() const
{
    AppStorage& storage = m_appSpace.Storage();
    return storage.Exists() ? &storage : nullptr;
}
