/*
 * Decides which analogue outputs follow the hardware control groups, from either a chosen monitor
 * preset or a selection of output pairs, and keeps that choice in App Storage. Both ways lead to
 * an OutputMapping, indexed by output, whose entries are a group number or -1; a preset gain
 * strategy turns it into SetHardwareControl calls. The two ways share one stored word,
 * kMonitorWord, which holds a preset number for the first and a bit mask of pairs for the second.
 * While group 0 has the alternative speakers enabled, they take the place of the preset mapping,
 * and m_lastAltEnable makes sure it is applied again afterwards. The outputs must exist before
 * ReadDeviceXml runs, because the pairs are built from their list.
 */
#include "server/model/features/Monitoring.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include <rapidxml/rapidxml.hpp>
#include <tinyxml2.h>

#include "common/Logging.h"
#include "server/model/AppSpace.h"
#include "server/model/AppStorageBlock.h"
#include "server/model/features/AnalogueOutput.h"
#include "server/model/features/Outputs.h"
#include "server/model/features/Router.h"

namespace {

// A mapping token as a decimal number: leading blanks skipped, trailing
// characters ignored, the low 16 bits kept.
int16_t mappingEntry(const std::string& token)
{
    // An 'x' anywhere in the token means the output belongs to no group.
    if (token.find('x') != std::string::npos)
        return -1;
    const char* text = token.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not reset it on success, so an old ERANGE would
    // otherwise be taken for a failure of this call.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text)
        throw std::invalid_argument("invalid stoi argument");
    // Where long has 64 bits, strtol accepts values that an int32_t cannot hold, so the range is
    // checked as well as errno.
    if (errno == ERANGE || value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        throw std::out_of_range("stoi argument out of range");
    // Only the low 16 bits count: "65535" becomes -1 and so reads as unmapped, while "65536"
    // becomes 0.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu));
}

// Splits the text at its commas; the position of a token is the index of the output it is for.
// "0,0,1,x" gives {0, 0, 1, -1}. An empty token, as in "0,,1", after a trailing comma or from an
// empty text, makes mappingEntry throw.
OutputMapping parseMapping(const std::string& text)
{
    OutputMapping mapping;
    size_t start = 0;
    for (;;)
    {
        const size_t comma = text.find(',', start);
        mapping.push_back(
            mappingEntry(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos)
            return mapping;
        start = comma + 1;
    }
}

// The last attribute of that name, empty when there is none.
std::string lastAttribute(XmlNode* node, const char* name)
{
    std::string value;
    forEachAttribute(node, [&](XmlAttribute* attribute) {
        // The walk does not stop at a match, so a later attribute of the same name replaces an
        // earlier one.
        if (attributeNameIs(attribute, name))
            value = attributeValue(attribute);
    });
    return value;
}

// Outputs past the end of the mapping count as unmapped. A negative index turns into a huge size_t
// and fails the same size test, so it never reaches the subscript.
bool isMapped(const OutputMapping& mapping, const Output& output)
{
    const auto index = static_cast<size_t>(output.Index());
    return index < mapping.size() && mapping[index] >= 0;
}

// Calls the function for the analogue outputs in list order and passes over the other kinds.
template <typename Function>
void forEachAnalogue(Outputs& outputs, Function function)
{
    for (const auto& output : outputs.List())
    {
        if (auto* analogue = dynamic_cast<AnalogueOutput*>(output.get()))
            function(*analogue);
    }
}

} // namespace

// ---- Preset list ----

void Monitoring::PresetList::ReadDeviceXml(XmlNode* node)
{
    // The mappings are kept beside the enum entries, keyed by the entry's value. An entry without
    // a mapping is not stored here, and the base class still reads the whole node afterwards.
    forEachChild(node, [this](XmlNode* child) {
        const std::string name = lastAttribute(child, "value");
        const std::string mapping = lastAttribute(child, "mapping");
        if (!name.empty() && !mapping.empty())
            m_mappings[name] = parseMapping(mapping);
    });
    EnumList::ReadDeviceXml(node);
}

// An unknown name gives an empty mapping, which the strategies treat as "no output is mapped".
OutputMapping Monitoring::PresetList::GetMapping(const std::string& name) const
{
    const auto found = m_mappings.find(name);
    return found != m_mappings.end() ? found->second : OutputMapping();
}

// ---- Preset gain strategies ----

void Monitoring::QuindelPresetGainStrategy::ApplyPresetGains(bool applyMute, bool mute, const OutputMapping& mapping,
                                                             Outputs& outputs)
{
    // Only whether an output is mapped matters here; the group number is not looked at and the
    // gains stay as they are.
    forEachAnalogue(outputs, [&](AnalogueOutput& output) {
        output.SetHardwareControl(isMapped(mapping, output), applyMute, mute);
    });
}

void Monitoring::VelkPresetGainStrategy::ApplyPresetGains(bool applyMute, bool mute, const OutputMapping& mapping,
                                                          Outputs& outputs)
{
    // Outputs of group 0 are held back in the first pass, because they may first have to be
    // brought to one common gain. The largest float is just the start of the minimum; it is never
    // set as a gain, since an empty list leaves the last loop with nothing to do.
    float lowest = std::numeric_limits<float>::max();
    std::vector<AnalogueOutput*> collected;
    forEachAnalogue(outputs, [&](AnalogueOutput& output) {
        if (!isMapped(mapping, output))
            output.SetHardwareControl(false, applyMute, mute);
        else if (mapping[static_cast<size_t>(output.Index())] != 0)
            output.SetHardwareControl(true, applyMute, mute);
        else
        {
            collected.push_back(&output);
            lowest = std::min(lowest, output.Gain().Value());
        }
    });

    // Counted after the first pass, so that outputs it has just released no longer count as
    // controlled.
    size_t controlled = 0;
    forEachAnalogue(outputs, [&](AnalogueOutput& output) {
        if (output.HardwareControl().Value())
            ++controlled;
    });
    const auto wanted =
        static_cast<size_t>(std::count_if(mapping.begin(), mapping.end(), [](int16_t entry) { return entry != -1; }));
    // As many outputs are under control as the mapping names, so the gains of group 0 are left
    // alone.
    if (controlled >= wanted)
        return;
    // Group 0 joins at its lowest gain, so none of its outputs is turned up. With the mapping {0,
    // 0}, gains of -10 and -20 and neither output controlled, 0 is less than 2 and both go to -20
    // before control is switched on.
    for (AnalogueOutput* output : collected)
    {
        output->SetGain(lowest);
        output->SetHardwareControl(true, applyMute, mute);
    }
}

// ---- Monitor group pairs ----

MonitorGroupPair::MonitorGroupPair(MonitorGroupPairs& owner, uint32_t number)
    : XmlElement(&owner)
    , m_owner(owner)
    , m_number(number)
    , m_selected(this)
{
}

bool MonitorGroupPair::WriteChildren(std::ostream& stream) const
{
    m_selected.WriteDescription(stream);
    return true;
}

// Clears the mark of the item too, but answers for the element alone. A change that is to reach
// the clients must therefore mark the pair itself, as ItemChanged and LoadSnapshot do.
bool MonitorGroupPair::TestAndClearDirty()
{
    m_selected.ClearDirty();
    return XmlElement::TestAndClearDirty();
}

void MonitorGroupPair::ItemChanged(MonitorGroupControlItem&)
{
    // SelectPair applies and stores the selection; it answers false when the stored word stays the
    // same, and then there is nothing to report.
    if (m_owner.SelectPair(m_number, m_selected.Value()) && !IsDirty())
        MarkChanged();
}

MonitorGroupPairs::MonitorGroupPairs(XmlElement* parent, Outputs& outputs, AppStorage& storage,
                                     SelectionCallback callback)
    : XmlElement(parent)
    , m_outputs(outputs)
    , m_storage(storage)
    , m_selectionCallback(std::move(callback))
{
}

MonitorGroupPairs::~MonitorGroupPairs() = default;

bool MonitorGroupPairs::WriteChildren(std::ostream& stream) const
{
    for (const auto& pair : m_pairs)
        pair->Write(stream, true);
    return true;
}

void MonitorGroupPairs::ReadDeviceXml(XmlNode*)
{
    // The node is not read: the pairs follow from the outputs. Each even output that is analogue,
    // no headphone and no monitor starts a pair. Pairs are numbered from 0 in list order, and that
    // number is also the bit in the stored mask and the place in MappingOf.
    for (const auto& output : m_outputs.List())
    {
        const auto* analogue = dynamic_cast<const AnalogueOutput*>(output.get());
        if (output->Index() % 2 != 0 || analogue == nullptr || analogue->Headphone() != 0 || analogue->IsMonitor())
            continue;
        m_pairs.push_back(std::make_unique<MonitorGroupPair>(*this, static_cast<uint32_t>(m_pairs.size())));
    }
}

void MonitorGroupPairs::RegisterItems(ItemList& items)
{
    for (const auto& pair : m_pairs)
        pair->RegisterItems(items);
}

void MonitorGroupPairs::WriteValues(std::ostream& stream)
{
    for (const auto& pair : m_pairs)
        pair->WriteValues(stream);
}

void MonitorGroupPairs::ReadFromAppSpace(PalAppSpace&, HardwareDevice&)
{
    // Without pairs the word may hold a preset number, which must not be taken for a mask.
    if (!m_pairs.empty())
        ApplySelection(m_storage.ReadU16(AppStorageLayout::kMonitorWord));
}

void MonitorGroupPairs::Update(std::ostream& stream, HardwareDevice&)
{
    for (const auto& pair : m_pairs)
    {
        if (pair->TestAndClearDirty())
            pair->Selected().WriteValue(stream);
    }
}

// The first six entries are fixed to groups 0 to 2; each pair then adds two entries, 0 when
// selected and -1 when not. Mask 5 with three pairs gives {0, 0, 1, 1, 2, 2, 0, 0, -1, -1, 0, 0}.
// The mask has 16 bits, so a pair numbered 16 or above is never selected, and the test of k also
// keeps the shift in range.
OutputMapping MonitorGroupPairs::MappingOf(uint16_t mask) const
{
    OutputMapping mapping{0, 0, 1, 1, 2, 2};
    for (size_t k = 0; k < m_pairs.size(); ++k)
    {
        const int16_t group = k < 16 && (mask & (1u << k)) != 0 ? 0 : -1;
        mapping.push_back(group);
        mapping.push_back(group);
    }
    return mapping;
}

// Brings the items and the outputs in line with a mask; storing the word is left to the caller.
// The items come first because GetHardwareControlGroup reads them, so a lookup made during the
// callback finds the new selection.
void MonitorGroupPairs::ApplySelection(uint16_t mask)
{
    for (size_t k = 0; k < m_pairs.size(); ++k)
        m_pairs[k]->Selected().Assign(k < 16 && (mask & (1u << k)) != 0);
    if (m_selectionCallback)
        m_selectionCallback(MappingOf(mask), true);
}

// Changes one bit of the stored mask and applies the whole mask: with 1 stored, selecting pair 2
// gives 5. A pair numbered 16 or above has no bit, so the word stays as it was and ApplySelection
// sets its item back to unselected.
bool MonitorGroupPairs::SelectPair(uint32_t pair, bool selected)
{
    const uint16_t old = m_storage.ReadU16(AppStorageLayout::kMonitorWord);
    const auto bit = static_cast<uint16_t>(pair < 16 ? 1u << pair : 0u);
    const auto selection = static_cast<uint16_t>(selected ? old | bit : old & ~bit);
    ApplySelection(selection);
    m_storage.WriteU16(AppStorageLayout::kMonitorWord, selection);
    // The selection has been applied again even when it is unchanged; only the marking is skipped.
    if (selection == old)
        return false;
    if (!IsDirty())
        MarkChanged();
    return true;
}

// Builds the mask from the items rather than from the stored word; bit k stands for pair k, as in
// ApplySelection.
uint16_t MonitorGroupPairs::SelectionMask() const
{
    uint16_t mask = 0;
    for (size_t k = 0; k < m_pairs.size() && k < 16; ++k)
    {
        if (m_pairs[k]->Selected().Value())
            mask = static_cast<uint16_t>(mask | (1u << k));
    }
    return mask;
}

void MonitorGroupPairs::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    if (m_pairs.empty())
        return;
    tinyxml2::XMLElement* element = document.NewElement("monitor-group-pairs");
    element->SetAttribute("monitoring", static_cast<unsigned>(SelectionMask()));
    parent->InsertEndChild(element);
}

void MonitorGroupPairs::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    if (m_pairs.empty())
        return;
    int value = 0;
    // A missing or unreadable attribute leaves the present selection as it is.
    if (element->QueryIntAttribute("monitoring", &value) != tinyxml2::XML_SUCCESS)
        return;
    const auto mask = static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu);
    // The items are compared and marked before ApplySelection. Once it has assigned the new
    // values, SetAndMark would find no difference and the clients would not be told.
    for (size_t k = 0; k < m_pairs.size(); ++k)
    {
        MonitorGroupPair& pair = *m_pairs[k];
        if (pair.Selected().SetAndMark(k < 16 && (mask & (1u << k)) != 0))
            pair.MarkChanged();
    }
    m_storage.WriteU16(AppStorageLayout::kMonitorWord, mask);
    ApplySelection(mask);
}

