#include "server/model/features/Outputs.h"

#include <string_view>

#include <tinyxml2.h>

#include "common/Logging.h"
#include "server/model/AppSpace.h"
#include "server/model/AppStorageBlock.h"
#include "server/model/features/AnalogueOutput.h"
#include "server/model/features/Inputs.h"
#include "server/model/features/Mixes.h"
#include "server/model/features/Router.h"

namespace {

// Outputs whose bits the App Storage words hold, and outputs whose bytes,
// gain words and nickname slots it holds.
constexpr uint32_t kBitOutputs = 32;
constexpr uint32_t kStoredOutputs = AppStorageLayout::kOutputs;

constexpr std::string_view kRightMixSuffix = " (R)";

bool hasBit(uint32_t index)
{
    return index < kBitOutputs;
}
bool hasSlot(uint32_t index)
{
    return index < kStoredOutputs;
}

// The source byte and kind bit of an output: byte 0 is no source, else the
// source's index + 1; the kind bit tells an input (1) from a mix (0).
void storeOutputSource(AppStorage& storage, uint32_t output, uint32_t byte, bool isInput)
{
    if (!hasSlot(output))
        return;
    storage.WriteU8(AppStorageLayout::kOutputSources + output, static_cast<uint8_t>(byte));
    const uint32_t kindOffset = AppStorageLayout::kOutputSourceKinds + output / 8;
    const auto bit = static_cast<uint8_t>(1u << (output % 8));
    const uint8_t kinds = storage.ReadU8(kindOffset);
    storage.WriteU8(kindOffset, isInput ? static_cast<uint8_t>(kinds | bit) : static_cast<uint8_t>(kinds & ~bit));
}

// The input or mix a routing pin is; none for another pin.
Input* asInput(RoutingPin* pin)
{
    return pin != nullptr && pin->Kind() == PinKindInput ? dynamic_cast<Input*>(pin) : nullptr;
}
Mix* asMix(RoutingPin* pin)
{
    return pin != nullptr && pin->Kind() == PinKindMix ? dynamic_cast<Mix*>(pin) : nullptr;
}

void setOutputSourceInput(AppStorage& storage, uint32_t output, uint32_t inputIndex)
{
    storeOutputSource(storage, output, inputIndex + 1, true);
}

void setOutputSourceMix(AppStorage& storage, uint32_t output, uint32_t mixIndex)
{
    storeOutputSource(storage, output, mixIndex + 1, false);
}

void setOutputStereo(AppStorage& storage, uint32_t output, bool on)
{
    if (hasBit(output))
        storage.WriteBit(AppStorageLayout::kOutputStereoWord, output, on);
}

void setOutputMute(AppStorage& storage, uint32_t output, bool on)
{
    if (hasBit(output))
        storage.WriteBit(AppStorageLayout::kOutputMuteWord, output, on);
}

uint32_t outputIndex(const RoutingPin& pin)
{
    return static_cast<uint32_t>(pin.Index());
}

bool isOdd(int32_t index)
{
    return (index % 2) != 0;
}

} // namespace

// ---- Outputs ----

Outputs::Outputs(XmlElement* parent, PalAppSpace& appSpace, Router& router, Clocking& clocking, Inputs* inputs,
                 Mixes* mixes)
    : XmlElement(parent)
    , m_appSpace(appSpace)
    , m_router(router)
    , m_clocking(clocking)
    , m_inputs(inputs)
    , m_mixes(mixes)
{
}

Outputs::~Outputs() = default;

AppStorage& Outputs::Storage()
{
    return m_appSpace.Storage();
}

bool Outputs::WriteChildren(std::ostream& stream) const
{
    for (const auto& output : m_outputs)
        output->Write(stream, true);
    return true;
}

std::unique_ptr<Output> Outputs::CreateOutput(XmlNode* node)
{
    const auto index = static_cast<int32_t>(m_outputs.size());
    const std::string name = nodeName(node);
    if (name == "analogue")
        return std::make_unique<AnalogueOutput>(*this, index, m_velkFamily);
    if (name == "spdif-rca")
        return std::make_unique<SpdifOutputRca>(*this, index, m_velkFamily);
    if (name == "spdif-opt")
        return std::make_unique<SpdifOutputOptical>(*this, index, m_velkFamily);
    if (name == "adat")
        return std::make_unique<AdatOutput>(*this, index, m_velkFamily, m_adatCount++);
    if (name == "loopback")
        return std::make_unique<LoopbackOutput>(*this, index, m_velkFamily);
    if (name == "dante")
        return std::make_unique<DanteOutput>(*this, index, m_velkFamily);
    return nullptr;
}

