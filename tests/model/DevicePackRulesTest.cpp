// The device pack check: every description file of resources/Devices read
// as a file (no server) and held to the rules of kRules below: the rules its
// family follows (tests/support/FamilyRules.h) and the rules every
// description follows. Each broken rule is one line naming the model, the
// item and the rule. The same check run on copies of a reference file, each
// broken in one way, shows that every rule catches what it states.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "tests/support/FamilyRules.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::FamilyRules;
using tinyxml2::XMLElement;

std::filesystem::path devicesFolder()
{
    return testsupport::sourceDir() / "resources" / "Devices";
}

// A missing attribute counts as 0, which the rules read as "not there": pin 0 means no channel in
// that band. Base 0 lets stoul take the prefix into account, so "0x40C" gives 1036, "12" gives 12
// and a leading zero means octal ("010" is 8). Text that starts with no number, the empty string
// included, makes stoul throw, which ends the running test with an exception instead of a rule
// line.
uint32_t number(const char* text)
{
    return text == nullptr ? 0 : uint32_t(std::stoul(text, nullptr, 0));
}

// A channel's pin in each band: "pin" sets all three, "pin-m" the medium and
// high, "pin-h" the high band, in document order.
std::array<uint32_t, 3> pinsOf(const XMLElement& element)
{
    // The attributes are walked in the order the file writes them, not looked up by name, because
    // a later one overwrites what an earlier one set. pin="0x40C" pin-h="0" gives {0x40C, 0x40C,
    // 0}; written the other way round, "pin" would set the high band again and undo the "pin-h".
    std::array<uint32_t, 3> pins{0, 0, 0};
    for (const auto* attribute = element.FirstAttribute(); attribute; attribute = attribute->Next())
    {
        const std::string name = attribute->Name();
        if (name == "pin")
            pins = {number(attribute->Value()), number(attribute->Value()), number(attribute->Value())};
        else if (name == "pin-m")
            pins[1] = pins[2] = number(attribute->Value());
        else if (name == "pin-h")
            pins[2] = number(attribute->Value());
    }
    return pins;
}

// A null parent gives an empty list, so callers can pass the result of a failed lookup straight in
// and loop over nothing. Without a name every child element is listed, in document order, and the
// position in that list is the index by which other elements refer to an input or output. The
// pointers belong to the document and last only as long as it does.
std::vector<const XMLElement*> children(const XMLElement* parent, const char* name = nullptr)
{
    std::vector<const XMLElement*> list;
    if (parent != nullptr)
        for (const auto* child = parent->FirstChildElement(name); child; child = child->NextSiblingElement(name))
            list.push_back(child);
    return list;
}

// An entry without a value stays in the list as an empty string, so the result has as many
// elements as the list has entries. A null list gives no values.
std::vector<std::string> enumValues(const XMLElement* list)
{
    std::vector<std::string> values;
    for (const auto* entry : children(list, "enum"))
        values.emplace_back(entry->Attribute("value") ? entry->Attribute("value") : "");
    return values;
}