// ---- Monitoring ----

Monitoring::Monitoring(XmlElement* parent, Outputs& outputs, AppStorage& storage)
    : XmlElement(parent)
    , m_presets(this)
    , m_hardwareControls(*this)
    , m_preset(this)
    , m_outputs(outputs)
    , m_storage(storage)
    , m_monitorGroupPairs(this, outputs, storage, [this](const OutputMapping& mapping, bool applyMute) {
        ApplyPairMapping(mapping, applyMute);
    })
{
    // The lookup captures this object, which is why the destructor has to take it out of the
    // outputs again.
    m_outputs.SetHardwareControlGroupLookup([this](const Output& output) { return GetHardwareControlGroup(output); });
}

Monitoring::~Monitoring()
{
    // The outputs are held by reference and can live on, so they must not keep a lookup into a
    // destroyed object.
    m_outputs.SetHardwareControlGroupLookup({});
    m_outputs.SetHardwareControlDecided(false);
}

bool Monitoring::WriteChildren(std::ostream& stream) const
{
    if (HasHardwareControls())
        m_hardwareControls.Write(stream, true);
    if (HasPresets())
        m_presets.Write(stream, true);
    m_monitorGroupPairs.Write(stream, true);
    return true;
}

void Monitoring::ReadDeviceXml(XmlNode* node)
{
    if (const XmlAttribute* flexible = node->first_attribute("flexible-monitoring"))
        m_flexibleMonitoring = attributeAsBool(flexible);
    // Presets and controls are read before the pairs and the group check below, which depends on
    // what all of them have found.
    forEachChild(node, [this](XmlNode* child) {
        if (nodeNameIs(child, m_presets.ElementName()))
            m_presets.ReadDeviceXml(child);
        else if (nodeNameIs(child, "hardware-controls"))
            m_hardwareControls.ReadDeviceXml(child);
    });
    forEachAttribute(node, [this](XmlAttribute* attribute) { m_monitoringRegion.ReadAttribute(attribute); });
    if (m_flexibleMonitoring)
        m_monitorGroupPairs.ReadDeviceXml(node);

    // Presets, pairs and the talkback switch all act through group 0.
    if (m_hardwareControls.GroupCount() == 0 &&
        (HasPresets() || m_monitorGroupPairs.Count() != 0 || m_hardwareControls.HasTalkback()))
        LogAndThrow(BeginError() << "The monitoring section has presets, monitor pairs or talkback but no "
                                    "hardware-controls group");
    // Tells the outputs whether their hardware control is decided here, by a preset or a pair
    // selection; the destructor takes this back.
    m_outputs.SetHardwareControlDecided(HasPresets() || m_monitorGroupPairs.Count() != 0);
}

