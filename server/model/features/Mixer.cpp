/*
 * Keeps the mixer's input list: which device input feeds each mixer input, which two form a stereo
 * pair, and what clients, the router and app storage are told about it. Commands, snapshots,
 * presets and stored bytes lead to AssignSource, which routes a mixer input and its right half and
 * writes their source bytes. Pairing has to be set with SetStereo before that call, because the
 * right half is reached through its left half's pointer. Changes are marked on items and their
 * owners, and Update later sends what is marked. Mixer ties the inputs to the mixes and follows
 * the clocking, as a rate change can alter which sources have a pin.
 */
#include "server/model/features/Mixer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <tinyxml2.h>

#include "common/Logging.h"
#include "server/model/AppSpace.h"
#include "server/model/AppStorageBlock.h"
#include "server/model/DeviceModel.h"
#include "server/model/features/Inputs.h"
#include "server/model/features/Router.h"

namespace {

// A value line with a value other than the item's own (right halves report
// no source).
template <typename Item>
void writeValueLine(std::ostream& stream, const Item& item, uint32_t value)
{
    // The number base of a stream is sticky, so std::dec is set here in case earlier output left
    // it in hexadecimal.
    stream << "<item id=\"" << std::dec << item.Id() << "\" value=\"" << value << "\"/>";
}

} // namespace

// ---- MixerInput ----

MixerInput::MixerInput(MixerInputs& owner, uint32_t index)
    : RoutingPin(&owner, static_cast<int32_t>(index))
    , m_owner(owner)
    , m_sourceItem(0u)
    , m_stereo(false)
{
}

bool MixerInput::WriteChildren(std::ostream& stream) const
{
    m_sourceItem.WriteDescription(stream);
    m_stereo.WriteDescription(stream);
    return true;
}

// A pin of another kind is treated like no source, but the result is then false, while a
// deliberate nullptr gives true. The router is called if the source ID changed or an earlier
// change is still waiting to be sent; AssignSource therefore calls Route itself afterwards, which
// covers an unchanged ID.
bool MixerInput::SetSource(RoutingPin* source, uint32_t)
{
    const bool input = source != nullptr && source->Kind() == PinKindInput;
    m_source = input ? source : nullptr;
    // Remembers whether the current band lacks a pin for this source, so that FollowSampleRate can
    // later tell a real change from a rate change that makes no difference.
    m_held = !m_owner.Carries(m_source);
    const uint32_t id = input ? source->SourceId() : 0;
    if (m_sourceItem.SetAndMark(id) || m_sourceItem.IsDirty())
    {
        m_owner.Route(*this, m_source);
        MarkChanged();
    }
    return input || source == nullptr;
}

void MixerInput::RegisterItems(ItemList& items)
{
    m_sourceItem.RegisterItem(items);
    m_stereo.RegisterItem(items);
}

// Runs after a sample rate change. The source stays assigned; the item is marked for sending again
// just when the band has gained or lost the pin for it.
void MixerInput::FollowSampleRate()
{
    const bool held = !m_owner.Carries(m_source);
    if (held == m_held)
        return;
    m_held = held;
    // A right half reports none whatever it plays.
    if (IsRightHalf())
        return;
    m_sourceItem.SetDirty();
    MarkChanged();
}

// Marks both items although their values are unchanged, so the next Update repeats them to
// clients.
void MixerInput::ReportAgain()
{
    m_sourceItem.SetDirty();
    m_stereo.SetDirty();
    MarkChanged();
}

// Part of the full report, where a missing source and a mono state are left out as defaults.
// Update differs: it also writes a 0 or a mono value, because there the change itself is the news.
void MixerInput::WriteValues(std::ostream& stream)
{
    if (ReportedSourceId() != 0)
        writeValueLine(stream, m_sourceItem, ReportedSourceId());
    if (m_stereo.Value())
        m_stereo.WriteValue(stream);
}

// Sends nothing to the device. The full report has already carried the values, so the marks are
// dropped to keep Update from sending them a second time.
void MixerInput::WriteToHardware(HardwareDevice&)
{
    m_sourceItem.ClearDirty();
    m_stereo.ClearDirty();
    ClearDirty();
}

void MixerInput::Update(std::ostream& stream, HardwareDevice&)
{
    if (m_sourceItem.TestAndClearDirty())
        writeValueLine(stream, m_sourceItem, ReportedSourceId());
    if (m_stereo.TestAndClearDirty())
        m_stereo.WriteValue(stream);
}

// Sources are saved by name and looked up from the stored ID, not from the reported one, so a
// right half saves what it plays. With a pair on mixer inputs 2 and 3, the element of 2 gets
// right="3" and the element of 3 has stereo set but no "right".
void MixerInput::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* element = document.NewElement("input");
    if (IsLeftHalf())
        element->SetAttribute("right", m_rightPartner->MixerIndex());
    element->SetAttribute("stereo", m_stereo.Value());
    const InputOutputBase* source = m_owner.FindSource(m_sourceItem.Value());
    element->SetAttribute("source", source != nullptr ? source->Name().c_str() : "");
    parent->InsertEndChild(element);
}

