/*
 * Ties the device's monitor knobs and their dim, mute and alternative speaker switches, plus one
 * talkback switch, to the items clients see. ReadDeviceXml creates the groups and their fields,
 * and everything else depends on that having run. RefreshFromHardware carries device changes to
 * the clients, while Update carries client changes to the device and echoes them. Both clear an
 * item's dirty flag as they handle it, so a change is not sent back where it came from. A gain
 * strategy for each group converts between decibels and the field's number, and a turned knob also
 * moves the analogue outputs that follow it.
 */
#include "server/model/features/HardwareControls.h"

#include <cmath>
#include <sstream>
#include <string>

#include <rapidxml/rapidxml.hpp>
#include <tinyxml2.h>

#include "common/Logging.h"
#include "server/model/AppSpace.h"
#include "server/model/features/AnalogueOutput.h"
#include "server/model/features/Monitoring.h"
#include "server/model/features/Outputs.h"
#include "server/model/features/Router.h"

namespace {

uint32_t asBit(bool value)
{
    return value ? 1u : 0u;
}

// Bools appear in the trace lines as 0 or 1.
int traceBool(bool value)
{
    return value ? 1 : 0;
}

} // namespace

// Brings only this field's bytes from the device into the image, so that a read straight
// afterwards sees the present state.
void refreshFieldBytes(PalAppSpace& image, HardwareDevice& device, const AppSpaceField& field)
{
    image.RefreshRegion(device, field.offset, field.ByteCount());
}

// ---- Gain strategies ----

uint32_t QuindelGainStrategy::ToDeviceValue(float decibels) const
{
    // Not a number, or any level from 0 dB up, is no attenuation: a negative
    // attenuation would reach the field as a large one.
    if (std::isnan(decibels) || decibels >= 0.0f)
        return 0;
    // The field holds whole decibels of attenuation as a positive number: -12.4 dB becomes 12, and
    // -12.5 dB becomes 13 because halves round away from zero.
    const double attenuation = -std::round(static_cast<double>(decibels));
    // Converting a double beyond the range of uint32_t is undefined, so very low levels, minus
    // infinity among them, stop at the largest value.
    if (attenuation >= 4294967295.0)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(attenuation);
}

float QuindelGainStrategy::ToDecibels(uint32_t value) const
{
    // The value is widened before the sign changes, because negating an unsigned 12 would wrap
    // round instead of giving -12.
    return static_cast<float>(-static_cast<double>(value));
}

// Here the field holds the level itself as a signed 16-bit number in the low half: -12.4 dB rounds
// to -12 and is stored as 65524 (0xFFF4). Going through uint16_t keeps the sign bits out of the
// upper half of the result.
uint32_t VelkGainStrategy::ToDeviceValue(float decibels) const
{
    float level = decibels;
    // The limits are applied before the conversion to int16_t, which is undefined for a float out
    // of range. Not a number fails every comparison, so it needs its own test.
    if (std::isnan(decibels) || decibels >= kHighest)
        level = kHighest;
    else if (decibels <= kLowest)
        level = kLowest;
    const auto rounded = static_cast<int16_t>(std::round(level));
    return static_cast<uint16_t>(rounded);
}

float VelkGainStrategy::ToDecibels(uint32_t value) const
{
    // The upper half is masked off and the sign restored, so 0xFFF4 reads as -12 dB.
    return static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFFu)));
}

// ---- HardwareControlGroup ----

HardwareControlGroup::HardwareControlGroup(HardwareControls& owner)
    : XmlElement(&owner)
    , m_owner(owner)
    , m_gain(this, kInitialGain)
    , m_dim(this)
    , m_mute(this)
    , m_alt(this)
    , m_altEnable(this)
    , m_gainStrategy(std::make_unique<QuindelGainStrategy>())
{
}

PalAppSpace& HardwareControlGroup::Image() const
{
    return m_owner.Image();
}

bool HardwareControlGroup::ReadBool(const AppSpaceField& field) const
{
    return Image().ReadFieldAsUint32(field) != 0;
}

void HardwareControlGroup::WriteBool(const AppSpaceField& field, bool value)
{
    Image().WriteUint32ToField(asBit(value), field);
}

// The item's level goes through the group's strategy, so the same -12 dB is written as 12 or as
// 65524 depending on the device family.
void HardwareControlGroup::WriteGainField()
{
    Image().WriteUint32ToField(m_gainStrategy->ToDeviceValue(m_gain.Value()), m_gainField);
}