void Monitoring::RegisterItems(ItemList& items)
{
    if (HasHardwareControls())
        m_hardwareControls.RegisterItems(items);
    if (HasPresets())
    {
        // The id of the list is the number of items registered so far, so it is taken before the
        // preset item is added.
        m_presets.SetId(static_cast<uint32_t>(items.size()));
        m_preset.RegisterItem(items);
    }
    m_monitorGroupPairs.RegisterItems(items);
}

void Monitoring::WriteValues(std::ostream& stream)
{
    if (HasHardwareControls())
        m_hardwareControls.WriteValues(stream);
    if (HasPresets())
        m_preset.WriteValue(stream);
    m_monitorGroupPairs.WriteValues(stream);
}

bool Monitoring::Offers(const std::string& text) const
{
    return m_presets.Offers(text, "Monitor preset");
}

void Monitoring::ItemChanged(MonitorPresetControlItem&)
{
    // The outputs stay as the held preset put them. The client shows what it
    // sent until told otherwise: it is answered with the held one.
    if (!m_presets.TakeOffered(m_preset, "Monitor preset"))
        return;
    // The mark is set even when the mapping turns out to be the one already in force, since the
    // preset's own value may still have changed.
    ApplyMonitorPreset(m_preset.Value(), true);
    MarkChanged();
}