void Outputs::ObserveClocking()
{
    if (m_observingClocking)
        return;
    m_clocking.AttachObserver(this);
    m_observingClocking = true;
}

void Outputs::ReadDeviceXml(XmlNode* node)
{
    ObserveClocking();
    m_range = readAppSpaceByteField(node);
    forEachChild(node, [this](XmlNode* child) {
        std::unique_ptr<Output> output = CreateOutput(child);
        if (!output)
            return;
        output->ReadDeviceXml(child);
        m_outputs.push_back(std::move(output));
    });
    if (m_outputs.size() % 2 != 0)
        LogAndThrow(BeginError() << "The number of outputs must be even");
    for (size_t index = 0; index < m_outputs.size(); ++index)
        LinkPartners(index);
}

void Outputs::LinkPartners(size_t index)
{
    Output& output = *m_outputs[index];
    if (index % 2 != 0)
    {
        Output& left = *m_outputs[index - 1];
        output.SetLeftPartner(&left);
        left.SetRightPartner(&output);
    }
}

LoopbackOutput& Outputs::AddLoopbackOutput(XmlNode* node)
{
    // Also on a device whose description has no "outputs" section.
    ObserveClocking();
    auto output = std::make_unique<LoopbackOutput>(*this, static_cast<int32_t>(m_outputs.size()), m_velkFamily);
    output->ReadDeviceXml(node);
    LoopbackOutput& added = *output;
    m_outputs.push_back(std::move(output));
    LinkPartners(m_outputs.size() - 1);
    return added;
}

void Outputs::RegisterItems(ItemList& items)
{
    for (const auto& output : m_outputs)
        output->RegisterItems(items);
}

void Outputs::WriteValues(std::ostream& stream)
{
    for (const auto& output : m_outputs)
        output->WriteValues(stream);
}

void Outputs::AddRoutes()
{
    for (const auto& output : m_outputs)
        m_router.AddDestination(output.get());
}

uint32_t Outputs::AnalogueCount() const
{
    uint32_t count = 0;
    for (const auto& output : m_outputs)
    {
        if (output->InterfaceType() == InterfaceTypeAnalogue)
            ++count;
    }
    return count;
}

void Outputs::WriteToHardware(HardwareDevice& device)
{
    for (const auto& output : m_outputs)
        output->WriteToHardware(device);
    ClearDirty();
}

void Outputs::RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t flags)
{
    if (m_range.length != 0)
        m_appSpace.RefreshRegion(device, m_range.offset, m_range.length);
    RefreshFromImage(stream, device, flags);
}

void Outputs::RefreshFromImage(std::ostream& stream, HardwareDevice& device, uint32_t flags)
{
    for (const auto& output : m_outputs)
        output->RefreshFromHardware(stream, device, flags);
}

void Outputs::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device)
{
    for (const auto& output : m_outputs)
        output->ReadFromAppSpace(appSpace, device);
}

void Outputs::Update(std::ostream& stream, HardwareDevice& device)
{
    for (const auto& output : m_outputs)
    {
        if (output->TestAndClearDirty())
            output->Update(stream, device);
    }
}

void Outputs::StoreDefaults(PalAppSpace& appSpace)
{
    for (const auto& output : m_outputs)
        output->StoreDefaults(appSpace);
    StoreDefaultRouting(appSpace);
}

void Outputs::StoreDefaultRouting(PalAppSpace& appSpace)
{
    AppStorage& storage = appSpace.Storage();
    for (uint32_t offset = 0; offset < kStoredOutputs; ++offset)
        storage.WriteU8(AppStorageLayout::kOutputSources + offset, 0);
    for (uint32_t offset = 0; offset < kStoredOutputs / 8; ++offset)
        storage.WriteU8(AppStorageLayout::kOutputSourceKinds + offset, 0);

    const std::vector<PlaybackInput*> noPlayback;
    const std::vector<PlaybackInput*>& playback = m_inputs != nullptr ? m_inputs->PlaybackInputs() : noPlayback;
    const auto setPlayback = [&](uint32_t output, size_t entry) {
        if (entry < playback.size())
            setOutputSourceInput(storage, output, outputIndex(*playback[entry]));
    };

    uint32_t mix = 0;
    for (uint32_t i = 0; i + 1 < m_outputs.size(); i += 2)
    {
        const Output& output = *m_outputs[i];
        if (output.InputIndex() != 0)
        {
            // Both channels of the pair play that input; as a stereo pair the
            // right one follows the input's partner.
            setOutputSourceInput(storage, i, output.InputIndex() - 1);
            setOutputSourceInput(storage, i + 1, output.InputIndex() - 1);
        }
        else if (i == 0 || output.Headphone() != 0)
        {
            setOutputSourceMix(storage, i, mix);
            setOutputSourceMix(storage, i + 1, mix + 1);
            mix += 2;
        }
        else if (i + 1 < playback.size())
        {
            setPlayback(i, i);
            setPlayback(i + 1, i + 1);
        }
        else
        {
            setPlayback(i, 0);
            setPlayback(i + 1, 1);
        }
    }
}