bool contains(const std::vector<std::string>& list, const std::string& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The element name stands in for a missing name attribute, so a nameless channel can still be
// pointed out in a rule line; several such channels of one kind then read alike.
std::string channelName(const XMLElement& element)
{
    return element.Attribute("name") ? element.Attribute("name") : element.Name();
}

// One router entry: what fills it (a record output of an input, an output,
// a mixer input) and the channel's name.
struct Entry
{
    std::string kind; // "record", "output", "mixer"
    std::string name;
    // Output entries fill this too, with the output's own element name, or "loopback" for the
    // loopback pair. The check of the "Playback" meter row relies on that to tell analogue outputs
    // from the others. Mixer entries leave it empty.
    std::string inputKind; // for a record output: the element name of the input it records
};

// A field of the description as bits of the application space.
struct Field
{
    std::string item;
    uint64_t first = 0;
    // One past the last bit, so two fields that merely touch share nothing: bits 128 to 192 and
    // 192 to 200 are apart. An end equal to first means the field covers no bits.
    uint64_t end = 0;
};

// Walks the tree depth first and appends one entry for each element with an offset-bytes
// attribute. The first call must pass the device element with an empty path: the empty path is how
// the function knows it is looking at the device's direct children, which follow rules of their
// own. Entries are added to what the vector already holds.
void collectFields(const XMLElement* element, const std::string& path, std::vector<Field>& fields)
{
    for (const auto* child : children(element))
    {
        const std::string name = child->Name();
        // The path names the item in the rule lines. A name attribute replaces the element name,
        // so the fields of two analogue inputs can be told apart. Each step adds a leading slash,
        // which substr(1) takes off again when the field is stored.
        std::string childPath = path + "/" + name;
        if (child->Attribute("name"))
            childPath = path + "/" + child->Attribute("name");
        const bool section = path.empty();
        if (section && (name == "dante" || name == "state"))
        {
            // Their own images, but for the power mode.
            if (const auto* power = child->FirstChildElement("power-mode"))
                fields.push_back({"state/power-mode", uint64_t(number(power->Attribute("offset-bytes"))) * 8,
                                  uint64_t(number(power->Attribute("offset-bytes"))) * 8 +
                                      number(power->Attribute("offset-bits")) + number(power->Attribute("bits"))});
            // Skips the recursion as well, so nothing else below these two sections is compared
            // with the application space fields. Their offsets count from the start of another
            // image and would look like overlaps here.
            continue;
        }
        if (child->Attribute("offset-bytes"))
        {
            // Offsets and "bytes" count bytes while Field counts bits, hence the factor 8: 8 bytes
            // at offset 16 cover bits 128 up to 192.
            const uint64_t offset = number(child->Attribute("offset-bytes"));
            if (child->Attribute("bytes"))
            {
                // A region re-read as a whole holds other fields; the
                // nickname and the meter tables are fields of their own.
                if (!section || name == "nickname")
                    fields.push_back(
                        {childPath.substr(1), offset * 8, (offset + number(child->Attribute("bytes"))) * 8});
            }
            else
            {
                // Without "bytes" the field is a run of bits inside or beyond its byte:
                // offset-bytes 48 with offset-bits 3 and bits 1 is bit 387 up to 388. A missing
                // "bits" counts as 0 and gives an empty field, which the field rule reports as
                // covering no bits.
                const uint64_t first = offset * 8 + number(child->Attribute("offset-bits"));
                fields.push_back({childPath.substr(1), first, first + number(child->Attribute("bits"))});
            }
        }
        // The children are visited whether or not the element had an offset of its own, so the
        // fields inside a region that was left out above are still collected one by one.
        collectFields(child, childPath, fields);
    }
}

// Indexed by the band number, in the same order as the arrays of pinsOf and defaultInputsOf: 0
// low, 1 medium, 2 high.
const char* const kBandNames[] = {"low", "medium", "high"};

// A record channel's default input in each band: "input" sets all three,
// "input-m" the medium and high, "input-h" the high band.
std::array<uint32_t, 3> defaultInputsOf(const XMLElement& element)
{
    // Works like pinsOf, the order of the attributes included. A record without any of them reads
    // as input 0, which is a real input, so callers must test for the "input" attribute before
    // they trust the numbers.
    std::array<uint32_t, 3> inputs{0, 0, 0};
    for (const auto* attribute = element.FirstAttribute(); attribute; attribute = attribute->Next())
    {
        const std::string name = attribute->Name();
        if (name == "input")
            inputs = {number(attribute->Value()), number(attribute->Value()), number(attribute->Value())};
        else if (name == "input-m")
            inputs[1] = inputs[2] = number(attribute->Value());
        else if (name == "input-h")
            inputs[2] = number(attribute->Value());
    }
    return inputs;
}

// The number of an enumeration entry: its option, or its value when the
// option is empty.
uint32_t entryNumber(const XMLElement& entry)
{
    // option="1" gives 1, and an entry with only value="2" gives 2. When the option is missing or
    // empty the value must itself be a number, since a word there makes stoul throw.
    const char* option = entry.Attribute("option");
    return number(option && *option ? option : entry.Attribute("value"));
}

std::string textOf(const XMLElement& element, const char* attribute)
{
    return element.Attribute(attribute) ? element.Attribute(attribute) : "";
}

// The mixer presets the server knows by name that load analogue inputs, and
// how many.
const std::map<std::string, uint32_t> kChannelPresets{{"2 Channel Analogue", 2}, {"8 Channel Analogue", 8}};

// One description file and the rules it breaks.
class PackFile
{
public:
    // Reads the text as the description of `model`; answers what stops the
    // rules from being checked at all.
    std::string Load(const std::string& model, const std::string& text)
    {
        // Kept before anything can fail, because each answer below and each later rule line starts
        // with it.
        m_model = model;
        if (m_document.Parse(text.c_str()) != tinyxml2::XML_SUCCESS)
            return m_model + ": not an XML document";
        m_device = m_document.RootElement();
        if (m_device == nullptr || std::string(m_device->Name()) != "device")
            return m_model + ": no \"device\" element";
        // This document is local and goes away when Load returns, so the class name is copied into
        // m_className and no pointer into it is kept. Should the model be listed under two
        // classes, the later entry wins.
        tinyxml2::XMLDocument classes;
        if (classes.LoadFile((devicesFolder() / "Classes.xml").string().c_str()) != tinyxml2::XML_SUCCESS)
            return "Classes.xml does not load";
        for (const auto* entry : children(classes.RootElement(), "class"))
            if (entry->GetText() && m_model == entry->GetText())
                m_className = textOf(*entry, "name");
        // The rules below use m_device and m_rules without testing them. A caller may run them
        // only after Load has answered with an empty string; the tests assert that first.
        m_rules = testsupport::familyRules(m_className);
        if (m_rules == nullptr)
            return m_model + ": class \"" + m_className + "\" has no family rules";
        return "";
    }

    // The lines pile up over all the rules run on this object and are not cleared between them, so
    // a caller that wants one rule's lines must remember the size before it ran.
    const std::vector<std::string>& Broken() const { return m_broken; }

    // A meter's value is an index into RouteEntries for the same band, so the check rebuilds that
    // list for each band and looks up what the number points at. Leaving out or adding one channel
    // with a pin shifts the numbers of all entries behind it, which is how a row comes to show the
    // wrong signal.
    void MeterRowsNameRouterEntriesInRouteOrder()
    {
        const auto* settings = Section("settings");
        const auto* meters = settings ? settings->FirstChildElement("hardware-meters") : nullptr;
        const char* tables[] = {"meters-l", "meters-m", "meters-h"};
        for (uint32_t band = 0; band < 3; ++band)
        {
            const auto entries = RouteEntries(band);
            const auto* table = meters ? meters->FirstChildElement(tables[band]) : nullptr;
            for (const auto* row : children(table))
            {
                const std::string name = row->Attribute("name") ? row->Attribute("name") : "";
                const std::string item = std::string("settings/hardware-meters/") + tables[band] + "/" + name;
                // The row's value is a comma-separated list; "0,1,2" gives three meters. A missing
                // or empty value gives none, and the row then passes.
                std::vector<uint32_t> values;
                std::stringstream list(row->Attribute("value") ? row->Attribute("value") : "");
                for (std::string token; std::getline(list, token, ',');)
                    values.push_back(number(token.c_str()));
                // The table is not null here, since only the rows of an existing table reach this
                // loop. One byte holds one meter, so the number of tokens may be at most the
                // table's "bytes".
                if (values.size() > number(table->Attribute("bytes")))
                    Break(item, "more meters than the table's bytes");
                for (const uint32_t value : values)
                {
                    const std::string at = item + " entry " + std::to_string(value);
                    // Must come before the lookup below, which would otherwise read past the end
                    // of the list. With 20 entries the last number allowed is 19.
                    if (value >= entries.size())
                    {
                        Break(at, "names an entry the band's router does not have (" + std::to_string(entries.size()) +
                                      " entries)");
                        continue;
                    }
                    const Entry& entry = entries[value];
                    // Row names other than these three are accepted with any entry that exists.
                    // The kind is compared together with the element name because a record output
                    // of an S/PDIF input and one of an analogue input are both "record".
                    const bool right = name == "Analogue"   ? entry.kind == "record" && entry.inputKind == "analogue"
                                       : name == "Playback" ? entry.kind == "output" && entry.inputKind == "analogue"
                                       : name == "Mixes"    ? entry.kind == "mixer"
                                                            : true;
                    if (!right)
                        Break(at, "is the " + entry.name + ", not an entry the \"" + name + "\" row shows");
                }
            }
        }
    }

    void SectionsAndInputItemsAreTheFamilys()
    {
        // The family's rules state both what must be there and what must not. Most checks below
        // therefore compare "is present" with "should be present" and report either difference,
        // with the word in the message chosen by what the family expects.
        const FamilyRules& rules = *m_rules;
        const std::string family = std::string(" (family ") + rules.className + ")";

        const auto* monitoring = Section("monitoring");
        const auto* controls = monitoring ? monitoring->FirstChildElement("hardware-controls") : nullptr;
        const auto groups = children(controls, "group");
        if (groups.empty())
            Break("monitoring/hardware-controls", "no monitor group: every family has front-panel monitor controls");
        for (size_t g = 0; g < groups.size(); ++g)
        {
            const std::string item = "monitoring/hardware-controls/group " + std::to_string(g);
            // Attribute with a second argument answers the value only when it equals that
            // argument, so a missing strategy is reported just like a wrong one.
            if (!groups[g]->Attribute("strategy", rules.monitorStrategy))
                Break(item, std::string("strategy is not \"") + rules.monitorStrategy + "\"" + family);
            if (groups[g]->FirstChildElement("alt-enable") && !rules.altSpeakers)
                Break(item + "/alt-enable", "alternative speakers" + family);
        }
        if (monitoring && monitoring->BoolAttribute("flexible-monitoring") != rules.flexibleMonitoring)
            Break("monitoring", std::string(rules.flexibleMonitoring ? "no" : "") + " flexible monitoring" + family);
        // A missing section counts as "not present" instead of stopping the check, so a family
        // that needs talkback gets a line even when the file has no monitoring section.
        if ((controls && controls->FirstChildElement("talkback")) != rules.talkback)
            Break("monitoring/hardware-controls/talkback", (rules.talkback ? "missing" : "present") + family);
        const auto* settings = Section("settings");
        if ((settings && settings->FirstChildElement("talkback")) != rules.talkback)
            Break("settings/talkback", (rules.talkback ? "missing" : "present") + family);
        // The halos count as present only when the list of colours has at least one entry; a
        // section with an empty list is treated like no section.
        const auto* halos = Section("halo-settings");
        if ((halos && !children(halos->FirstChildElement("available-colours"), "enum").empty()) != rules.halos)
            Break("halo-settings", (rules.halos ? "missing" : "present") + family);
        const bool quickStart = testsupport::hasQuickStart(rules, m_model);
        if ((Section("quick-start") != nullptr) != quickStart)
            Break("quick-start",
                  std::string(quickStart ? "missing" : "present") +
                      ": the quick-start prompt names the Moravel family, whose third generation has it");

        // A set, so a name used by several groups is reported once. A group without a name enters
        // as the empty string.
        std::set<std::string> groupNames;
        for (const auto* group : children(Section("notifications")))
            groupNames.insert(group->Attribute("name") ? group->Attribute("name") : "");
        // Checked both ways: here no group may be present that the family does not act on, and
        // below the groups needed for front-panel changes must be there.
        for (const auto& name : groupNames)
            if (!rules.notificationGroups.contains(name))
                Break("notifications/" + name, "the family's device hook does nothing on this group" + family);
        for (const char* needed : {"dim-mute", "monitor"})
            if (!groupNames.contains(needed))
                Break(std::string("notifications/") + needed, "missing: front-panel monitor changes would go unseen");
        if (rules.inputItems.contains("pad") && !groupNames.contains("input-other"))
            Break("notifications/input-other", "missing: front-panel mode, Zephra and pad changes would go unseen");

        for (const auto* input : children(Section("inputs"), "analogue"))
        {
            const std::string name = "inputs/" + channelName(*input);
            const auto modes = enumValues(input->FirstChildElement("mode"));
            std::set<std::string> items;
            for (const auto* child : children(input))
            {
                // The three gain fields of an input count as the one item "gain" when compared
                // with the family's list, while the rule line still shows the element's real name.
                std::string item = child->Name();
                if (item == "mic-gain" || item == "line-gain" || item == "inst-gain")
                    item = "gain";
                items.insert(item);
                if (!rules.inputItems.contains(item))
                    Break(name + "/" + child->Name(), "not an input item of the family" + family);
            }
            // Looked at for each analogue input, so one channel without a pad is enough to break
            // the rule in a family that has pads.
            if (rules.pad != items.contains("pad"))
                Break(name + "/pad", (rules.pad ? "missing" : "present") + family);
            // Gain fields are demanded only of inputs that offer a "Mic" mode. On such an input
            // each of the three modes it lists needs its own field: modes "Mic" and "Line" need
            // mic-gain and line-gain, but no inst-gain.
            const bool preamp = contains(modes, "Mic");
            if (rules.inputGain && preamp)
                for (const auto& [mode, field] : std::map<std::string, std::string>{
                         {"Mic", "mic-gain"}, {"Line", "line-gain"}, {"Inst", "inst-gain"}})
                    if (contains(modes, mode) && !input->FirstChildElement(field.c_str()))
                        Break(name + "/" + field, "missing: mode \"" + mode + "\" has no gain field");
        }
    }

    void DualAdatNeedsTwoAdatPorts()
    {
        // Counts channels, not ports. A port carries 8 channels, so a second port shows as more
        // than 8 inputs, and the message rounds up to get ports: 8 inputs give (8 + 7) / 8 = 1.
        const auto adatInputs = children(Section("inputs"), "adat").size();
        const auto presets = enumValues(Section("preset"));
        const auto* settings = Section("settings");
        const auto* spdifMode = settings ? settings->FirstChildElement("spdif-mode") : nullptr;
        const auto modes = enumValues(spdifMode ? spdifMode->FirstChildElement("mode") : nullptr);
        if ((contains(presets, "Dual ADAT") || contains(modes, "Dual ADAT")) && adatInputs <= 8)
            Break("preset \"Dual ADAT\"", "offered with " + std::to_string((adatInputs + 7) / 8) + " ADAT port");
        // Checked in one direction: a preset without the mode is reported, a mode without a preset
        // is not.
        if (contains(presets, "Dual ADAT") && !contains(modes, "Dual ADAT"))
            Break("preset \"Dual ADAT\"", "settings/spdif-mode has no \"Dual ADAT\" mode for the preset to set");
    }

    void EveryHardwareInputIsRecordedInEachBandOnItsOwnChannel()
    {
        // Unfiltered, since a record's input number counts every kind of input in the section.
        // Listing only the hardware inputs would shift those numbers.
        const auto inputs = children(Section("inputs"));
        const auto records = children(Section("record-outputs"), "record");
        const auto* settings = Section("settings");
        const auto* spdifMode = settings ? settings->FirstChildElement("spdif-mode") : nullptr;
        const auto modes = enumValues(spdifMode ? spdifMode->FirstChildElement("mode") : nullptr);
        for (uint32_t i = 0; i < inputs.size(); ++i)
        {
            const std::string kind = inputs[i]->Name();
            const std::string item = "inputs/" + channelName(*inputs[i]);
            // Playback and Dante channels are exempt from needing a record channel of their own,
            // but they keep their place in the numbering.
            if (kind != "playback" && kind != "dante")
                for (uint32_t band = 0; band < 3; ++band)
                {
                    if (pinsOf(*inputs[i])[band] == 0)
                        continue;
                    // All three conditions must hold for the same record in the same band. The
                    // test for the attribute matters most for input 0: a record that names no
                    // input would otherwise read as recording it.
                    const bool own = std::any_of(records.begin(), records.end(), [&](const XMLElement* record) {
                        return pinsOf(*record)[band] != 0 && record->Attribute("input") &&
                               defaultInputsOf(*record)[band] == i;
                    });
                    if (!own)
                        Break(item, std::string("no record channel of the ") + kBandNames[band] +
                                        " band records it: where a mode makes it available it is recorded on a"
                                        " channel named after another input, or not at all");
                }
            if (kind != "spdif-opt")
                continue;
            // The mode setting belongs to one optical port, given by its "num", which must match
            // the input's "optical". The null test comes first so that the rest is not evaluated
            // without a mode setting; after a mismatch the mode names are not looked at, as they
            // concern another port.
            if (spdifMode == nullptr || number(spdifMode->Attribute("num")) != number(inputs[i]->Attribute("optical")))
                Break(item, "no S/PDIF mode switches its optical port");
            else if (!contains(modes, "Optical") && !contains(modes, "S/PDIF Optical"))
                Break(item, "its port has no mode that carries S/PDIF");
        }
        for (const auto* record : records)
        {
            if (!record->Attribute("input"))
                continue;
            // The opposite direction of the check above: it starts at the record and asks whether
            // its input exists in the band.
            const auto pins = pinsOf(*record);
            const auto own = defaultInputsOf(*record);
            // The order of the conditions matters: the size test keeps the index in range before
            // inputs[own[band]] is read. Only bands in which the record itself has a pin are
            // looked at.
            for (uint32_t band = 0; band < 3; ++band)
                if (pins[band] != 0 && (own[band] >= inputs.size() || pinsOf(*inputs[own[band]])[band] == 0))
                    Break("record-outputs/record " + std::to_string(own[0]),
                          std::string("records an input the ") + kBandNames[band] + " band does not carry");
        }
    }

    void FlexibleMonitoringGroupsAndPairsHaveTheirOutputs()
    {
        const auto* monitoring = Section("monitoring");
        if (monitoring == nullptr || !monitoring->BoolAttribute("flexible-monitoring"))
            return;
        const auto groups = children(monitoring->FirstChildElement("hardware-controls"), "group");
        const auto outputs = children(Section("outputs"));
        // Three groups take outputs 0 to 5, and the first monitor pair already stands for outputs
        // 6 and 7. A fourth group would need those two.
        if (groups.size() > 3)
            Break("monitoring/hardware-controls", "flexible monitoring has three groups at most");
        // Group 0 needs outputs 0 and 1, group 2 needs outputs 4 and 5. The size test stands
        // first, so a model with too few outputs gets a line instead of a read past the end.
        for (size_t g = 0; g < groups.size(); ++g)
            for (size_t i = 2 * g; i < 2 * g + 2; ++i)
                if (i >= outputs.size() || std::string(outputs[i]->Name()) != "analogue")
                    Break("monitoring/hardware-controls/group " + std::to_string(g),
                          "output " + std::to_string(i) + " is not an analogue output");
        // Pair k stands for outputs 6 + 2k and 7 + 2k, and pairs are made,
        // in list order, by the even analogue outputs that are neither
        // monitor nor headphone outputs: the k-th of them must sit there.
        size_t pair = 0;
        for (size_t i = 0; i < outputs.size(); i += 2)
        {
            // The step of two looks at the left output of each pair only, so the right one is not
            // judged separately.
            const auto* output = outputs[i];
            if (std::string(output->Name()) != "analogue" || output->BoolAttribute("monitor") ||
                output->UnsignedAttribute("headphone") != 0)
                continue;
            // With line outputs at 2, 4 and 6, the first becomes pair 0 though that pair stands
            // for 6 and 7, and the second becomes pair 1 where output 8 is wanted.
            if (i != 6 + 2 * pair)
                Break("outputs/" + channelName(*output),
                      "makes monitor pair " + std::to_string(pair) + ", which stands for outputs " +
                          std::to_string(6 + 2 * pair) + " and " + std::to_string(7 + 2 * pair) +
                          ", not for it (output " + std::to_string(i) + ")");
            // Advances after a misplaced output as well, because pairs are numbered by their order
            // in the list and not by whether they sit in the right place.
            ++pair;
        }
    }

    void FieldsLieInsideTheImageApartFromEachOther()
    {
        const auto* appspace = Section("appspace");
        if (appspace == nullptr)
        {
            // Without the section there are no sizes to measure against, so each field would seem
            // to lie outside; one line is given instead and the rule ends.
            Break("appspace", "missing");
            return;
        }
        // All three limits are turned into bits, like the fields. An app-ofs of 1024 puts the
        // start of the block at bit 8192, and storageEnd is the first bit after it.
        const uint64_t size = uint64_t(number(appspace->Attribute("appspace-size"))) * 8;
        const uint64_t storageFirst = uint64_t(number(appspace->Attribute("app-ofs"))) * 8;
        const uint64_t storageEnd = storageFirst + uint64_t(number(appspace->Attribute("appstorage-size"))) * 8;
        std::vector<Field> fields;
        collectFields(m_device, "", fields);
        for (const Field& field : fields)
        {
            if (field.end <= field.first)
                Break(field.item, "covers no bits");
            if (field.end > size)
                Break(field.item, "lies outside the application space");
            // The usual test for two half-open ranges: each must start before the other ends. A
            // field that ends exactly where the block starts passes.
            if (field.first < storageEnd && field.end > storageFirst)
                Break(field.item, "lies inside the App Storage block");
        }
        // Starting j at i + 1 compares each pair once and no field with itself. The line is filed
        // under the later field and names the earlier one as the holder of the bits.
        for (size_t i = 0; i < fields.size(); ++i)
            for (size_t j = i + 1; j < fields.size(); ++j)
                if (fields[i].first < fields[j].end && fields[j].first < fields[i].end)
                    Break(fields[j].item, "shares bits with " + fields[i].item);
    }

    void ModeListsNameEachModeOnceWithANumberApiece()
    {
        // Collected first so that input modes and S/PDIF modes go through the same check. The list
        // pointer may be null for an input without modes; children then gives nothing to check.
        std::vector<std::pair<std::string, const XMLElement*>> lists;
        for (const auto* input : children(Section("inputs"), "analogue"))
            lists.emplace_back("inputs/" + channelName(*input) + "/mode", input->FirstChildElement("mode"));
        const auto* settings = Section("settings");
        if (const auto* spdifMode = settings ? settings->FirstChildElement("spdif-mode") : nullptr)
            lists.emplace_back("settings/spdif-mode/mode", spdifMode->FirstChildElement("mode"));
        for (const auto& [item, list] : lists)
        {
            // Both containers start afresh for each list, so two inputs may use the same names and
            // numbers.
            std::map<uint32_t, std::string> numbers;
            std::set<std::string> values;
            for (const auto* entry : children(list, "enum"))
            {
                const std::string name = textOf(*entry, "value");
                // A repeated name is reported once and its number is not entered. "Optical" with 1
                // and again with 2 gives only "listed twice", and 2 stays free for another mode. A
                // number is compared only when the name is new.
                if (!values.insert(name).second)
                    Break(item + " " + name, "listed twice");
                else if (auto [at, inserted] = numbers.emplace(entryNumber(*entry), name); !inserted)
                    Break(item + " " + name, "has the device number of \"" + at->second + "\" (" +
                                                 std::to_string(entryNumber(*entry)) + ")");
            }
        }
    }

    void PinsAreUniquePerBand()
    {
        for (uint32_t band = 0; band < 3; ++band)
        {
            // Sources and destinations are kept apart, so the same pin number may stand for one of
            // each. Inputs and mixer mixes are sources; outputs, record channels and mixer inputs
            // are destinations. The maps start empty for each band, as a pin may be used again in
            // another one.
            std::map<uint32_t, std::string> sources, destinations;
            const auto claim = [&](std::map<uint32_t, std::string>& used, uint32_t pin, const std::string& item) {
                // Several channels may lack a pin in the same band. Without this test they would
                // all clash on 0.
                if (pin == 0)
                    return;
                // emplace leaves an existing entry alone, so the first item to claim a pin stays
                // its holder and each later one is reported against that first item.
                if (auto [at, inserted] = used.emplace(pin, item); !inserted)
                {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "0x%03X", pin);
                    Break(item,
                          std::string("pin ") + hex + " in band " + std::to_string(band) + " is also " + at->second);
                }
            };
            for (const auto* input : children(Section("inputs")))
                claim(sources, pinsOf(*input)[band], "inputs/" + channelName(*input));
            for (const auto* output : children(Section("outputs")))
                claim(destinations, pinsOf(*output)[band], "outputs/" + channelName(*output));
            // Every element of the section takes part, the loopback entries included, since they
            // take destination pins just like the records.
            for (const auto* record : children(Section("record-outputs")))
                claim(destinations, pinsOf(*record)[band],
                      std::string("record-outputs/") + record->Name() + " " +
                          (record->Attribute("input") ? record->Attribute("input") : channelName(*record)));
            const auto* mixer = Section("mixer");
            // The two-argument Attribute is non-null only for high="false", so a mixer without
            // that attribute counts as present in the high band too.
            if (mixer && (band < 2 || !mixer->Attribute("high", "false")))
            {
                for (const char* part : {"inputs", "mixes"})
                    if (const auto* list = mixer->FirstChildElement(part))
                    {
                        // The mixer's pins are not listed one by one but run on from pin0: with
                        // num 16 the last is pin0 + 15. The talkback input takes the next pin
                        // after them, hence the added 1.
                        const uint32_t count =
                            number(list->Attribute("num")) + (list->FirstChildElement("talkback-input") ? 1 : 0);
                        for (uint32_t k = 0; k < count; ++k)
                            claim(std::string(part) == "inputs" ? destinations : sources,
                                  number(list->Attribute("pin0")) + k,
                                  std::string("mixer/") + part + " " + std::to_string(k));
                    }
            }
        }
    }

    // A monitor preset's mapping gives output i the group of token i: only
    // outputs the model has, only analogue outputs (only those follow a
    // knob), only groups the model has.
    void MonitorPresetsMapAnalogueOutputsTheModelHas()
    {
        const auto outputs = children(Section("outputs"));
        const auto* monitoring = Section("monitoring");
        // Zero when there is no monitoring section, in which case there are no presets to check
        // either.
        const size_t groups =
            monitoring ? children(monitoring->FirstChildElement("hardware-controls"), "group").size() : 0;
        const auto presets = children(monitoring ? monitoring->FirstChildElement("preset") : nullptr, "enum");
        for (const auto* preset : presets)
        {
            const std::string item = "monitoring/preset \"" + textOf(*preset, "value") + "\"";
            const auto mapping = Mapping(*preset);
            // The position in the mapping is the output's index. "0,0,0,0,0,0" on a model with 4
            // outputs gives a line for output 4 and one for output 5.
            for (size_t i = 0; i < mapping.size(); ++i)
            {
                if (mapping[i] < 0)
                    continue;
                const std::string at = item + " output " + std::to_string(i);
                // The range test must come first, as the next branch reads outputs[i]. One reason
                // is given per output: a digital output mapped to a group that does not exist is
                // reported only as not analogue.
                if (i >= outputs.size())
                    Break(at,
                          "maps an output the model does not have (" + std::to_string(outputs.size()) + " outputs)");
                else if (std::string(outputs[i]->Name()) != "analogue")
                    Break(at, "maps " + channelName(*outputs[i]) + ", not an analogue output, to a group");
                else if (size_t(mapping[i]) >= groups)
                    Break(at, "maps to group " + std::to_string(mapping[i]) + ", which the model does not have");
            }
        }
        // A model without monitor presets is not held to this. As soon as there is one preset,
        // number 2 must be among them, because DefaultMonitorMapping looks for it.
        if (!presets.empty() &&
            std::none_of(presets.begin(), presets.end(), [](const XMLElement* p) { return entryNumber(*p) == 2; }))
            Break("monitoring/preset", "no preset number 2, the one a fresh unit stores");
    }

    // The window shows an output as following the group its attribute
    // names: the group the server's monitor mapping of a fresh unit gives it
    // (flexible monitoring: 0, 0, 1, 1, 2, 2 for the first six outputs where
    // the model has those groups, no pair selected; monitor presets: preset
    // number 2), and none where that mapping gives none.
    void HardwareControlsNameTheDefaultGroup()
    {
        const auto outputs = children(Section("outputs"));
        const auto mapping = DefaultMonitorMapping();
        for (size_t i = 0; i < outputs.size(); ++i)
        {
            const auto* output = outputs[i];
            if (std::string(output->Name()) != "analogue")
                continue;
            // -1 stands for "no group", both for an output past the end of the mapping and for one
            // the mapping leaves out with an "x". The two need the same answer: no attribute.
            const int wanted = i < mapping.size() ? mapping[i] : -1;
            const char* given = output->Attribute("hardware-controls");
            const std::string item = "outputs/" + channelName(*output) + " hardware-controls";
            // The null test and the comparison are kept apart because number(nullptr) is 0, a
            // valid group: a missing attribute would otherwise pass for "0".
            if (wanted < 0 && given != nullptr)
                Break(item, "names group " + std::string(given) + ", but the default monitor mapping gives it none");
            else if (wanted >= 0 && (given == nullptr || number(given) != uint32_t(wanted)))
                Break(item, (given ? "names group " + std::string(given) : std::string("is missing")) +
                                ", but the default monitor mapping gives it group " + std::to_string(wanted));
        }
    }

    // A fresh unit routes output 0 and every headphone pair to the next mix
    // pair (an output pair with "input-index" takes that input instead): each
    // needs a mix pair the model has, or the outputs stay silent.
    void DefaultRoutingGivesMixesTheModelHas()
    {
        const auto outputs = children(Section("outputs"));
        const auto* mixer = Section("mixer");
        const auto* mixes = mixer ? mixer->FirstChildElement("mixes") : nullptr;
        // Without a mixer or mixes this is 0, so output 0 already gets a line unless it names an
        // input of its own.
        const uint32_t count = mixes ? number(mixes->Attribute("num")) : 0;
        const size_t inputs = children(Section("inputs")).size();
        uint32_t mix = 0;
        // Walks over pairs by their left output; i + 1 < size leaves out a last output without a
        // partner.
        for (size_t i = 0; i + 1 < outputs.size(); i += 2)
        {
            const auto* output = outputs[i];
            const std::string item = "outputs/" + channelName(*output);
            // The attribute counts from 1, with 0 for "none", so input-index 3 means input 2 and
            // is valid from three inputs up. Such a pair uses no mix, and the continue leaves the
            // mix counter as it is for the next pair.
            if (const uint32_t input = output->UnsignedAttribute("input-index"); input != 0)
            {
                if (input > inputs)
                    Break(item + " input-index",
                          "names input " + std::to_string(input - 1) + ", which the model does not have");
                continue;
            }
            if (i != 0 && output->UnsignedAttribute("headphone") == 0)
                continue;
            // Both mixes of the pair must exist. With 4 mixes output 0 takes 0 and 1, the first
            // headphone pair 2 and 3, and the second would need 4 and 5: 4 + 1 >= 4 breaks the
            // rule.
            if (mix + 1 >= count)
                Break(item, "a fresh unit routes it to mix " + std::to_string(mix) + " and " + std::to_string(mix + 1) +
                                ", but the model has " + std::to_string(count) + " mixes");
            mix += 2;
        }
    }

    // A device preset named "<N> Channel Analogue" is a mixer preset: the
    // mixer knows "2 Channel Analogue" and "8 Channel Analogue" and takes any
    // other name for the first; it loads N analogue inputs and the playback
    // pair.
    void ChannelPresetsAreOnesTheMixerKnows()
    {
        const size_t analogue = children(Section("inputs"), "analogue").size();
        const auto* mixer = Section("mixer");
        const auto* mixerInputs = mixer ? mixer->FirstChildElement("inputs") : nullptr;
        // Stays 0 without a mixer, so a channel preset with enough analogue inputs then fails on
        // the slots.
        const uint32_t slots = mixerInputs ? number(mixerInputs->Attribute("num")) : 0;
        for (const auto& name : enumValues(Section("preset")))
        {
            if (name.find(" Channel Analogue") == std::string::npos)
                continue;
            const std::string item = "preset \"" + name + "\"";
            // The whole name is looked up, not the number in it, because the mixer goes by the
            // name. "4 Channel Analogue" is therefore refused however many inputs the model has.
            const auto known = kChannelPresets.find(name);
            if (known == kChannelPresets.end())
                Break(item, "the mixer does not know it and loads \"2 Channel Analogue\" instead");
            else if (analogue < known->second)
                Break(item, "the model has " + std::to_string(analogue) + " analogue inputs");
            else if (slots < known->second + 2)
                Break(item, "the mixer has " + std::to_string(slots) + " inputs, fewer than " +
                                std::to_string(known->second) + " analogue inputs and the playback pair");
        }
    }

private:
    // Records the line and returns, so a rule goes on and can report several items in one run. The
    // form "model: item: rule" is what the broken copies are matched against; changing it breaks
    // their expected texts.
    void Break(const std::string& item, const std::string& rule)
    {
        m_broken.push_back(m_model + ": " + item + ": " + rule);
    }

    // Finds direct children of the device only and answers null for a missing section. "inputs" is
    // therefore the device's own list and not the mixer's element of the same name.
    const XMLElement* Section(const char* name) const { return m_device->FirstChildElement(name); }

    // A preset's mapping as the server reads it: tokens split at ",", one
    // holding an "x" maps to no group (-1).
    static std::vector<int> Mapping(const XMLElement& preset)
    {
        // "0,0,x,1" gives {0, 0, -1, 1}. An absent or empty mapping gives an empty vector, which
        // callers treat as no group for any output. An empty token between two commas reads as
        // group 0, since atoi answers 0 for it.
        std::vector<int> mapping;
        std::stringstream list(textOf(preset, "mapping"));
        for (std::string token; std::getline(list, token, ',');)
            mapping.push_back(token.find('x') != std::string::npos ? -1 : std::atoi(token.c_str()));
        return mapping;
    }

    // Shared by the rule on the hardware-controls attribute; the flexible-monitoring flag decides
    // first, so a model with both the flag and presets is judged by the fixed mapping. An empty
    // result means that no output follows a group.
    std::vector<int> DefaultMonitorMapping() const
    {
        const auto* monitoring = Section("monitoring");
        if (monitoring == nullptr)
            return {};
        if (monitoring->BoolAttribute("flexible-monitoring"))
        {
            // Outputs 0-5 follow groups 0, 0, 1, 1, 2, 2 where the model has
            // them; no pair is selected.
            const auto groups = children(monitoring->FirstChildElement("hardware-controls"), "group").size();
            // With two groups the result is {0, 0, 1, 1, -1, -1}; it has six elements whatever the
            // number of outputs.
            std::vector<int> mapping;
            for (int i = 0; i < 6; ++i)
                mapping.push_back(size_t(i / 2) < groups ? i / 2 : -1);
            return mapping;
        }
        for (const auto* preset : children(monitoring->FirstChildElement("preset"), "enum"))
            if (entryNumber(*preset) == 2)
                return Mapping(*preset);
        return {};
    }

    // The router entries of a band in the order the server fills its
    // tables: the record outputs of the inputs (the loopback pair records
    // through its outputs), the outputs with the loopback pair last, the
    // mixer inputs with the talkback mixer input after them.
    std::vector<Entry> RouteEntries(uint32_t band) const
    {
        // The position in this vector is the number a meter row uses, so the order of the blocks
        // below must not change. Channels without a pin in the band are left out and take no
        // number: with 10 records and 4 outputs in a band, the first mixer input is entry 14.
        std::vector<Entry> entries;
        const auto inputs = children(Section("inputs"));
        const auto records = children(Section("record-outputs"));
        for (const auto* record : records)
            if (std::string(record->Name()) == "record" && pinsOf(*record)[band] != 0)
            {
                const uint32_t input = number(record->Attribute("input"));
                Entry entry{"record", "record output of input " + std::to_string(input), ""};
                if (input < inputs.size())
                {
                    entry.name = "record output of " + channelName(*inputs[input]);
                    entry.inputKind = inputs[input]->Name();
                }
                entries.push_back(entry);
            }
        for (const auto* output : children(Section("outputs")))
            if (pinsOf(*output)[band] != 0)
                entries.push_back({"output", channelName(*output), output->Name()});
        // A second pass over the same list, because the loopback pair has to come after the
        // outputs although it stands among the record outputs in the file.
        for (const auto* record : records)
            if (std::string(record->Name()) == "loopback" && pinsOf(*record)[band] != 0)
                entries.push_back({"output", channelName(*record), "loopback"});
        // The same condition as in PinsAreUniquePerBand: a mixer with high="false" adds no entries
        // in the high band.
        if (const auto* mixer = Section("mixer"); mixer && (band < 2 || !mixer->Attribute("high", "false")))
            if (const auto* mixerInputs = mixer->FirstChildElement("inputs"))
            {
                const uint32_t count = number(mixerInputs->Attribute("num"));
                for (uint32_t k = 0; k < count; ++k)
                    entries.push_back({"mixer", "mixer input " + std::to_string(k + 1), ""});
                if (mixerInputs->FirstChildElement("talkback-input"))
                    entries.push_back({"mixer", "talkback mixer input", ""});
            }
        return entries;
    }

    std::string m_model;
    std::string m_className;
    const FamilyRules* m_rules = nullptr;
    // Owns the elements that m_device and every XMLElement pointer in the rules refer to. An
    // XMLDocument cannot be copied, so neither can a PackFile.
    tinyxml2::XMLDocument m_document;
    const XMLElement* m_device = nullptr;
    std::vector<std::string> m_broken;
};