// Puts the outputs into the state the preset asks for, unless the alternative speakers are
// enabled. It depends on the switches of group 0 as well as on the name, so RefreshFromHardware
// calls it with an unchanged preset too. Without group 0 or a strategy it does nothing.
void Monitoring::ApplyMonitorPreset(const std::string& text, bool applyMute)
{
    HardwareControlGroup* groupZero = GroupZero();
    if (groupZero == nullptr || !m_presetStrategy)
        return;
    const bool altEnable = groupZero->AltEnable().Value();
    const bool mute = groupZero->Mute().Value();
    const OutputMapping mapping = m_presets.GetMapping(text);
    // The previous state is taken before it is overwritten, and ahead of every later return, so
    // that leaving the alternative speakers is noticed exactly once.
    const bool wasAlt = m_lastAltEnable;
    m_lastAltEnable = altEnable;

    if (altEnable)
    {
        // The alternative speakers replace the preset: the main pair alone
        // follows the front panel.
        forEachAnalogue(m_outputs, [&](AnalogueOutput& output) {
            if (output.Index() == 0 || output.Index() == 1)
            {
                output.SuppressHardwareControlRouting();
                // The second test catches an item that already holds true but still carries a
                // mark, so that its output gets marked as well.
                if (output.HardwareControl().SetAndMark(true) || output.HardwareControl().IsDirty())
                {
                    if (!output.IsDirty())
                        output.MarkChanged();
                }
            }
            else
                output.SetHardwareControl(false, applyMute, mute);
        });
        // m_currentMapping and the stored number keep describing the preset while it is replaced.
        return;
    }

    if (!HasPresets() && m_monitorGroupPairs.Count() != 0)
    {
        // Flexible monitoring has no preset to go back to: the pair
        // selection comes back instead.
        if (wasAlt)
            m_monitorGroupPairs.ApplySelection(m_storage.ReadU16(AppStorageLayout::kMonitorWord));
        // Returns in either case: without presets the mapping is empty, and going on with it could
        // release every output.
        return;
    }

    // An unchanged mapping needs no work, except after the alternative speakers: they moved the
    // outputs without touching m_currentMapping, so the equal mapping has to be applied again.
    if (mapping == m_currentMapping && !wasAlt)
        return;
    m_currentMapping = mapping;
    m_presetStrategy->ApplyPresetGains(applyMute, mute, mapping, m_outputs);
    StorePresetNumber(text);
}