void MixerInput::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    InputOutputBase* source = nullptr;
    if (const tinyxml2::XMLAttribute* name = firstSnapshotAttribute(element, "source"))
        source = m_owner.FindInputByName(name->Value());
    const bool stereo = snapshotBool(firstSnapshotAttribute(element, "stereo")).value_or(false);
    MixerInput* right = nullptr;
    if (const auto rightIndex = snapshotUint(firstSnapshotAttribute(element, "right")))
    {
        right = m_owner.Find(*rightIndex);
        if (right == this)
            right = nullptr; // a mixer input cannot be its own right half
    }
    SetStereo(stereo, right);
    // Mono inputs and left halves assign their source here, and a left half takes its partner
    // along. A right half was routed by its left half's call, so it just restores its item, which
    // SetStereo has set to 0 a moment ago.
    if (!stereo || right != nullptr)
        m_owner.AssignSource(source, *this);
    else if (m_sourceItem.SetAndMark(source != nullptr ? source->SourceId() : 0))
        MarkChanged(); // the right half of a pair shows what it plays, as before the save
}

// Sets one side of a pair; the caller has to set the other. Stereo with a partner makes a left
// half, stereo without one a right half, and mono drops the partner pointer. Making a right half
// clears its source item, so this must come before AssignSource, or the new source would be lost
// from the item.
void MixerInput::SetStereo(bool stereo, MixerInput* rightPartner)
{
    if (m_stereo.SetAndMark(stereo) || m_stereo.IsDirty())
        MarkChanged();
    // The link byte has three forms: 0 for mono, kStereoLink with the partner's index for a left
    // half, and kStereoLink alone for a right half. For a pair on 2 and 3, byte 2 holds
    // kStereoLink | 3 and byte 3 holds kStereoLink.
    uint8_t link = 0;
    if (stereo && rightPartner != nullptr)
    {
        m_rightPartner = rightPartner;
        link = static_cast<uint8_t>(MixerInputs::kStereoLink | rightPartner->MixerIndex());
    }
    else if (stereo)
    {
        m_rightPartner = nullptr;
        if (m_sourceItem.SetAndMark(0))
            MarkChanged();
        link = MixerInputs::kStereoLink;
    }
    else
        m_rightPartner = nullptr;
    m_owner.WriteByte(AppStorageLayout::kMixerInputLinks + MixerIndex(), link);
}

// ---- MixerInputs ----

MixerInputs::MixerInputs(XmlElement* parent, Dice3::DeviceModel& model)
    : XmlElement(parent)
    , m_model(model)
    , m_addInput(this)
    , m_addInputWithoutReset(this)
    , m_addStereoInput(this)
    , m_removeInput(this)
    , m_freeInputs(0u)
{
}

MixerInputs::~MixerInputs() = default;

bool MixerInputs::IsVelkFamily() const
{
    return m_model.ClassName() == "Velk";
}

bool MixerInputs::WriteChildren(std::ostream& stream) const
{
    m_addInput.WriteDescription(stream);
    m_addInputWithoutReset.WriteDescription(stream);
    m_addStereoInput.WriteDescription(stream);
    m_removeInput.WriteDescription(stream);
    m_freeInputs.WriteDescription(stream);
    for (const auto& mixerInput : m_mixerInputs)
        mixerInput->Write(stream, true);
    return true;
}

void MixerInputs::ReadDeviceXml(XmlNode* node)
{
    ReadDeviceXml(node, {true, true, true});
}

// Builds the mixer inputs on consecutive pins. With pin0 = 40 and num = 18 they get pins 40 to 57,
// and a talkback input, if the XML has a field for it, gets index 18 and pin 58.
void MixerInputs::ReadDeviceXml(XmlNode* node, const std::array<bool, 3>& bandAvailable)
{
    uint32_t pin0 = 0;
    uint32_t count = 0;
    forEachAttributeAndChild(
        node,
        [&](XmlAttribute* attribute) {
            if (attributeNameIs(attribute, "pin0"))
                pin0 = attributeAsUint(attribute);
            else if (attributeNameIs(attribute, "num"))
                count = attributeAsUint(attribute);
        },
        [&](XmlNode* child) {
            if (nodeNameIs(child, "talkback-input"))
                m_talkbackInputField = readAppSpaceField(child);
        });
    // Bytes 140 + i and 170 + i and the mixes' slots hold 30 mixer inputs.
    if (count > kMaxMixerInputs)
        LogAndThrow(BeginError() << "Too many mixer inputs (at most " << kMaxMixerInputs << "): " << count);

    const auto setPins = [&](MixerInput& mixerInput, uint32_t pin) {
        // Pin 0 stands for no pin, so a band in which the mixer is unavailable gets 0 for that
        // band; Mixer::AddRoutes relies on this.
        for (uint32_t band = 0; band < 3; ++band)
            mixerInput.SetPin(band, bandAvailable[band] ? pin : 0);
    };
    m_mixerInputs.clear();
    for (uint32_t i = 0; i < count; ++i)
    {
        auto mixerInput = std::make_shared<MixerInput>(*this, i);
        setPins(*mixerInput, pin0 + i);
        m_mixerInputs.push_back(std::move(mixerInput));
    }
    // The talkback input is kept outside m_mixerInputs, so it is not counted as free, not offered
    // to AddInput and not reported as an item.
    if (m_talkbackInputField)
    {
        m_talkbackMixerInput = std::make_unique<MixerInput>(*this, count);
        setPins(*m_talkbackMixerInput, pin0 + count);
    }
}

void MixerInputs::RegisterItems(ItemList& items)
{
    m_addInput.RegisterItem(items);
    m_addInputWithoutReset.RegisterItem(items);
    m_addStereoInput.RegisterItem(items);
    m_removeInput.RegisterItem(items);
    m_freeInputs.RegisterItem(items);
    for (const auto& mixerInput : m_mixerInputs)
        mixerInput->RegisterItems(items);
}