void Outputs::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* element = document.NewElement("outputs");
    parent->InsertEndChild(element);
    for (const auto& output : m_outputs)
        output->SaveSnapshot(element, document);
}

void Outputs::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    // By position: the n-th child element belongs to the n-th output,
    // whatever its name; surplus elements are ignored.
    size_t index = 0;
    for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child != nullptr && index < m_outputs.size();
         child = child->NextSiblingElement(), ++index)
        m_outputs[index]->LoadSnapshot(child);
}

void Outputs::Notify(uint32_t eventCode, Clocking* clocking)
{
    if (eventCode != ClockingChangeSampleRate || clocking == nullptr)
        return;
    const uint32_t band = clocking->SampleRateBand();
    for (const auto& output : m_outputs)
        output->UpdateAvailability(band);
    for (const auto& output : m_outputs)
    {
        if (!output->IsRightOfStereoPair())
            output->FollowSampleRate();
    }
}

bool Outputs::Carries(const Output& output, const RoutingPin* source) const
{
    return output.Carries(source, m_clocking.SampleRateBand());
}

Input* Outputs::FindInputBySourceId(uint32_t id) const
{
    if (id == 0 || m_inputs == nullptr)
        return nullptr;
    for (const auto& input : m_inputs->All())
    {
        if (input->SourceId() == id)
            return input.get();
    }
    for (PlaybackInput* input : m_inputs->PlaybackInputs())
    {
        if (input->SourceId() == id)
            return input;
    }
    return nullptr;
}

Mix* Outputs::FindMixBySourceId(uint32_t id) const
{
    if (id == 0 || m_mixes == nullptr)
        return nullptr;
    for (const auto& mix : m_mixes->List())
    {
        if (mix->SourceId() == id)
            return mix.get();
    }
    return nullptr;
}

Input* Outputs::FindInputByName(const std::string& name) const
{
    return m_inputs != nullptr ? m_inputs->FindInputByName(name) : nullptr;
}

Mix* Outputs::FindMixByName(const std::string& name, bool oddOnly) const
{
    if (m_mixes == nullptr)
        return nullptr;
    for (const auto& mix : m_mixes->List())
    {
        if (oddOnly && !isOdd(mix->Index()))
            continue;
        if (mix->Name() == name)
            return mix.get();
    }
    return nullptr;
}

RoutingPin* Outputs::LeftHalfOf(RoutingPin* source) const
{
    if (Input* input = asInput(source); input != nullptr && m_inputs != nullptr)
    {
        for (const auto& candidate : m_inputs->All())
            if (candidate->StereoPartner() == input)
                return candidate.get();
    }
    if (Mix* mix = asMix(source); mix != nullptr && m_mixes != nullptr)
    {
        for (const auto& candidate : m_mixes->List())
            if (candidate->RightPartner() == mix)
                return candidate.get();
    }
    return nullptr;
}

Input* Outputs::InputAt(uint32_t index) const
{
    return m_inputs != nullptr ? m_inputs->At(index) : nullptr;
}

Mix* Outputs::MixAt(uint32_t index) const
{
    return m_mixes != nullptr ? m_mixes->Find(index) : nullptr;
}

// ---- Output ----

Output::Output(Outputs& owner, int32_t index, bool velkFamily)
    : InputOutputBase(&owner, index)
    , m_owner(owner)
    , m_velkFamily(velkFamily)
    , m_assignMix(this)
    , m_assignTalkbackMix(this)
    , m_mute(this)
    , m_source(this)
    , m_stereo(this)
    , m_nickname(this)
{
}

Output::~Output() = default;

void Output::ReadDeviceXml(XmlNode* node)
{
    InputOutputBase::ReadDeviceXml(node);
    forEachAttribute(node, [this](XmlAttribute* attribute) {
        if (attributeNameIs(attribute, "headphone"))
            m_headphone = attributeAsUint(attribute);
        else if (attributeNameIs(attribute, "input-index"))
            m_inputIndex = attributeAsUint(attribute);
    });
    forEachChild(node, [this](XmlNode* child) {
        if (nodeNameIs(child, "mute"))
            m_muteField = readAppSpaceField(child);
    });
}