void HardwareControlGroup::WriteAttributes(std::ostream& stream) const
{
    writeXmlAttribute(stream, "exclusive", m_exclusive ? "true" : "false");
    // A separate stream keeps the precision setting away from the caller's stream. Precision 5
    // means five significant digits, not decimals: -12.3456 is written as -12.346 and -64 stays
    // -64.
    std::ostringstream minimum;
    minimum.precision(5);
    minimum << m_minGain;
    writeXmlAttribute(stream, "min-gain", minimum.str());
    std::ostringstream maximum;
    maximum.precision(5);
    maximum << m_maxGain;
    writeXmlAttribute(stream, "max-gain", maximum.str());
}

bool HardwareControlGroup::WriteChildren(std::ostream& stream) const
{
    m_gain.WriteDescription(stream);
    m_dim.WriteDescription(stream);
    m_mute.WriteDescription(stream);
    // The alternative speaker items exist for clients only when the device description names their
    // fields. RegisterItems and WriteValues use the same conditions, so no value is sent for an
    // item that was never described.
    if (m_altEnableField)
        m_altEnable.WriteDescription(stream);
    if (m_altField)
        m_alt.WriteDescription(stream);
    return true;
}

void HardwareControlGroup::RegisterItems(ItemList& items)
{
    m_gain.RegisterItem(items);
    m_dim.RegisterItem(items);
    m_mute.RegisterItem(items);
    if (m_altEnableField)
        m_altEnable.RegisterItem(items);
    if (m_altField)
        m_alt.RegisterItem(items);
}

// Only what differs from the starting state is sent: a gain still at kInitialGain and switches
// that are off are left out. The dirty flags are not touched, so a pending change still reaches
// Update.
void HardwareControlGroup::WriteValues(std::ostream& stream)
{
    if (m_gain.Value() != kInitialGain)
        m_gain.WriteValue(stream);
    if (m_dim.Value())
        m_dim.WriteValue(stream);
    if (m_mute.Value())
        m_mute.WriteValue(stream);
    if (m_altEnableField && m_altEnable.Value())
        m_altEnable.WriteValue(stream);
    if (m_altField && m_alt.Value())
        m_alt.WriteValue(stream);
}

// Loads the items from the image as it stands, without fetching from the device and without
// reporting to clients.
void HardwareControlGroup::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice&)
{
    bool changed = m_gain.SetAndMark(m_gainStrategy->ToDecibels(appSpace.ReadFieldAsUint32(m_gainField)));
    m_levelRead = true;
    // The call stands before "|| changed" on purpose. The other way round, an earlier change would
    // short-circuit the expression and this item would not be read.
    changed = m_mute.SetAndMark(appSpace.ReadFieldAsUint32(m_muteField) != 0) || changed;
    changed = m_dim.SetAndMark(appSpace.ReadFieldAsUint32(m_dimField) != 0) || changed;
    if (m_altEnableField)
        changed = m_altEnable.SetAndMark(appSpace.ReadFieldAsUint32(*m_altEnableField) != 0) || changed;
    if (m_altField)
    {
        // Alt counts only together with alt-enable, which is why alt-enable is read first: a
        // device holding alt 1 and alt-enable 0 gives alt off.
        const bool alt = m_altEnable.Value() && appSpace.ReadFieldAsUint32(*m_altField) != 0;
        changed = m_alt.SetAndMark(alt) || changed;
    }
    if (changed)
        MarkGroupChanged();
    TRACE(TraceMonitorControls, "Initialised: Dim = " << traceBool(m_dim.Value()) << ", Mute = "
                                                      << traceBool(m_mute.Value()) << ", Monitor = " << m_gain.Value());
}

void HardwareControlGroup::WriteToHardware(HardwareDevice&)
{
    // The knob and its switches are the device's: only what the server
    // decides about the alternative speakers is written.
    m_gain.ClearDirty();
    m_dim.ClearDirty();
    m_mute.ClearDirty();
    if (m_altEnableField)
    {
        WriteBool(*m_altEnableField, m_altEnable.Value());
        m_altEnable.ClearDirty();
    }
    if (m_altField)
    {
        WriteBool(*m_altField, EffectiveAlt());
        m_alt.ClearDirty();
    }
    // The routing is brought in line even when alt-enable did not change, since the router and
    // outputs may not match the switch yet.
    if (m_altEnableField)
        ApplyAltEnable(m_altEnable.Value());
    ClearDirty();
}