void MixerInputs::WriteValues(std::ostream& stream)
{
    m_freeInputs.WriteValue(stream);
    for (const auto& mixerInput : m_mixerInputs)
        mixerInput->WriteValues(stream);
}

void MixerInputs::WriteToHardware(HardwareDevice& device)
{
    for (const auto& mixerInput : m_mixerInputs)
        mixerInput->WriteToHardware(device);
    // Its value has just gone out with the full bundle.
    m_freeInputs.ClearDirty();
    ClearDirty();
}

// Rebuilds the live state from storage in two passes. All links are read first, because
// AssignSource in the second pass follows the partner pointers to give right halves their channel.
void MixerInputs::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice&)
{
    const AppStorage& storage = appSpace.Storage();
    for (const auto& mixerInput : m_mixerInputs)
    {
        const uint8_t link = storage.ReadU8(AppStorageLayout::kMixerInputLinks + mixerInput->MixerIndex());
        if (link != 0)
        {
            // The low seven bits name the right half. Zero means no partner, which marks this
            // input as a right half itself, so mixer input 0 can't be named as a partner. A link
            // to itself is treated the same way.
            const uint32_t partnerIndex = link & 0x7Fu;
            MixerInput* partner = partnerIndex != 0 ? Find(partnerIndex) : nullptr;
            if (partner == mixerInput.get())
                partner = nullptr;
            mixerInput->SetStereo(true, partner);
        }
        else
        {
            if (mixerInput->m_stereo.SetAndMark(false))
                mixerInput->MarkChanged();
            mixerInput->m_rightPartner = nullptr;
        }
    }
    const std::vector<InputOutputBase*> inputs = AllInputs();
    for (const auto& mixerInput : m_mixerInputs)
    {
        // The left half's AssignSource call supplies this input's source, so its own stored byte
        // is not used.
        if (mixerInput->IsRightHalf())
            continue;
        const uint8_t entry = storage.ReadU8(AppStorageLayout::kMixerInputSources + mixerInput->MixerIndex());
        // Entries count from 1, with 0 for no source: entry 5 is inputs[4]. An entry past the list
        // gives nullptr, and AssignSource then writes 0 back over it.
        InputOutputBase* source = entry != 0 && entry <= inputs.size() ? inputs[entry - 1u] : nullptr;
        AssignSource(source, *mixerInput);
    }
    if (m_talkbackMixerInput && m_talkbackInputField)
        appSpace.WriteUint32ToField(m_talkbackMixerInput->MixerIndex(), *m_talkbackInputField);
}

// An input's items are looked at just when the input itself is marked. Code that marks an item
// must therefore call MarkChanged too, or the new value waits until something else marks that
// input.
void MixerInputs::Update(std::ostream& stream, HardwareDevice& device)
{
    if (m_freeInputs.TestAndClearDirty())
        m_freeInputs.WriteValue(stream);
    for (const auto& mixerInput : m_mixerInputs)
    {
        if (mixerInput->TestAndClearDirty())
            mixerInput->Update(stream, device);
    }
}

void MixerInputs::StoreDefaults(PalAppSpace&)
{
    RouteDefaultInputs();
}

// Writes storage bytes and leaves the live mixer inputs alone; ReadFromAppSpace is what turns the
// bytes into sources and pairs.
void MixerInputs::RouteDefaultInputs()
{
    ClearSourceBytes();
    const std::vector<InputOutputBase*> inputs = AllInputs();
    const auto count = static_cast<uint32_t>(m_mixerInputs.size());
    uint32_t i = 0;
    for (const InputOutputBase* input : inputs)
    {
        if (input->InterfaceType() == InterfaceTypeAnalogue && input->Index() < 2 && i < count)
        {
            WriteByte(AppStorageLayout::kMixerInputSources + i, static_cast<uint8_t>(input->Index() + 1));
            WriteByte(AppStorageLayout::kMixerInputLinks + i, 0);
            ++i;
        }
    }
    // The first two playback channels become one stereo mixer input.
    const auto first = std::find_if(inputs.begin(), inputs.end(), [](const InputOutputBase* input) {
        return input->InterfaceType() == InterfaceTypeHostPlayback;
    });
    // The pair needs two neighbouring playback channels in the list and two mixer inputs, i and i
    // + 1. If either is lacking, the analogue bytes written above stay in place and the pair is
    // left out.
    if (first == inputs.end() || first + 1 == inputs.end() ||
        (*(first + 1))->InterfaceType() != InterfaceTypeHostPlayback || i + 1 >= count)
    {
        LogError("Failed to route default mixer inputs");
        return;
    }
    // With two analogue inputs placed, i is 2. If the playback channels have indexes 20 and 21,
    // source bytes 2 and 3 become 21 and 22, and the links become kStereoLink | 3 and kStereoLink.
    WriteByte(AppStorageLayout::kMixerInputSources + i, static_cast<uint8_t>((*first)->Index() + 1));
    WriteByte(AppStorageLayout::kMixerInputLinks + i, static_cast<uint8_t>(kStereoLink | (i + 1)));
    WriteByte(AppStorageLayout::kMixerInputSources + i + 1, static_cast<uint8_t>((*(first + 1))->Index() + 1));
    WriteByte(AppStorageLayout::kMixerInputLinks + i + 1, kStereoLink);
}