void Output::RegisterItems(ItemList& items)
{
    InputOutputBase::RegisterItems(items);
    m_assignMix.RegisterItem(items);
    m_assignTalkbackMix.RegisterItem(items);
    m_mute.RegisterItem(items);
    m_source.RegisterItem(items);
    m_stereo.RegisterItem(items);
    m_nickname.RegisterItem(items);
}

bool Output::WriteChildren(std::ostream& stream) const
{
    InputOutputBase::WriteChildren(stream);
    m_assignMix.WriteDescription(stream);
    m_assignTalkbackMix.WriteDescription(stream);
    m_mute.WriteDescription(stream);
    m_source.WriteDescription(stream);
    m_stereo.WriteDescription(stream);
    m_nickname.WriteDescription(stream);
    return true;
}

void Output::WriteValues(std::ostream& stream)
{
    InputOutputBase::WriteValues(stream);
    if (m_mute.Value())
        m_mute.WriteValue(stream);
    if (m_source.Value() != 0)
        m_source.WriteValue(stream);
    if (m_stereo.Value())
        m_stereo.WriteValue(stream);
    if (!m_nickname.Value().empty())
        m_nickname.WriteValue(stream);
}

// ---- Routing ----

Input* Output::DefaultInput() const
{
    return m_inputIndex != 0 ? m_owner.InputAt(m_inputIndex - 1) : nullptr;
}

uint32_t Output::CurrentSourceId() const
{
    if (m_sourceInput != nullptr)
        return m_sourceInput->SourceId();
    if (m_sourceMix != nullptr)
        return m_sourceMix->SourceId();
    return 0;
}

void Output::TakeSourceId(uint32_t id)
{
    // A client's value is already in the item (and marked); the element
    // still has to join the write pass.
    if (m_source.SetAndMark(id) || m_source.IsDirty())
        MarkChanged();
}

bool Output::SetSource(RoutingPin* source, uint32_t /*band*/)
{
    return SetSource(source);
}

bool Output::SetSource(RoutingPin* source)
{
    const bool stereo = m_stereo.Value();
    if (IsRightOfStereoPair())
        return false;
    // A source this sample rate has no pin for would be silence reported as
    // sound.
    if (!m_owner.Carries(*this, source))
    {
        TRACE(TraceOutputs, Name() << ": no pin for its source at this sample rate");
        return false;
    }

    if (!FitsPairing(source))
        return false;

    uint32_t id = 0;
    if (source == nullptr)
    {
        m_sourceInput = nullptr;
        m_sourceMix = nullptr;
    }
    else if (Input* input = asInput(source))
    {
        m_sourceInput = input;
        m_sourceMix = nullptr;
        id = input->SourceId();
    }
    else if (Mix* mix = asMix(source))
    {
        m_sourceMix = mix;
        m_sourceInput = nullptr;
        id = mix->SourceId();
        mix->SetOutput(this);
        if (!isOdd(Index()))
            mix->SetStereo(stereo);
    }
    else
    {
        LogError("Invalid source type for output ", Name());
        m_sourceInput = nullptr;
        m_sourceMix = nullptr;
    }
    // What was set now wins over a source held for another band. Clients
    // were told none while it was held, so a none set now changes no value:
    // the pass must still route it and write it over the held one in App
    // Storage, or the other bands and a restart would play the held one.
    const bool dropsHeld = m_heldSource != nullptr;
    m_heldSource = nullptr;
    TakeSourceId(id);
    if (dropsHeld)
    {
        m_source.SetDirty();
        MarkChanged();
    }
    if (stereo && m_rightPartner != nullptr)
        RouteRightPartner();
    return true;
}

bool Output::FitsPairing(RoutingPin* source) const
{
    // A stereo pair plays an input pair from its left channel on its left
    // output, and a mix pair from its left mix.
    if (!m_stereo.Value())
        return true;
    if (Input* input = asInput(source))
        return isOdd(input->Index()) == isOdd(Index());
    if (Mix* mix = asMix(source))
        return !isOdd(mix->Index());
    return true;
}

bool Output::SetOrHoldSource(RoutingPin* source)
{
    if (m_owner.Carries(*this, source))
        return SetSource(source);
    if (IsRightOfStereoPair() || (asInput(source) == nullptr && asMix(source) == nullptr) || !FitsPairing(source))
        return false;
    HoldSource(source);
    // Clients are told none; the pass routes the held source (silence in
    // this band) and App Storage keeps it, also when none was told before.
    m_source.SetDirty();
    MarkChanged();
    return true;
}