void HardwareControlGroup::MoveFollowingOutputs()
{
    // Only the outputs this group drives: on a device with several knobs a
    // headphone knob must not move the speakers.
    Outputs& outputs = m_owner.OutputList();
    for (const auto& output : outputs.List())
    {
        // Outputs of other kinds give a null pointer here and are passed over, as are analogue
        // outputs whose hardware control is switched off.
        auto* analogue = dynamic_cast<AnalogueOutput*>(output.get());
        if (analogue != nullptr && analogue->HardwareControl().Value() &&
            outputs.HardwareControlGroupOf(*analogue) == this)
            analogue->SetGain(m_gain.Value());
    }
}

float HardwareControlGroup::HeldLevel(float level) const
{
    // Within the knob's range, then as the field holds it (whole dB in the
    // family's form).
    float limited = level;
    // Not a number becomes the lowest level here. If it reached the strategy, it would come out as
    // no attenuation, the loudest result.
    if (std::isnan(limited) || limited < m_minGain)
        limited = m_minGain;
    else if (limited > m_maxGain)
        limited = m_maxGain;
    // The round trip shows what the field can really hold. With a range of -64 to 0 dB, -70.3 is
    // first limited to -64, and -12.4 goes to 12 and comes back as -12.
    return m_gainStrategy->ToDecibels(m_gainStrategy->ToDeviceValue(limited));
}

void HardwareControlGroup::ItemChanged(GainControlItem&)
{
    // A client turns the knob from afar: the level is the one the knob's
    // field holds (whole dB, within the knob's range), which is what clients
    // are told, and the outputs under the knob take it in this pass, as when
    // the knob itself turns.
    m_gain.Assign(HeldLevel(m_gain.Value()));
    MoveFollowingOutputs();
    MarkGroupChanged();
}

// Sets the level from within the server. The group is marked only when the held level differs, but
// the outputs are moved every time, so one that has drifted from the knob is brought back.
void HardwareControlGroup::TurnTo(float level)
{
    if (m_gain.SetAndMark(HeldLevel(level)))
        MarkGroupChanged();
    MoveFollowingOutputs();
}

// Takes over what the device's knob and switches say and reports the differences. Gain, mute and
// dim are read from the image as it is, so they are only as fresh as its bytes; the two
// alternative speaker fields are fetched here first.
void HardwareControlGroup::RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t)
{
    PalAppSpace& image = Image();

    m_gain.SetAndMark(m_gainStrategy->ToDecibels(image.ReadFieldAsUint32(m_gainField)));
    m_levelRead = true;
    // Clearing the flag here keeps Update from writing the device's own level back to it. Mute and
    // dim below work the same way.
    if (m_gain.TestAndClearDirty())
    {
        m_gain.WriteValue(stream);
        MoveFollowingOutputs();
    }

    m_mute.SetAndMark(ReadBool(m_muteField));
    if (m_mute.TestAndClearDirty())
        m_mute.WriteValue(stream);
    m_dim.SetAndMark(ReadBool(m_dimField));
    if (m_dim.TestAndClearDirty())
        m_dim.WriteValue(stream);

    // Alt-enable is handled before alt, because the alt block below depends on its new value.
    if (m_altEnableField)
    {
        refreshFieldBytes(image, device, *m_altEnableField);
        m_altEnable.SetAndMark(ReadBool(*m_altEnableField));
        if (m_altEnable.TestAndClearDirty())
        {
            // When alt-enable comes on, 0 is written to the alt field, so that an old setting does
            // not select the alternative speakers.
            if (m_altEnable.Value() && m_altField)
                WriteBool(*m_altField, false);
            m_altEnable.WriteValue(stream);
            // Alt never stays on without alt-enable.
            if (!m_altEnable.Value() && m_alt.Assign(false))
                m_alt.WriteValue(stream);
            ApplyAltEnable(m_altEnable.Value());
        }
    }

    if (m_altField)
    {
        refreshFieldBytes(image, device, *m_altField);
        const bool alt = ReadBool(*m_altField);
        if (!m_altEnable.Value())
        {
            // The write is made only when the field is set, so an idle device does not get one
            // with every refresh. The item is left alone, as alt has no effect without alt-enable.
            if (alt)
                WriteBool(*m_altField, false);
        }
        else
        {
            m_alt.SetAndMark(alt);
            if (m_alt.TestAndClearDirty())
                m_alt.WriteValue(stream);
        }
    }

    TRACE(TraceMonitorControls, "Read: Dim = " << traceBool(m_dim.Value()) << ", Mute = " << traceBool(m_mute.Value())
                                               << ", Monitor = " << m_gain.Value());
}