void MixerInputs::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* element = document.NewElement("inputs");
    for (const auto& mixerInput : m_mixerInputs)
        mixerInput->SaveSnapshot(element, document);
    parent->InsertEndChild(element);
}

// Children are matched to mixer inputs by position, whatever their element names. Children beyond
// the last mixer input are ignored.
void MixerInputs::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    RemoveAllInputs();
    size_t k = 0;
    for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child != nullptr && k < m_mixerInputs.size();
         child = child->NextSiblingElement(), ++k)
        m_mixerInputs[k]->LoadSnapshot(child);
    UpdateFreeInputs();
}

// Empties the mixer, collects the wanted sources in the order they should appear, then places them
// from mixer input 0 upwards. An unknown preset name gives the two channel analogue layout.
void MixerInputs::ApplyPreset(const std::string&, const std::string&, const std::string& presetName)
{
    RemoveAllInputs();

    struct Entry
    {
        InputOutputBase* input;
        bool stereo;
    };
    const std::vector<InputOutputBase*> inputs = AllInputs();
    const std::vector<InputOutputBase*> playback = PlaybackInputs();
    // Without playback inputs the pair holds nullptr, which the placing loop skips, so the presets
    // can add it without checking.
    const Entry playbackPair{playback.empty() ? nullptr : playback.front(), true};
    const auto ofTypes = [&](std::initializer_list<uint32_t> types, std::vector<Entry>& entries) {
        for (InputOutputBase* input : inputs)
        {
            if (std::find(types.begin(), types.end(), input->InterfaceType()) != types.end())
                entries.push_back({input, false});
        }
    };
    const auto analogue = [&](int32_t below, std::vector<Entry>& entries) {
        size_t taken = 0;
        for (InputOutputBase* input : inputs)
        {
            if (input->InterfaceType() == InterfaceTypeAnalogue && input->Index() < below && taken < size_t(below))
            {
                entries.push_back({input, false});
                ++taken;
            }
        }
    };

    std::vector<Entry> entries;
    if (presetName == "8 Channel Analogue")
    {
        analogue(8, entries);
        entries.push_back(playbackPair);
    }
    else if (presetName == "Digital")
    {
        entries.push_back(playbackPair);
        ofTypes({InterfaceTypeSpdifCoaxial, InterfaceTypeAdat}, entries);
    }
    else if (presetName == "Analogue + Digital")
    {
        entries.push_back(playbackPair);
        ofTypes({InterfaceTypeAnalogue, InterfaceTypeSpdifCoaxial, InterfaceTypeSpdifOptical, InterfaceTypeAdat},
                entries);
    }
    else if (presetName == "Dante")
    {
        entries.push_back(playbackPair);
        ofTypes({InterfaceTypeDante}, entries);
    }
    else if (presetName == "Empty" || presetName == "Clear Custom Mix")
    {
    }
    else // "2 Channel Analogue" and any other name
    {
        analogue(2, entries);
        entries.push_back(playbackPair);
    }

    ClearSourceBytes();
    uint32_t k = 0;
    for (const Entry& entry : entries)
    {
        // k moves on just when an entry is placed, so a skipped one leaves no gap. For two
        // analogue inputs and the playback pair, k goes 0, 1, 2 and ends at 4, with the pair on 2
        // and 3.
        MixerInput* left = Find(k);
        // An input the band has no pin for is left out, as one past the list.
        if (entry.input == nullptr || left == nullptr || !Carries(entry.input) ||
            (entry.stereo && !Carries(StereoPartner(entry.input))))
            continue;
        MixerInput* right = entry.stereo ? Find(k + 1) : nullptr;
        if (entry.stereo && right == nullptr)
            continue;
        left->SetStereo(entry.stereo, right);
        if (right != nullptr)
            right->SetStereo(true, nullptr);
        AssignSource(entry.input, *left);
        k += entry.stereo ? 2 : 1;
    }
    MarkChanged();
}