void Output::RouteRightPartner()
{
    if (m_rightPartner == nullptr)
        return;
    Input* input = m_sourceInput != nullptr ? m_sourceInput->StereoPartner() : nullptr;
    Mix* mix = m_sourceInput == nullptr && m_sourceMix != nullptr ? m_sourceMix->RightPartner() : nullptr;
    m_rightPartner->m_sourceInput = input;
    m_rightPartner->m_sourceMix = mix;
    const uint32_t id = input != nullptr ? input->SourceId() : mix != nullptr ? mix->SourceId() : 0;
    if (m_rightPartner->m_source.SetAndMark(id))
        m_rightPartner->MarkChanged();
}

void Output::TakeSource(uint32_t sourceId)
{
    if (m_source.SetAndMark(sourceId))
        MarkChanged();
    if (Input* input = m_owner.FindInputBySourceId(sourceId))
    {
        m_sourceInput = input;
        m_sourceMix = nullptr;
    }
    else
    {
        m_sourceInput = nullptr;
        m_sourceMix = m_owner.FindMixBySourceId(sourceId);
    }
}

RoutingPin* Output::RoutedSource() const
{
    if (m_sourceInput != nullptr)
        return m_sourceInput;
    if (m_sourceMix != nullptr)
        return m_sourceMix;
    return m_heldSource;
}

void Output::HoldSource(RoutingPin* source)
{
    SetSource(nullptr);
    m_heldSource = source;
}

void Output::FollowSampleRate()
{
    // The device plays silence where a source has no pin: clients are told
    // so rather than shown a source that does not sound, but the choice is
    // kept for a band that carries it again.
    if (m_heldSource != nullptr)
    {
        // A pairing changed meanwhile may no longer take it: the output
        // then stays without a source, and the device is told so.
        if (m_owner.Carries(*this, m_heldSource) && !SetSource(m_heldSource))
        {
            m_heldSource = nullptr;
            m_source.SetDirty();
            MarkChanged();
        }
        return;
    }
    RoutingPin* source = RoutedSource();
    if (!m_owner.Carries(*this, source))
        HoldSource(source);
}

bool Output::RouteSource(uint32_t sourceId)
{
    RoutingPin* source = m_owner.FindInputBySourceId(sourceId);
    if (source == nullptr)
        source = m_owner.FindMixBySourceId(sourceId);
    if (source != nullptr || sourceId == 0)
    {
        if (SetSource(source))
            return true;
    }
    else
        LogError("Source ID ", sourceId, " isn't a mix or an input");
    TRACE(TraceOutputs, "Failed to route source ID " << sourceId << " to output " << Name());
    return false;
}

void Output::ApplyRouting()
{
    // A held source stays in the routing tables: the band that lacks it
    // routes it from pin 0 (silence), the others play it.
    RoutingPin* source = PlayedSource();
    Router& router = m_owner.RouterRef();
    router.SetSource(this, source);
    if (m_stereo.Value() && m_rightPartner != nullptr)
    {
        RoutingPin* partnerSource = nullptr;
        if (Input* input = asInput(source))
            partnerSource = input->StereoPartner();
        else if (Mix* mix = asMix(source))
            partnerSource = mix->RightPartner();
        router.SetSource(m_rightPartner, partnerSource);
    }
}

void Output::AssignMix(bool talkback)
{
    Mixes* mixes = m_owner.MixList();
    if (mixes == nullptr)
        return;
    Mix* mix = mixes->FindMixFor(this);
    if (mix == nullptr)
        return;
    RouteSource(mix->SourceId());
    mix->SetTalkback(talkback);
    if (m_stereo.Value() && m_rightPartner != nullptr && m_rightPartner->SourceMix() != nullptr)
        m_rightPartner->SourceMix()->SetTalkback(talkback);
}

// ---- Stereo ----