// Writes each dirty item to its field and echoes it to the clients. Alt-enable must come before
// alt, since switching it off can make alt dirty in the same pass.
void HardwareControlGroup::Update(std::ostream& stream, HardwareDevice&)
{
    if (m_gain.TestAndClearDirty())
    {
        WriteGainField();
        m_gain.WriteValue(stream);
    }
    if (m_dim.TestAndClearDirty())
    {
        WriteBool(m_dimField, m_dim.Value());
        m_dim.WriteValue(stream);
    }
    if (m_mute.TestAndClearDirty())
    {
        WriteBool(m_muteField, m_mute.Value());
        m_mute.WriteValue(stream);
    }
    if (m_altEnableField && m_altEnable.TestAndClearDirty())
    {
        WriteBool(*m_altEnableField, m_altEnable.Value());
        m_altEnable.WriteValue(stream);
        // Marking alt lets the block below write and report it straight away. With both switches
        // on, a client that turns alt-enable off is therefore told that both are off in one pass.
        if (!m_altEnable.Value() && m_alt.Value())
            m_alt.SetAndMark(false);
        ApplyAltEnable(m_altEnable.Value());
    }
    if (m_altField && m_alt.TestAndClearDirty())
    {
        // A client's alt without alt-enable is refused: the echo says off.
        if (!m_altEnable.Value())
            m_alt.Assign(false);
        WriteBool(*m_altField, EffectiveAlt());
        m_alt.WriteValue(stream);
    }
    TRACE(TraceMonitorControls, "Wrote: Dim = " << traceBool(m_dim.Value()) << ", Mute = " << traceBool(m_mute.Value())
                                                << ", Gain = " << m_gain.Value());
}

// Only dim and mute are stored; the gain and the alternative speakers stay as they are when a
// snapshot is loaded. A group that is not snapshotable adds no element at all, and the loading
// side skips such groups to match.
void HardwareControlGroup::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    if (!m_snapshotable)
        return;
    // The document owns the new element, so nothing is freed here.
    tinyxml2::XMLElement* element = document.NewElement("hardware-controls");
    element->SetAttribute("dim", m_dim.Value());
    element->SetAttribute("mute", m_mute.Value());
    parent->InsertEndChild(element);
}

// A missing or unreadable attribute leaves its item unchanged, so an incomplete snapshot does not
// switch anything off. The element must not be null.
void HardwareControlGroup::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    bool changed = false;
    bool value = false;
    if (element->QueryBoolAttribute("dim", &value) == tinyxml2::XML_SUCCESS)
        changed = m_dim.SetAndMark(value);
    if (element->QueryBoolAttribute("mute", &value) == tinyxml2::XML_SUCCESS)
        changed = m_mute.SetAndMark(value) || changed;
    // Marked items are not enough: the update pass looks only into groups that are marked
    // themselves.
    if (changed)
        MarkGroupChanged();
}

// Makes the second pair of outputs play what the first pair plays while alt-enable is on, and
// gives it back its own routing when it goes off. Outputs 0 and 1 are the main speakers, 2 and 3
// the alternative ones; with fewer than four outputs there is nothing to link.
void HardwareControlGroup::ApplyAltEnable(bool on)
{
    Outputs& outputs = m_owner.OutputList();
    if (outputs.Count() < 4)
        return;
    Output& main0 = outputs.At(0);
    Output& main1 = outputs.At(1);
    Output& alt0 = outputs.At(2);
    Output& alt1 = outputs.At(3);

    Router& router = outputs.RouterRef();
    // A null target removes the link, so the same two calls serve both directions.
    router.LinkRoutes(&main0, on ? &alt0 : nullptr);
    router.LinkRoutes(&main1, on ? &alt1 : nullptr);
    if (on)
        alt0.SetStereo(true);
    else
    {
        // Unlinked, the alternative speakers play their own sources again.
        alt0.ApplyRouting();
        // The right half of a stereo pair is not routed on its own; only a separate mono output
        // needs its own call.
        if (!alt1.IsRightOfStereoPair())
            alt1.ApplyRouting();
    }
    // The first alternative output is disabled while alt-enable is on, so its state should be the
    // opposite of the switch. If it already is, a repeated call leaves it alone and does not mark
    // the router tables again.
    if (alt0.IsEnabled() != !on)
    {
        alt0.SetEnabled(!on);
        // The linked routes reach the device with the next pass.
        for (uint32_t band = 0; band < Router::kBands; ++band)
            router.Table(band).SetDirty();
        router.SetDirty();
    }
}