// The number of a preset is its option text or, when that is empty, its value. ReadFromAppSpace
// finds the preset again by this number. A name that is not in the list leaves the word alone.
void Monitoring::StorePresetNumber(const std::string& text)
{
    const XmlEnumElement* entry = m_presets.Find(text);
    if (entry == nullptr)
        return;
    const std::string& number = entry->Option().empty() ? entry->Value() : entry->Option();
    uint32_t value = 0;
    if (!readXmlUint(number.c_str(), value))
        ThrowError(BeginError() << "Enum does not evaluate to uint");
    m_storage.WriteU16(AppStorageLayout::kMonitorWord, static_cast<uint16_t>(value & 0xFFFFu));
}

// Finds the group an output follows at present, or null. Presets take precedence over flexible
// monitoring. This must agree with MappingOf: among the fixed outputs, index 3 gives group 1, and
// the output three places after the first paired one gives pair 1, which follows group 0 while
// selected.
HardwareControlGroup* Monitoring::GetHardwareControlGroup(const Output& output) const
{
    if (output.Index() < 0)
        return nullptr;
    const auto index = static_cast<size_t>(output.Index());
    if (HasPresets())
    {
        const OutputMapping mapping = m_presets.GetMapping(m_preset.Value());
        if (index < mapping.size() && mapping[index] >= 0)
            return m_hardwareControls.Group(static_cast<size_t>(mapping[index]));
        return nullptr;
    }
    if (m_flexibleMonitoring)
    {
        if (index < kFixedOutputs)
            return m_hardwareControls.Group(index / 2);
        MonitorGroupPair* pair = m_monitorGroupPairs.Pair((index - kFixedOutputs) / 2);
        return pair != nullptr && pair->Selected().Value() ? GroupZero() : nullptr;
    }
    return nullptr;
}