// Puts a source, or a pair named by its even channel, on the first free mixer inputs. The steps
// are: check the source, free its present place, find room, undo old pairing, set the new pairing,
// then assign. A refusal is logged and answered through AnswerRefusedAdd.
bool MixerInputs::AddInput(uint32_t sourceId, bool stereo, bool resetLevels)
{
    InputOutputBase* source = FindSource(sourceId);
    const auto fail = [&] {
        LogError("Failed to add stereo mixer input for source ID = ", source != nullptr ? sourceId : 0u);
        AnswerRefusedAdd(source);
        return false;
    };
    // A source the band has no pin for is refused, as it is for an output,
    // and so is one the S/PDIF mode gives no signal (ADAT 9-12 at 96 kHz in
    // "RCA"), which clients are told is not available.
    if (source == nullptr || !Takes(source))
        return fail();

    const std::vector<InputOutputBase*> inputs = AllInputs();
    if (stereo)
    {
        InputOutputBase* partner = StereoPartner(source);
        // A pair starts on an even index: index 4 is accepted and brings 5 along, while a stereo
        // add for 5 is refused.
        if (source->Index() % 2 != 0 || partner == nullptr || !Takes(partner))
            return fail();
        // A refused add leaves the mixer as it was: the room is counted
        // before the pair's channels leave their mixer inputs.
        if (FreeWithout(*source, *partner) < 2)
            return fail();
        // A source is in the mixer only once.
        RemoveInput(source->SourceId());
        RemoveInput(partner->SourceId());
        // The halves need not be neighbours. If 2 and 5 are the free ones, 2 becomes the left half
        // and its link byte names 5.
        MixerInput* left = FirstFree();
        MixerInput* right = left != nullptr ? FirstFree(left) : nullptr;
        if (right == nullptr)
        {
            UpdateFreeInputs();
            return fail();
        }
        // A free mixer input may still belong to a stereo pair that has no source. Undoing that
        // first keeps an old partner from pointing at an input that is about to be used
        // differently.
        Detach(*left);
        Detach(*right);
        left->SetStereo(true, right);
        right->SetStereo(true, nullptr);
        AssignSource(source, *left);
        // The mixes are connected through SetMixes after construction, so the pointer is tested
        // before use.
        if (m_mixes != nullptr)
        {
            if (resetLevels)
            {
                m_mixes->ResetInputLevels(left->MixerIndex());
                m_mixes->ResetInputLevels(right->MixerIndex());
            }
            else
            {
                m_mixes->TouchInput(left->MixerIndex());
                m_mixes->TouchInput(right->MixerIndex());
            }
        }
        UpdateFreeInputs();
        return true;
    }

    if (source->Index() % 2 != 0 && source->Index() > 0)
    {
        // The right channel of a pair: a stereo pair holding its left
        // channel is dissolved first.
        const InputOutputBase* leftChannel =
            static_cast<size_t>(source->Index() - 1) < inputs.size() ? inputs[source->Index() - 1] : nullptr;
        if (leftChannel != nullptr && StereoPartner(leftChannel) == source)
        {
            for (const auto& mixerInput : m_mixerInputs)
            {
                if (mixerInput->SourceValue().Value() == leftChannel->SourceId() && mixerInput->IsStereo())
                {
                    RemoveInput(leftChannel->SourceId());
                    break;
                }
            }
        }
    }
    // Removing first keeps the source from sitting in two places, and the place it gives up can be
    // the one FirstFree returns, so moving a source works even in a full mixer.
    RemoveInput(source->SourceId());
    MixerInput* target = FirstFree();
    if (target == nullptr)
    {
        UpdateFreeInputs();
        return fail();
    }
    Detach(*target);
    target->SetStereo(false, nullptr);
    AssignSource(source, *target);
    if (m_mixes != nullptr)
    {
        if (resetLevels)
            m_mixes->ResetInputLevels(target->MixerIndex());
        else
            m_mixes->TouchInput(target->MixerIndex());
    }
    UpdateFreeInputs();
    return true;
}

void MixerInputs::AnswerRefusedAdd(const InputOutputBase* source)
{
    // The client that asked is told what the mixer keeps: the free inputs,
    // and the mixer inputs that hold the source or its partner (also one
    // held for another band), so no client shows an add that did not happen.
    m_freeInputs.SetDirty();
    MarkChanged();
    if (source == nullptr)
        return;
    const InputOutputBase* partner = OtherChannel(source);
    for (const auto& mixerInput : m_mixerInputs)
    {
        const RoutingPin* held = mixerInput->Source();
        if (held != nullptr && (held == source || held == partner))
            mixerInput->ReportAgain();
    }
}

// Takes a source out of the mixer with the whole stereo pair it belongs to. An ID that matches no
// input does nothing, and one that is known but not in the mixer just refreshes the free count.
void MixerInputs::RemoveInput(uint32_t sourceId)
{
    const InputOutputBase* source = FindSource(sourceId);
    if (source == nullptr)
        return;
    MixerInput* found = nullptr;
    for (const auto& mixerInput : m_mixerInputs)
    {
        if (mixerInput->SourceValue().Value() == source->SourceId())
        {
            found = mixerInput.get();
            break;
        }
    }
    // The right channel of a stereo mixer input leaves with its pair.
    if (found != nullptr && found->IsRightHalf())
        found = LeftHalfOf(*found);
    if (found == nullptr)
    {
        UpdateFreeInputs();
        return;
    }

    found->SetSource(nullptr);
    WriteByte(AppStorageLayout::kMixerInputSources + found->MixerIndex(), 0);
    // The partner has to be fetched before found->SetStereo(false, nullptr) below, which clears
    // the pointer and would leave the right half stereo and routed.
    if (MixerInput* right = found->RightPartner())
    {
        right->SetSource(nullptr);
        WriteByte(AppStorageLayout::kMixerInputSources + right->MixerIndex(), 0);
        right->SetStereo(false, nullptr);
        RemoveAssigned(*right);
    }
    found->SetStereo(false, nullptr);
    RemoveAssigned(*found);
    if (m_mixes != nullptr)
    {
        // Solo is switched off in the mixes so that it doesn't stay set on an input that has no
        // source any more. The index test covers a mix with fewer inputs than the mixer.
        for (const auto& mix : m_mixes->List())
        {
            if (found->MixerIndex() < mix->InputCount())
            {
                MixInput& input = mix->Input(found->MixerIndex());
                if (input.Solo().SetAndMark(false))
                    input.MarkChanged();
            }
        }
    }
    UpdateFreeInputs();
}

// Does nothing when there is no app storage, so the sources then stay as they are.
void MixerInputs::RemoveAllInputs()
{
    if (m_model.AppSpaceImage().AppStorageSize() == 0)
        return;
    ClearSourceBytes();
    for (const auto& mixerInput : m_mixerInputs)
    {
        mixerInput->SetSource(nullptr);
        mixerInput->SetStereo(false, nullptr);
    }
    m_assigned.clear();
    UpdateFreeInputs();
}