// ---- HardwareControls ----

HardwareControls::HardwareControls(Monitoring& monitoring)
    : XmlElement(&monitoring)
    , m_monitoring(monitoring)
    , m_talkback(this)
{
}

HardwareControls::~HardwareControls() = default;

Outputs& HardwareControls::OutputList() const
{
    return m_monitoring.OutputList();
}

PalAppSpace& HardwareControls::Image() const
{
    return m_monitoring.OutputList().AppSpaceImage();
}

bool HardwareControls::WriteChildren(std::ostream& stream) const
{
    for (const auto& group : m_groups)
        group->Write(stream, true);
    if (m_talkbackField)
        m_talkback.WriteDescription(stream);
    return true;
}

// Groups are kept in the order of the description, which loading a snapshot relies on. They are
// held by pointer, so a growing list does not move a group whose items point back to it.
void HardwareControls::ReadDeviceXml(XmlNode* node)
{
    forEachChild(node, [this](XmlNode* child) {
        if (nodeNameIs(child, "group"))
        {
            m_groups.push_back(std::make_unique<HardwareControlGroup>(*this));
            CreateGroup(*m_groups.back(), child);
        }
        else if (nodeNameIs(child, "talkback"))
            m_talkbackField = readAppSpaceField(child);
    });
}

// Fills a new group from its node. Child elements give the field positions, and the presence of
// the alt and alt-enable elements is what turns those features on.
void HardwareControls::CreateGroup(HardwareControlGroup& group, XmlNode* node)
{
    forEachChild(node, [&group](XmlNode* child) {
        if (nodeNameIs(child, "gain"))
            group.m_gainField = readAppSpaceField(child);
        else if (nodeNameIs(child, "dim"))
            group.m_dimField = readAppSpaceField(child);
        else if (nodeNameIs(child, "mute"))
            group.m_muteField = readAppSpaceField(child);
        else if (nodeNameIs(child, "alt-enable"))
            group.m_altEnableField = readAppSpaceField(child);
        else if (nodeNameIs(child, "alt"))
            group.m_altField = readAppSpaceField(child);
    });

    const XmlAttribute* knob = node->first_attribute("knob");
    const XmlAttribute* strategy = node->first_attribute("strategy");
    ReadGroupAttributes(group, node);

    if (knob != nullptr)
    {
        // Any other text leaves the knob kind as the group was created with.
        const std::string kind = attributeValue(knob);
        if (kind == "pot")
            group.m_knobKind = HardwareControlGroup::KnobPot;
        else if (kind == "encoder")
            group.m_knobKind = HardwareControlGroup::KnobEncoder;
    }

    // The last group decides the preset strategy of the whole monitoring.
    if (strategy != nullptr && attributeValue(strategy) == "velk")
    {
        group.m_gainStrategy = std::make_unique<VelkGainStrategy>();
        m_monitoring.SetPresetStrategy(std::make_unique<Monitoring::VelkPresetGainStrategy>());
    }
    else
    {
        // This branch also serves a missing strategy attribute and any text other than "velk".
        group.m_gainStrategy = std::make_unique<QuindelGainStrategy>();
        m_monitoring.SetPresetStrategy(std::make_unique<Monitoring::QuindelPresetGainStrategy>());
    }
}

// An attribute that is absent leaves the group's default in place.
void HardwareControls::ReadGroupAttributes(HardwareControlGroup& group, XmlNode* node)
{
    if (const XmlAttribute* attribute = node->first_attribute("exclusive"))
        group.m_exclusive = attributeAsBool(attribute);
    if (const XmlAttribute* attribute = node->first_attribute("min-gain"))
        parseXmlFloat(group.m_minGain, attribute->value());
    if (const XmlAttribute* attribute = node->first_attribute("max-gain"))
        parseXmlFloat(group.m_maxGain, attribute->value());
    if (const XmlAttribute* attribute = node->first_attribute("snapshotable"))
        group.m_snapshotable = attributeAsBool(attribute);
}