void Output::SetStereo(bool value)
{
    if (m_leftPartner != nullptr)
    {
        // A right channel follows its left one and takes no other value,
        // nor a source of its own held for another band.
        const bool leftStereo = m_leftPartner->Stereo().Value();
        if (leftStereo)
            m_heldSource = nullptr;
        if (value != leftStereo)
        {
            // Another pairing (a stored bit that disagrees) gives way to
            // the left's, and clients are told.
            m_stereo.Assign(leftStereo);
            if (m_stereo.IsDirty())
                MarkChanged();
            return;
        }
        if (m_stereo.SetAndMark(value) || m_stereo.IsDirty())
            MarkChanged();
        return;
    }

    m_stereo.SetAndMark(value);
    SyncStereoPartner();
    if (!value)
    {
        if (m_rightPartner != nullptr)
        {
            m_rightPartner->Source().SetDirty();
            m_rightPartner->MarkChanged();
        }
        if (m_sourceMix != nullptr)
        {
            m_sourceMix->SetStereo(false);
            if (m_rightPartner != nullptr)
                m_rightPartner->RouteSource(0);
        }
        else if (m_sourceInput != nullptr && m_sourceInput->StereoPartner() != nullptr && m_rightPartner != nullptr)
            m_rightPartner->TakeSource(m_sourceInput->StereoPartner()->SourceId());
        else if (Input* held = asInput(m_heldSource); held != nullptr && m_rightPartner != nullptr)
            m_rightPartner->m_heldSource = held->StereoPartner(); // as it would have taken it
    }
    else
    {
        // A pair plays a source pair from its left half: a left channel that
        // played the right half of an input or mix pair now plays the whole
        // pair (held for a band that lacks it; nothing when there is no such
        // pair).
        if (RoutingPin* source = RoutedSource(); source == m_heldSource || FitsPairing(source))
        {
            if (m_sourceMix != nullptr)
                m_sourceMix->SetStereo(true);
        }
        else if (RoutingPin* left = m_owner.LeftHalfOf(source); left == nullptr || !SetOrHoldSource(left))
            SetSource(nullptr);
        // The right channel plays the right half of what the left plays:
        // none when the left has no source.
        RouteRightPartner();
    }
    MarkChanged();
}

void Output::SyncStereoPartner()
{
    if (m_rightPartner == nullptr)
        return;
    if (m_rightPartner->Mute().SetAndMark(m_mute.Value()))
        m_rightPartner->MarkChanged();
    m_rightPartner->SetStereo(m_stereo.Value());
    if (!m_velkFamily && m_rightPartner->Nickname().SetAndMark(m_nickname.Value()))
        m_rightPartner->MarkChanged();
}

bool Output::HasPendingRoutingChange() const
{
    return m_source.IsDirty() || m_stereo.IsDirty() || m_mute.IsDirty();
}

bool Output::HasRoutedSource() const
{
    return m_source.Value() != 0 || m_heldSource != nullptr;
}

bool Output::IsSilent() const
{
    return !HasRoutedSource() || m_mute.Value();
}

// ---- Item agents ----

void Output::LogRightChannelRefusal(const char* what) const
{
    LogError("Attempt to change ", what, " on the Right stereo channel (", Name(), ")");
}

void Output::ItemChanged(AssignMixCommandItem&)
{
    AssignMix(false);
}

void Output::ItemChanged(AssignTalkbackMixCommandItem&)
{
    AssignMix(true);
}

void Output::ItemChanged(MuteControlItem&)
{
    if (IsRightOfStereoPair())
    {
        LogRightChannelRefusal("mute");
        m_mute.RefuseSet();
        return;
    }
    if (m_stereo.Value() && m_rightPartner != nullptr && m_rightPartner->Mute().SetAndMark(m_mute.Value()))
        m_rightPartner->MarkChanged();
    MarkChanged();
}

void Output::ItemChanged(SourceIdControlItem&)
{
    // A refused source is answered with the one the output plays (none
    // while it holds one for another band), so no client shows a source the
    // device does not play.
    if (IsRightOfStereoPair())
    {
        LogRightChannelRefusal("source");
        m_source.RefuseSet();
        return;
    }
    if (!RouteSource(m_source.Value()))
    {
        m_source.Assign(CurrentSourceId());
        m_source.SetDirty();
        MarkChanged();
    }
}

bool Output::HearsRepeatedSet(const SourceIdControlItem&) const
{
    // The item reports none while a source is held for another band: a
    // client's none then drops the held one, as a preset's or a snapshot's
    // does (what was set wins).
    return m_heldSource != nullptr;
}

void Output::ItemChanged(StereoControlItem&)
{
    // A right channel follows its left one: a client's other pairing is
    // refused.
    if (m_leftPartner != nullptr && m_stereo.Value() != m_leftPartner->Stereo().Value())
    {
        m_stereo.RefuseSet();
        return;
    }
    SetStereo(m_stereo.Value());
}

void Output::ItemChanged(NameControlItem&)
{
    if (IsRightOfStereoPair() && !m_velkFamily)
    {
        LogRightChannelRefusal("nickname");
        m_nickname.RefuseSet();
        return;
    }
    MarkChanged();
}