// The common path for giving a mixer input its source, or none with nullptr: item, route, assigned
// list and source byte. If it is a left half, the right half gets the source's stereo partner. The
// right half is not added to m_assigned, as the list holds it through its left half.
void MixerInputs::AssignSource(InputOutputBase* input, MixerInput& mixerInput)
{
    mixerInput.SetSource(input);
    Route(mixerInput, input);
    if (input != nullptr)
        AddAssigned(mixerInput);
    else
        RemoveAssigned(mixerInput);
    // Stored as index + 1 to keep 0 for no source: input 0 is stored as 1, and ReadFromAppSpace
    // subtracts the 1 again.
    WriteByte(AppStorageLayout::kMixerInputSources + mixerInput.MixerIndex(),
              input != nullptr ? static_cast<uint8_t>(input->Index() + 1) : 0);
    if (MixerInput* right = mixerInput.RightPartner())
    {
        InputOutputBase* partner = input != nullptr ? StereoPartner(input) : nullptr;
        if (partner != nullptr)
        {
            right->SetSource(partner);
            Route(*right, partner);
            WriteByte(AppStorageLayout::kMixerInputSources + right->MixerIndex(),
                      static_cast<uint8_t>(partner->Index() + 1));
        }
        else
        {
            right->m_source = nullptr;
            Route(*right, nullptr);
            WriteByte(AppStorageLayout::kMixerInputSources + right->MixerIndex(), 0);
        }
    }
    UpdateFreeInputs();
}

// Counts the mixer inputs without a source. Of 18, one pair and two mono inputs leave 18 - 2 - 1 -
// 1 = 14. The left half counts for both, so right halves are skipped. The signed sum and the limit
// at 0 keep the result from wrapping.
void MixerInputs::UpdateFreeInputs()
{
    int64_t free = static_cast<int64_t>(m_mixerInputs.size());
    for (const auto& mixerInput : m_mixerInputs)
    {
        if (mixerInput->IsRightHalf() || FindSource(mixerInput->SourceValue().Value()) == nullptr)
            continue;
        free -= mixerInput->IsLeftHalf() ? 2 : 1;
    }
    if (m_freeInputs.SetAndMark(static_cast<uint32_t>(std::max<int64_t>(free, 0))))
        MarkChanged();
}

InputOutputBase* MixerInputs::FindSource(uint32_t sourceId) const
{
    if (sourceId == 0)
        return nullptr;
    for (InputOutputBase* input : AllInputs())
    {
        if (input->SourceId() == sourceId)
            return input;
    }
    for (InputOutputBase* input : PlaybackInputs())
    {
        if (input->SourceId() == sourceId)
            return input;
    }
    return nullptr;
}

bool MixerInputs::Carries(const RoutingPin* source) const
{
    // The mixer's inputs share their bands: the first stands for them all.
    return m_mixerInputs.empty() || m_mixerInputs.front()->Carries(source, m_model.ClockingFeature().SampleRateBand());
}

// The source must not be nullptr, since it is dereferenced once Carries agrees; AddInput tests
// that first.
bool MixerInputs::Takes(const InputOutputBase* source) const
{
    return Carries(source) && source->IsEnabled();
}

void MixerInputs::FollowSampleRate()
{
    for (const auto& mixerInput : m_mixerInputs)
        mixerInput->FollowSampleRate();
}

bool MixerInputs::IsAssigned(const MixerInput& mixerInput) const
{
    return std::find(m_assigned.begin(), m_assigned.end(), &mixerInput) != m_assigned.end();
}

// The add commands differ just in the flags they pass on: this one adds mono and resets levels,
// the next adds mono and keeps them, and the third adds a stereo pair and resets them.
void MixerInputs::ItemChanged(AddInputCommandItem&)
{
    AddInput(m_addInput.Value(), false, true);
}

void MixerInputs::ItemChanged(AddInputWithoutResetCommandItem&)
{
    AddInput(m_addInputWithoutReset.Value(), false, false);
}

void MixerInputs::ItemChanged(AddStereoInputCommandItem&)
{
    AddInput(m_addStereoInput.Value(), true, true);
}

// A value of 0 is no source ID, so it serves as the command to empty the whole mixer.
void MixerInputs::ItemChanged(RemoveInputCommandItem&)
{
    if (m_removeInput.Value() == 0)
        RemoveAllInputs();
    else
        RemoveInput(m_removeInput.Value());
}

std::vector<InputOutputBase*> MixerInputs::AllInputs() const
{
    std::vector<InputOutputBase*> inputs;
    for (const auto& input : m_model.InputsFeature().All())
        inputs.push_back(input.get());
    return inputs;
}

std::vector<InputOutputBase*> MixerInputs::PlaybackInputs() const
{
    const auto& playback = m_model.InputsFeature().PlaybackInputs();
    return std::vector<InputOutputBase*>(playback.begin(), playback.end());
}

// Index 2 gives inputs[3]. An odd index gives nullptr, and so does an even one at the end of the
// list.
InputOutputBase* MixerInputs::StereoPartner(const InputOutputBase* input) const
{
    // Inputs pair as (0, 1), (2, 3) ...: the even one holds the next.
    const auto& inputs = m_model.InputsFeature().All();
    if (input == nullptr || input->Index() < 0 || input->Index() % 2 != 0)
        return nullptr;
    const auto next = static_cast<size_t>(input->Index()) + 1;
    return next < inputs.size() ? inputs[next].get() : nullptr;
}