void Monitoring::ApplyPairMapping(const OutputMapping& mapping, bool applyMute)
{
    HardwareControlGroup* groupZero = GroupZero();
    if (groupZero == nullptr || !m_presetStrategy)
        return;
    // The fixed part of a flexible mapping names groups 0 to 2; a device
    // with fewer groups leaves the outputs of the missing ones alone, as
    // GetHardwareControlGroup does.
    OutputMapping existing = mapping;
    // Negative entries are tested first, since the cast would make them huge. With one group, {0,
    // 0, 1, 1, 2, 2, 0, 0} becomes {0, 0, -1, -1, -1, -1, 0, 0}; a strategy that counts the
    // entries other than -1 then does not wait for the missing groups.
    for (auto& group : existing)
        if (group >= 0 && static_cast<size_t>(group) >= m_hardwareControls.GroupCount())
            group = -1;
    m_presetStrategy->ApplyPresetGains(applyMute, groupZero->Mute().Value(), existing, m_outputs);
}

// The three names are ignored: the default is the first entry of the preset list. It is applied
// when it differs from the held preset or when the item is still marked from an earlier set.
void Monitoring::ApplyPreset(const std::string&, const std::string&, const std::string&)
{
    if (!HasPresets())
        return;
    if (m_preset.SetAndMark(m_presets.Entries().front().Value()) || m_preset.IsDirty())
    {
        ApplyMonitorPreset(m_preset.Value(), true);
        MarkChanged();
    }
}

void Monitoring::WriteToHardware(HardwareDevice& device)
{
    if (HasHardwareControls())
        m_hardwareControls.WriteToHardware(device);
    m_monitorGroupPairs.WriteToHardware(device);
    ClearDirty();
}

void Monitoring::RefreshMonitorRoutes(HardwareDevice& device)
{
    // The routes of output 2 (the alternative speakers' left channel) and
    // its partner, read from the router entries that hold them (their route
    // indices, not their pins: a router has 32 or 64 entries, a pin such as
    // 0x102 is far past them); a device without them or without a router
    // has none.
    if (m_outputs.Count() < 3)
        return;
    const Output& output = m_outputs.At(2);
    try
    {
        if (!device.SupportsRouting())
            return;
        Router& router = m_outputs.RouterRef();
        const Output* partner = output.RightPartner();
        for (uint32_t band = 0; band < Router::kBands; ++band)
        {
            // A band in which output 2 has no pin or no route is skipped, for the partner as well.
            const uint32_t index = output.RouteIndex(band);
            if (output.Pin(band) == 0 || index == kNoRoute)
                continue;
            Router::RoutingTable& table = router.Table(band);
            // Both entries in one read when they are neighbours, as they are
            // when the pair's routes were added together.
            const bool partnerNext = partner != nullptr && partner->RouteIndex(band) == index + 1;
            // With route indices 4 and 5 one read returns both words; with 4 and 9 the partner
            // needs a read of its own, whose single word is at position 0.
            const std::vector<uint32_t> words = device.GetRouter(band, index, partnerNext ? 2 : 1);
            table.SetSourceFromWord(&output, words, 0);
            if (partnerNext)
                table.SetSourceFromWord(partner, words, 1);
            else if (partner != nullptr && partner->Pin(band) != 0 && partner->RouteIndex(band) != kNoRoute)
                table.SetSourceFromWord(partner, device.GetRouter(band, partner->RouteIndex(band), 1), 0);
        }
    }
    catch (const std::exception& error)
    {
        // A failed read is only logged, so the rest of the refresh goes on; routes read before the
        // failure keep their new sources.
        LogError("Error reading the monitor routes: ", error.what());
    }
}