// ---- Write pass ----

std::string Output::StoredNickname() const
{
    const uint32_t index = outputIndex(*this);
    if (!hasSlot(index))
        return {};
    return m_owner.AppSpaceImage().Storage().ReadString(AppStorageLayout::kOutputNicknames +
                                                            AppStorageLayout::kNicknameSlotSize * index,
                                                        AppStorageLayout::kNicknameSlotSize);
}

void Output::ReloadStoredNickname(std::ostream& stream)
{
    if (hasSlot(outputIndex(*this)) && m_nickname.Assign(StoredNickname()))
        m_nickname.WriteValue(stream);
}

void Output::WriteNickname(std::ostream& stream)
{
    if (!m_nickname.TestAndClearDirty())
        return;
    const uint32_t index = outputIndex(*this);
    if (m_nickname.Value().size() > kMaxNicknameLength)
        m_nickname.Assign(StoredNickname());
    else if (hasSlot(index) && m_nickname.Value() != StoredNickname())
        m_owner.Storage().WriteString(AppStorageLayout::kOutputNicknames + AppStorageLayout::kNicknameSlotSize * index,
                                      m_nickname.Value(), AppStorageLayout::kNicknameSlotSize);
    m_nickname.WriteValue(stream);
}

void Output::WriteMute()
{
    if (m_muteField)
        m_owner.AppSpaceImage().WriteUint32ToField(m_mute.Value() ? 1u : 0u, *m_muteField);
    else
        setOutputMute(m_owner.Storage(), outputIndex(*this), m_mute.Value());
}

void Output::Update(std::ostream& stream, HardwareDevice& device)
{
    InputOutputBase::Update(stream, device);
    if (m_mute.IsDirty())
        WriteMute();

    if (IsRightOfStereoPair())
    {
        // The left channel drives this one (stereo, mute and, outside the
        // Velk family, the nickname): clients learn what it took from here,
        // and its nickname slot keeps it, so a restart gives what was told.
        WriteNickname(stream);
        if (m_stereo.TestAndClearDirty())
            m_stereo.WriteValue(stream);
        if (m_mute.TestAndClearDirty())
            m_mute.WriteValue(stream);
        return;
    }

    const uint32_t index = outputIndex(*this);
    AppStorage& storage = m_owner.Storage();
    if (HasPendingRoutingChange())
        ApplyRouting();
    if (m_source.IsDirty())
    {
        // A held source is still the user's choice, kept across restarts.
        RoutingPin* source = RoutedSource();
        if (Input* input = asInput(source))
            setOutputSourceInput(storage, index, outputIndex(*input));
        else if (Mix* mix = asMix(source))
            setOutputSourceMix(storage, index, outputIndex(*mix));
        else
            storeOutputSource(storage, index, 0, false);
    }
    if (m_stereo.IsDirty())
    {
        setOutputStereo(storage, index, m_stereo.Value());
        if (!isOdd(Index()))
            setOutputStereo(storage, index + 1, m_stereo.Value());
    }
    WriteNickname(stream);
    const bool stereoChanged = m_stereo.IsDirty();
    if (m_source.TestAndClearDirty())
        m_source.WriteValue(stream);
    // The right channel of a stereo pair is driven from here; clients learn
    // its new source with this output's.
    if (m_stereo.Value() && m_rightPartner != nullptr && (stereoChanged || m_rightPartner->Source().IsDirty()))
    {
        m_rightPartner->Source().ClearDirty();
        m_rightPartner->Source().WriteValue(stream);
    }
    if (m_stereo.TestAndClearDirty())
        m_stereo.WriteValue(stream);
    if (m_mute.TestAndClearDirty())
        m_mute.WriteValue(stream);
}

// ---- Reading and defaults ----

void Output::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice&)
{
    const uint32_t index = outputIndex(*this);
    const AppStorage& storage = appSpace.Storage();
    m_heldSource = nullptr;

    // Outputs without a bit keep the default of a fresh block: stereo.
    SetStereo(hasBit(index) ? storage.ReadBit(AppStorageLayout::kOutputStereoWord, index) : true);

    if (!IsRightOfStereoPair() && hasSlot(index))
    {
        const uint32_t byte = storage.ReadU8(AppStorageLayout::kOutputSources + index);
        const bool isInput =
            (storage.ReadU8(AppStorageLayout::kOutputSourceKinds + index / 8) & (1u << (index % 8))) != 0;
        RoutingPin* source = nullptr;
        if (byte != 0)
            source = isInput ? static_cast<RoutingPin*>(m_owner.InputAt(byte - 1)) : m_owner.MixAt(byte - 1);
        // A stored source that the device's rate has no pin for is held,
        // not taken, and the block keeps it for a band that carries it.
        if (m_owner.Carries(*this, source))
            SetSource(source);
        else
            HoldSource(source);
    }

    if (hasSlot(index))
        m_nickname.Assign(StoredNickname());

    if (m_muteField)
        m_mute.Assign(appSpace.ReadFieldAsUint32(*m_muteField) != 0);
    else
        m_mute.Assign(hasBit(index) && storage.ReadBit(AppStorageLayout::kOutputMuteWord, index));
}