// Works from either side of a pair: 2 gives 3, and 3 gives 2. For an odd index the lower neighbour
// must name this very input as its partner, or the result is nullptr.
InputOutputBase* MixerInputs::OtherChannel(const InputOutputBase* input) const
{
    if (input == nullptr || input->Index() < 0)
        return nullptr;
    if (input->Index() % 2 == 0)
        return StereoPartner(input);
    const auto& inputs = m_model.InputsFeature().All();
    const auto before = static_cast<size_t>(input->Index()) - 1;
    return before < inputs.size() && StereoPartner(inputs[before].get()) == input ? inputs[before].get() : nullptr;
}

InputOutputBase* MixerInputs::FindInputByName(const std::string& name) const
{
    return m_model.InputsFeature().FindInputByName(name);
}

void MixerInputs::Route(MixerInput& mixerInput, RoutingPin* source)
{
    // The router marks its table; the model must run the pass that writes it.
    if (m_model.RouterFeature().SetSource(&mixerInput, source))
        MarkChanged();
}

void MixerInputs::AddAssigned(MixerInput& mixerInput)
{
    if (!IsAssigned(mixerInput))
        m_assigned.push_back(&mixerInput);
}

void MixerInputs::RemoveAssigned(MixerInput& mixerInput)
{
    m_assigned.erase(std::remove(m_assigned.begin(), m_assigned.end(), &mixerInput), m_assigned.end());
}

// Returns false without storage. The callers here ignore that, so live state and routing still
// change when nothing can be stored.
bool MixerInputs::WriteByte(uint32_t offset, uint8_t value)
{
    AppStorage& storage = m_model.AppSpaceImage().Storage();
    return storage.Exists() && storage.WriteU8(offset, value);
}

void MixerInputs::ClearSourceBytes()
{
    // Covers all slots of the table, not just the mixer inputs this device has, so no old byte
    // remains beyond them.
    for (uint32_t i = 0; i < kMaxMixerInputs; ++i)
        WriteByte(AppStorageLayout::kMixerInputSources + i, 0);
}

// The search starts behind "after" when it is given. AddInput needs this for the right half: the
// left one has no source yet, so a plain search would return it again.
MixerInput* MixerInputs::FirstFree(const MixerInput* after) const
{
    bool passed = after == nullptr;
    for (const auto& mixerInput : m_mixerInputs)
    {
        if (!passed)
        {
            passed = mixerInput.get() == after;
            continue;
        }
        if (IsFree(*mixerInput))
            return mixerInput.get();
    }
    return nullptr;
}

bool MixerInputs::IsFree(const MixerInput& mixerInput) const
{
    // A right half is taken while its left half has a source.
    const MixerInput* left = mixerInput.IsRightHalf() ? LeftHalfOf(mixerInput) : nullptr;
    return mixerInput.Source() == nullptr && (left == nullptr || left->Source() == nullptr);
}

// Counts the mixer inputs that would be free once both sources were removed, without changing
// anything. In a full mixer that already holds the two as a pair, the result is 2, so adding that
// pair again is accepted.
size_t MixerInputs::FreeWithout(const InputOutputBase& first, const InputOutputBase& second) const
{
    // RemoveInput frees the mixer input holding a source, with the other
    // half of a stereo mixer input.
    std::vector<const MixerInput*> leaving;
    for (const auto& mixerInput : m_mixerInputs)
    {
        const uint32_t held = mixerInput->SourceValue().Value();
        if (held == 0 || (held != first.SourceId() && held != second.SourceId()))
            continue;
        const MixerInput* left = mixerInput->IsRightHalf() ? LeftHalfOf(*mixerInput) : mixerInput.get();
        if (left == nullptr)
            continue;
        leaving.push_back(left);
        if (left->RightPartner() != nullptr)
            leaving.push_back(left->RightPartner());
    }
    // When one pair holds both sources, its halves are in "leaving" twice. Counting over the mixer
    // inputs instead of that list counts them once.
    size_t free = 0;
    for (const auto& mixerInput : m_mixerInputs)
    {
        if (IsFree(*mixerInput) || std::find(leaving.begin(), leaving.end(), mixerInput.get()) != leaving.end())
            ++free;
    }
    return free;
}

// Sets the other half to mono, from whichever side it is called. The given input keeps its own
// stereo state, so the callers follow with SetStereo on it.
void MixerInputs::Detach(MixerInput& mixerInput)
{
    if (MixerInput* right = mixerInput.RightPartner())
        right->SetStereo(false, nullptr);
    if (mixerInput.IsRightHalf())
    {
        if (MixerInput* left = LeftHalfOf(mixerInput))
            left->SetStereo(false, nullptr);
    }
}

// A right half has no pointer back to its left half, so the list is searched for the input that
// names it. The result is nullptr if none does.
MixerInput* MixerInputs::LeftHalfOf(const MixerInput& rightHalf) const
{
    for (const auto& mixerInput : m_mixerInputs)
    {
        if (mixerInput->RightPartner() == &rightHalf)
            return mixerInput.get();
    }
    return nullptr;
}

// ---- Mixer ----

Mixer::Mixer(Dice3::DeviceModel& model, Clocking& clocking)
    : XmlElement(&model)
    , m_model(model)
    , m_clocking(clocking)
    , m_inputs(this, model)
    , m_mixes(this, m_inputs, model.AppSpaceImage())
{
    // The mixes take the inputs in their constructor, so the link in the other direction is set
    // once both exist.
    m_inputs.SetMixes(&m_mixes);
}

Mixer::~Mixer()
{
    DetachFromClocking();
}