// Works from the groups and the talkback field, so the device description has to be read before
// this is called.
void HardwareControls::RegisterItems(ItemList& items)
{
    for (const auto& group : m_groups)
        group->RegisterItems(items);
    if (m_talkbackField)
        m_talkback.RegisterItem(items);
}

void HardwareControls::WriteValues(std::ostream& stream)
{
    for (const auto& group : m_groups)
        group->WriteValues(stream);
    // Unlike the switches of a group, talkback is sent even when it is off.
    if (m_talkbackField)
        m_talkback.WriteValue(stream);
}

void HardwareControls::ReadFromAppSpace(PalAppSpace& appSpace, HardwareDevice& device)
{
    for (const auto& group : m_groups)
        group->ReadFromAppSpace(appSpace, device);
    if (m_talkbackField && m_talkback.SetAndMark(appSpace.ReadFieldAsUint32(*m_talkbackField) != 0))
        MarkChanged();
}

// The groups leave their knob state to the device, but talkback follows the server: its item is
// written out whether or not it is dirty.
void HardwareControls::WriteToHardware(HardwareDevice& device)
{
    for (const auto& group : m_groups)
        group->WriteToHardware(device);
    if (m_talkbackField)
    {
        Image().WriteUint32ToField(asBit(m_talkback.Value()), *m_talkbackField);
        m_talkback.ClearDirty();
    }
    ClearDirty();
}

void HardwareControls::RefreshFromHardware(std::ostream& stream, HardwareDevice& device, uint32_t flags)
{
    for (const auto& group : m_groups)
        group->RefreshFromHardware(stream, device, flags);
    if (m_talkbackField)
    {
        // The talkback bytes are fetched just before they are read, so a switch pressed on the
        // device shows up in this pass.
        refreshFieldBytes(Image(), device, *m_talkbackField);
        m_talkback.SetAndMark(Image().ReadFieldAsUint32(*m_talkbackField) != 0);
        if (m_talkback.TestAndClearDirty())
            m_talkback.WriteValue(stream);
    }
}

void HardwareControls::Update(std::ostream& stream, HardwareDevice& device)
{
    for (const auto& group : m_groups)
    {
        // A group is entered only when it is marked itself, even if its items are dirty. The mark
        // is cleared before the call, so one raised during the update survives for the next pass.
        if (group->TestAndClearDirty())
            group->Update(stream, device);
    }
    if (m_talkbackField && m_talkback.TestAndClearDirty())
    {
        Image().WriteUint32ToField(asBit(m_talkback.Value()), *m_talkbackField);
        m_talkback.WriteValue(stream);
    }
}

// Only the groups take part; talkback has no stored default here.
void HardwareControls::StoreDefaults(PalAppSpace& appSpace)
{
    for (const auto& group : m_groups)
        group->StoreDefaults(appSpace);
}

void HardwareControls::SaveSnapshot(tinyxml2::XMLElement* parent, tinyxml2::XMLDocument& document)
{
    for (const auto& group : m_groups)
        group->SaveSnapshot(parent, document);
}

// Saved elements carry no group name and are matched by order. With three groups of which the
// second is not snapshotable, the first element goes to the first group and the second element to
// the third group. Surplus elements are ignored, and groups without an element keep their state.
void HardwareControls::LoadSnapshot(const tinyxml2::XMLElement* element)
{
    auto group = m_groups.begin();
    for (const tinyxml2::XMLElement* child = element->FirstChildElement("hardware-controls"); child != nullptr;
         child = child->NextSiblingElement("hardware-controls"))
    {
        // The skip mirrors SaveSnapshot, which writes nothing for these groups; without it, later
        // elements would land in the wrong group.
        while (group != m_groups.end() && !(*group)->IsSnapshotable())
            ++group;
        if (group == m_groups.end())
            return;
        (*group)->LoadSnapshot(child);
        ++group;
    }
}

void HardwareControls::ItemChanged(TalkbackControlItem&)
{
    // One mark is enough for the pass, since Update then checks the talkback item's own dirty
    // flag.
    if (!IsDirty())
        MarkChanged();
}