void Output::RefreshFromHardware(std::ostream& stream, HardwareDevice&, uint32_t)
{
    if (!m_muteField)
        return;
    if (m_mute.Assign(m_owner.AppSpaceImage().ReadFieldAsUint32(*m_muteField) != 0))
        m_mute.WriteValue(stream);
}

void Output::WriteToHardware(HardwareDevice& device)
{
    InputOutputBase::WriteToHardware(device);
    if (!IsRightOfStereoPair())
        ApplyRouting();
    m_nickname.ClearDirty();
    m_source.ClearDirty();
    m_stereo.ClearDirty();
    if (m_muteField)
        m_owner.AppSpaceImage().WriteUint32ToField(m_mute.Value() ? 1u : 0u, *m_muteField);
    m_mute.ClearDirty();
    ClearDirty();
}

void Output::StoreDefaults(PalAppSpace& appSpace)
{
    const uint32_t index = outputIndex(*this);
    AppStorage& storage = appSpace.Storage();
    setOutputStereo(storage, index, true);
    setOutputMute(storage, index, false);
    if (hasSlot(index))
        storage.WriteU32(AppStorageLayout::kOutputGainWords + 4 * index, 0);
}

// ---- Snapshots ----

void Output::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* element = document.NewElement(ElementName());
    element->SetAttribute("stereo", m_stereo.Value());
    element->SetAttribute("mute", m_mute.Value());
    if (!IsRightOfStereoPair())
    {
        // A source held for another band is the user's choice: it is saved
        // as one played.
        std::string source;
        RoutingPin* routed = RoutedSource();
        if (Input* input = asInput(routed))
            source = input->Name();
        else if (Mix* mix = asMix(routed))
            source = mix->Name() + (isOdd(mix->Index()) ? std::string(kRightMixSuffix) : "");
        element->SetAttribute("source", source.c_str());
    }
    element->SetAttribute("nickname", m_nickname.Value().c_str());
    SaveSnapshotAttributes(element);
    parent->InsertEndChild(element);
}

void Output::SaveSnapshotAttributes(tinyxml2::XMLElement*) const {}

void Output::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    if (const char* nickname = element->Attribute("nickname"))
    {
        if (m_nickname.SetAndMark(nickname))
            MarkChanged();
    }
    if (const auto stereo = snapshotBool(firstSnapshotAttribute(element, "stereo")))
        SetStereo(*stereo);
    if (const char* text = element->Attribute("source"))
    {
        // A source the band has no pin for is held for a band that carries
        // it, as a change of rate holds it.
        const std::string source(text);
        if (source.empty())
            SetSource(nullptr);
        else if (Input* input = m_owner.FindInputByName(source))
            SetOrHoldSource(input);
        else
        {
            // A right mix is saved as its name followed by " (R)".
            const size_t suffix = source.find(kRightMixSuffix);
            Mix* mix = suffix != std::string::npos && suffix > 0 ? m_owner.FindMixByName(source.substr(0, suffix), true)
                                                                 : m_owner.FindMixByName(source, false);
            if (mix != nullptr)
                SetOrHoldSource(mix);
        }
    }
    if (const auto mute = snapshotBool(firstSnapshotAttribute(element, "mute")))
    {
        if (m_mute.SetAndMark(*mute))
            MarkChanged();
    }
}

// ---- Output kinds ----

void SpdifOutputOptical::ReadDeviceXml(XmlNode* node)
{
    Output::ReadDeviceXml(node);
    uint32_t port = 0;
    forEachAttribute(node, [&port](XmlAttribute* attribute) {
        if (attributeNameIs(attribute, "optical"))
            port = attributeAsUint(attribute);
    });
    SetPortAndChannel(port, 0);
}

AdatOutput::AdatOutput(Outputs& owner, int32_t index, bool velkFamily, uint32_t adatNumber)
    : OpticalOutput(owner, index, velkFamily)
{
    SetPortAndChannel(adatNumber / 8, adatNumber % 8);
}