// Clocking holds a pointer to this object as an observer, so it must be withdrawn before the mixer
// goes. m_observing makes a second call harmless, as when the destructor follows an earlier
// detach.
void Mixer::DetachFromClocking()
{
    if (!m_observing)
        return;
    m_clocking.DetachObserver(this);
    m_observing = false;
}

bool Mixer::WriteChildren(std::ostream& stream) const
{
    m_available.WriteDescription(stream);
    m_inputs.Write(stream, true);
    m_mixes.Write(stream, true);
    return true;
}

void Mixer::ReadDeviceXml(XmlNode* node)
{
    // A band that the XML doesn't mention counts as available. The attributes are read before the
    // children because the inputs need these flags to set their pins.
    m_bandAvailable = {true, true, true};
    forEachAttribute(node, [&](XmlAttribute* attribute) {
        if (attributeNameIs(attribute, "low"))
            m_bandAvailable[SampleRateBandLow] = attributeAsBool(attribute);
        else if (attributeNameIs(attribute, "mid"))
            m_bandAvailable[SampleRateBandMedium] = attributeAsBool(attribute);
        else if (attributeNameIs(attribute, "high"))
            m_bandAvailable[SampleRateBandHigh] = attributeAsBool(attribute);
    });
    // "inputs" must come before "mixes": a mix gets one input per mixer
    // input that exists when it is made.
    forEachChild(node, [&](XmlNode* child) {
        if (nodeNameIs(child, "inputs"))
            m_inputs.ReadDeviceXml(child, m_bandAvailable);
        else if (nodeNameIs(child, "mixes"))
            m_mixes.ReadDeviceXml(child);
    });
    if (!m_observing)
    {
        m_clocking.AttachObserver(this);
        m_observing = true;
    }
}

void Mixer::RegisterItems(ItemList& items)
{
    // A device without a "mixer" section follows the clocking as well: its
    // mixer is unavailable in every band.
    if (!m_observing)
    {
        m_clocking.AttachObserver(this);
        m_observing = true;
    }
    m_inputs.RegisterItems(items);
    m_mixes.RegisterItems(items);
    m_available.RegisterItem(items);
}

void Mixer::WriteValues(std::ostream& stream)
{
    m_available.WriteValue(stream);
    m_inputs.WriteValues(stream);
    m_mixes.WriteValues(stream);
}

void Mixer::WriteToHardware(HardwareDevice& device)
{
    m_inputs.WriteToHardware(device);
    m_mixes.WriteToHardware(device);
    m_available.ClearDirty();
    ClearDirty();
}

void Mixer::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device)
{
    m_inputs.ReadFromAppSpace(appSpace, device);
    m_mixes.ReadFromAppSpace(appSpace, device);
}

// Clearing each mark before the part runs its own Update leaves a later change free to mark it
// again.
void Mixer::Update(std::ostream& stream, HardwareDevice& device)
{
    if (m_available.TestAndClearDirty())
        m_available.WriteValue(stream);
    if (m_inputs.TestAndClearDirty())
        m_inputs.Update(stream, device);
    if (m_mixes.TestAndClearDirty())
        m_mixes.Update(stream, device);
}

void Mixer::StoreDefaults(PalAppSpace& appSpace)
{
    m_inputs.RouteDefaultInputs();
    m_mixes.StoreDefaults(appSpace);
}

void Mixer::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* element = document.NewElement("mixer");
    parent->InsertEndChild(element);
    m_mixes.SaveSnapshot(element, document);
    m_inputs.SaveSnapshot(element, document);
}

// The sections are found by name, so their order in the file doesn't matter; SaveSnapshot writes
// the mixes first.
void Mixer::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    // The mixer inputs first: the mixes' stereo rules follow their pairing.
    if (const tinyxml2::XMLElement* inputs = element->FirstChildElement("inputs"))
        m_inputs.LoadSnapshot(inputs);
    if (const tinyxml2::XMLElement* mixes = element->FirstChildElement("mixes"))
        m_mixes.LoadSnapshot(mixes);
}

void Mixer::ApplyPreset(const std::string& className, const std::string& modelName, const std::string& presetName)
{
    m_mixes.ApplyPreset(className, modelName, presetName);
    m_inputs.ApplyPreset(className, modelName, presetName);
}

// Other clocking events are ignored. The dirty test passes a waiting availability change on to the
// model even if the value is the same this time. The inputs are asked on each rate change and stay
// quiet unless a source gains or loses its pin.
void Mixer::Notify(uint32_t eventCode, Clocking* clocking)
{
    if (eventCode != ClockingChangeSampleRate || clocking == nullptr)
        return;
    if (m_available.SetAndMark(IsAvailableIn(clocking->SampleRateBand())) || m_available.IsDirty())
        MarkChanged();
    m_inputs.FollowSampleRate();
}

// Destinations are added in the order of the mixer inputs, with the talkback input last, which
// agrees with the index it got in MixerInputs::ReadDeviceXml.
void Mixer::AddRoutes()
{
    Router& router = m_model.RouterFeature();
    for (const auto& mixerInput : m_inputs.List())
    {
        const bool hasPin = mixerInput->Pin(0) != 0 || mixerInput->Pin(1) != 0 || mixerInput->Pin(2) != 0;
        // A mixer input without a pin keeps its place in every table.
        router.AddDestination(hasPin ? mixerInput.get() : nullptr);
    }
    if (MixerInput* talkback = m_inputs.TalkbackMixerInput())
        router.AddDestination(talkback);
}