// The rules every shipped description file follows.
struct Rule
{
    const char* name;
    const char* statement;
    // A pointer to a member function, so both tests can run the whole table on their own PackFile
    // with (file.*rule.check)(). A check must therefore be public, take no arguments and report
    // through Break.
    void (PackFile::*check)();
};

// Both tests go through this table, so a check that has no row here is not run at all. Each rule
// reads the loaded document and only adds lines, which makes the order of the rows free.
const Rule kRules[] = {
    {"MeterRowsNameRouterEntriesInRouteOrder",
     "each front-panel meter names a router entry of its band, counted in the order the router fills its tables: "
     "\"Analogue\" the analogue inputs' record outputs, \"Playback\" the analogue outputs, \"Mixes\" mixer inputs",
     &PackFile::MeterRowsNameRouterEntriesInRouteOrder},
    {"SectionsAndInputItemsAreTheFamilys",
     "the sections, monitor strategy, notification groups and input items are the family's (FamilyRules.h)",
     &PackFile::SectionsAndInputItemsAreTheFamilys},
    {"DualAdatNeedsTwoAdatPorts", "\"Dual ADAT\" is offered, as a preset and a mode, only with two ADAT ports",
     &PackFile::DualAdatNeedsTwoAdatPorts},
    {"EveryHardwareInputIsRecordedInEachBandOnItsOwnChannel",
     "in every band that carries a hardware input a record channel of that band records it by default, no record "
     "channel records an input its band lacks, and an optical port's S/PDIF pair has a mode that carries it",
     &PackFile::EveryHardwareInputIsRecordedInEachBandOnItsOwnChannel},
    {"FlexibleMonitoringGroupsAndPairsHaveTheirOutputs",
     "with flexible monitoring group g drives analogue outputs 2g and 2g + 1, and the k-th output that makes a "
     "monitor pair sits at 6 + 2k, the outputs pair k stands for",
     &PackFile::FlexibleMonitoringGroupsAndPairsHaveTheirOutputs},
    {"FieldsLieInsideTheImageApartFromEachOther",
     "every field lies inside the application space, outside the App Storage block, and shares no bit with another",
     &PackFile::FieldsLieInsideTheImageApartFromEachOther},
    {"ModeListsNameEachModeOnceWithANumberApiece",
     "an input's modes and the S/PDIF modes are each listed once, each with a device number of its own",
     &PackFile::ModeListsNameEachModeOnceWithANumberApiece},
    {"PinsAreUniquePerBand", "one pin names one source and one destination in a band", &PackFile::PinsAreUniquePerBand},
    {"MonitorPresetsMapAnalogueOutputsTheModelHas",
     "a monitor preset maps only analogue outputs the model has, to groups it has; preset number 2 exists",
     &PackFile::MonitorPresetsMapAnalogueOutputsTheModelHas},
    {"HardwareControlsNameTheDefaultGroup",
     "an analogue output's hardware-controls attribute names the group a fresh unit's monitor mapping gives it, "
     "and is absent where that mapping gives none",
     &PackFile::HardwareControlsNameTheDefaultGroup},
    {"DefaultRoutingGivesMixesTheModelHas",
     "output 0 and every headphone pair a fresh unit routes to a mix pair have one the model has",
     &PackFile::DefaultRoutingGivesMixesTheModelHas},
    {"ChannelPresetsAreOnesTheMixerKnows",
     "a \"<N> Channel Analogue\" preset is one the mixer knows, with N analogue inputs and room for them and the "
     "playback pair",
     &PackFile::ChannelPresetsAreOnesTheMixerKnows},
};