void Monitoring::RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t flags)
{
    // A region of length 0 means there is nothing to refresh in the App Space image.
    if (m_monitoringRegion.length != 0)
        m_outputs.AppSpaceImage().RefreshRegion(device, m_monitoringRegion.offset, m_monitoringRegion.length);
    RefreshMonitorRoutes(device);
    if (HasHardwareControls())
    {
        m_hardwareControls.RefreshFromHardware(stream, device, flags);
        // Follows the refresh of the controls, because the alternative speakers or the mute of
        // group 0 may have changed on the device. When nothing has changed, ApplyMonitorPreset
        // returns early.
        ApplyMonitorPreset(m_preset.Value(), true);
    }
}

void Monitoring::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device)
{
    if (HasPresets())
    {
        const uint16_t number = m_storage.ReadU16(AppStorageLayout::kMonitorWord);
        // A number that no entry has is logged, and the held preset and the outputs stay as they
        // are.
        if (const XmlEnumElement* entry = m_presets.FindByNumber(number))
        {
            m_preset.Assign(entry->Value());
            ApplyMonitorPreset(entry->Value(), true);
        }
        else
            LogError("Unknown monitor preset stored in device");
    }
    if (HasHardwareControls())
        m_hardwareControls.ReadFromAppSpace(appSpace, device);
    // Called without a test, since it leaves the stored word alone when there are no pairs.
    m_monitorGroupPairs.ReadFromAppSpace(appSpace, device);
}

// Writes out only what is marked, and each mark is cleared by the test that finds it. The pairs
// are asked one by one only if their container is marked, which is why SelectPair marks the
// container besides the pair.
void Monitoring::Update(std::ostream& stream, HardwareDevice& device)
{
    if (HasHardwareControls() && m_hardwareControls.TestAndClearDirty())
        m_hardwareControls.Update(stream, device);
    if (HasPresets() && m_preset.TestAndClearDirty())
        m_preset.WriteValue(stream);
    if (m_monitorGroupPairs.TestAndClearDirty())
        m_monitorGroupPairs.Update(stream, device);
}

void Monitoring::StoreDefaults(PalAppSpace& appSpace)
{
    // Only the stored word is set; the preset item and the outputs take it over when
    // ReadFromAppSpace runs.
    if (HasPresets())
        m_storage.WriteU16(AppStorageLayout::kMonitorWord, kDefaultPresetNumber);
    if (HasHardwareControls())
        m_hardwareControls.StoreDefaults(appSpace);
}

void Monitoring::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* element = document.NewElement("monitoring");
    parent->InsertEndChild(element);
    if (HasPresets())
        element->SetAttribute("preset", m_preset.Value().c_str());
    m_monitorGroupPairs.SaveSnapshot(element, document);
    m_hardwareControls.SaveSnapshot(element, document);
}

// Loads the preset first, then the pairs, then the hardware controls. A part that is missing from
// the snapshot leaves the preset or the pairs as they are.
void Monitoring::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    if (HasPresets())
    {
        // A preset saved on a model that offers others is left out, and the
        // clients are told the preset held, as after a client's set of it;
        // the rest of the snapshot still loads.
        if (const char* preset = element->Attribute("preset"); preset != nullptr && !Offers(preset))
        {
            m_preset.SetDirty();
            MarkChanged();
        }
        else if (preset != nullptr)
        {
            m_preset.SetAndMark(preset);
            if (m_preset.IsDirty())
            {
                // Here applyMute is false, whereas ItemChanged, ApplyPreset and the reads from the
                // device pass true.
                ApplyMonitorPreset(m_preset.Value(), false);
                MarkChanged();
            }
        }
    }
    if (const tinyxml2::XMLElement* pairs = element->FirstChildElement("monitor-group-pairs"))
        m_monitorGroupPairs.LoadSnapshot(pairs);
    // Gets the monitoring element itself, not a child, to match SaveSnapshot, which hands the
    // controls the same element to write into.
    m_hardwareControls.LoadSnapshot(element);
}