std::string fileText(const std::string& model)
{
    // A file that cannot be opened gives an empty text, which Load then turns down as not being an
    // XML document. Binary mode hands the bytes over unchanged.
    std::ifstream in(devicesFolder() / (model + ".xml"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One test per shipped file, checking every rule of the table: each file is
// read once, and a rule it breaks is named with the lines that break it.
class DevicePackFile : public testing::TestWithParam<testsupport::ReferenceModel>
{};

TEST_P(DevicePackFile, FollowsEveryRule)
{
    const auto& model = GetParam();
    PackFile file;
    // An assertion and not an expectation: after a failed Load the rules would work with null
    // pointers.
    ASSERT_EQ(file.Load(model.name, fileText(model.name)), "");
    for (const Rule& rule : kRules)
    {
        // The lines of earlier rules are still in the list, so the ones from this index on belong
        // to the current rule. EXPECT lets the loop go on, and one run shows every rule the file
        // breaks.
        const size_t before = file.Broken().size();
        (file.*rule.check)();
        std::ostringstream lines;
        for (size_t i = before; i < file.Broken().size(); ++i)
            lines << "\n  " << file.Broken()[i];
        EXPECT_EQ(file.Broken().size(), before) << "Rule " << rule.name << ": " << rule.statement << lines.str();
    }
}

INSTANTIATE_TEST_SUITE_P(Shipped, DevicePackFile, testing::ValuesIn(testsupport::kShippedModels),
                         [](const testing::TestParamInfo<testsupport::ReferenceModel>& info) {
                             // gtest allows only letters, digits and underscores in the name of a
                             // parameterised test, and wants each name once; model names hold
                             // spaces and brackets, so they cannot be used as they are.
                             return testsupport::modelTestName(info.param.name);
                         });

// A copy of a reference file broken in one way the rules forbid, and part of
// the line the check gives for it: the model, the item and the rule.
struct BrokenCopy
{
    const char* what;
    const char* model;
    std::function<void(std::string&)> breakIt;
    // Searched for inside the reported lines, so it may be the beginning of a line and leave out
    // the rest.
    const char* expected;
};

void replaceOnce(std::string& text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    // Guards against a reference file that has changed: without it the copy would stay whole. A
    // fatal assertion returns from this helper only, so the calling test goes on with the
    // unchanged text and fails once more on the line it wants.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// Moves the lines from the one starting with `first` up to the one starting
// with `end` to just before the line starting with `before`.
void moveBlock(std::string& text, const std::string& first, const std::string& end, const std::string& before)
{
    const size_t from = text.find(first);
    // Searches from `from`, so an earlier line with the same start as `end` is not taken. The line
    // found is the first one after the block and stays where it is.
    const size_t to = text.find(end, from);
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << first;
    const std::string block = text.substr(from, to - from);
    text.erase(from, to - from);
    // Looked up after the erase, since removing the block shifts everything behind it; an index
    // taken earlier could point to the wrong place.
    const size_t at = text.find(before);
    ASSERT_NE(at, std::string::npos) << before;
    text.insert(at, block);
}

TEST(DevicePackCheck, BrokenCopiesOfTheReferenceFilesFail)
{
    const char* const qb = testsupport::kQuindelQB.name;
    const char* const qaUsb = testsupport::kQuindelQAUsb.name;
    const char* const md = testsupport::kMoravelMD3.name;
    const BrokenCopy cases[] = {
        {"an S/PDIF mode listed twice", md,
         [](std::string& t) {
             // Keeps the first entry and adds a second with a different number, so the repeated
             // name is the only thing wrong.
             replaceOnce(t, R"(<enum value="Optical" option="1"/>)",
                         R"(<enum value="Optical" option="1"/><enum value="Optical" option="2"/>)");
         },
         "Moravel MD (3rd Gen): settings/spdif-mode/mode Optical: listed twice"},
        {"two S/PDIF modes with one device number", qb,
         [](std::string& t) {
             replaceOnce(t, R"(<enum value="Optical" option="1"/>)", R"(<enum value="Optical" option="0"/>)");
         },
         "Quindel QB: settings/spdif-mode/mode Optical: has the device number of \"RCA\" (0)"},
        {"a monitor preset mapping an output the model does not have", qaUsb,
         [](std::string& t) { replaceOnce(t, R"(mapping="0,0,0,0")", R"(mapping="0,0,0,0,0,0")"); },
         "Quindel QA USB: monitoring/preset \"Monitor and Headphones\" output 4: maps an output the model does not "
         "have (4 outputs)"},
        {"a monitor preset mapping the S/PDIF pair to a group", md,
         [](std::string& t) { replaceOnce(t, R"(mapping="0,0,0,0,0,0")", R"(mapping="0,0,0,0,0,0,0,0")"); },
         "Moravel MD (3rd Gen): monitoring/preset \"All Outputs\" output 6: maps S/PDIF L, not an analogue output, "
         "to a group"},
        {"the monitor pair naming group 1 while the default mapping gives it group 0", qb,
         [](std::string& t) {
             // The pin stands in the search text to pick out the one output that is changed; the
             // default mapping still gives that output group 0.
             replaceOnce(t, R"(pin="0x100" monitor="true" hardware-controls="0")",
                         R"(pin="0x100" monitor="true" hardware-controls="1")");
         },
         "Quindel QB: outputs/Monitor L hardware-controls: names group 1, but the default monitor mapping gives it "
         "group 0"},
        {"fault 1 put back: a headphone pair routed to a mix the model lacks", qb,
         [](std::string& t) { replaceOnce(t, R"(<mixes num="16")", R"(<mixes num="4")"); },
         "Quindel QB: outputs/Headphones 2 L: a fresh unit routes it to mix 4 and 5, but the model has 4 mixes"},
        {"fault 2 put back: a channel preset the mixer does not know", qb,
         [](std::string& t) {
             replaceOnce(t, R"(<enum value="8 Channel Analogue"/>)", R"(<enum value="4 Channel Analogue"/>)");
         },
         "Quindel QB: preset \"4 Channel Analogue\": the mixer does not know it"},
        {"fault 3 put back: line pairs before the headphones make pairs that stand for other outputs", qb,
         [](std::string& t) {
             moveBlock(t, R"(    <analogue name="Line 3")", R"(    <spdif-rca name="S/PDIF L")",
                       R"(    <analogue name="Headphones 1 L")");
         },
         "Quindel QB: outputs/Line 3: makes monitor pair 0, which stands for outputs 6 and 7, not for it (output 2)"},
        {"fault 4 put back: a record channel the medium band lacks for an input it carries", qb,
         [](std::string& t) {
             // Turns the pins {0x40C, 0x40C, 0} into {0x40C, 0, 0}, since "pin-m" sets the high
             // band too. The input keeps its own medium pin, so in that band nothing records it.
             replaceOnce(t, R"(<record pin="0x40C" pin-h="0" input="12"/>)",
                         R"(<record pin="0x40C" pin-m="0" input="12"/>)");
         },
         "Quindel QB: inputs/ADAT 3: no record channel of the medium band records it"},
    };
    for (const BrokenCopy& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string text = fileText(c.model);
        c.breakIt(text);
        PackFile file;
        ASSERT_EQ(file.Load(c.model, text), "");
        // All rules run on each copy, not only the one aimed at. One change may break several,
        // which is why a single matching line is enough below.
        for (const Rule& rule : kRules)
            (file.*rule.check)();
        const auto& broken = file.Broken();
        std::ostringstream lines;
        for (const auto& line : broken)
            lines << "\n  " << line;
        EXPECT_TRUE(std::any_of(broken.begin(), broken.end(),
                                [&](const std::string& line) { return line.find(c.expected) != std::string::npos; }))
            << "wanted: " << c.expected << "\ngot:" << lines.str();
        // What the check says of each broken copy, for whoever reads the log.
        std::cout << "[ broken   ] " << c.what << ":" << lines.str() << "\n";
    }
}

} // namespace
