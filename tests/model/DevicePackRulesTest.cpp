// The device pack check: every description file of resources/Devices read
// as a file (no server), held to the rules its family follows
// (tests/support/FamilyRules.h) and to the rules every description follows:
// meter rows name router entries of the right kind in the order the router
// fills its tables, "Dual ADAT" needs two ADAT ports, an optical port that
// carries ADAT or S/PDIF has a mode for each and records its S/PDIF pair,
// flexible monitoring has outputs for its groups, fields lie inside the
// application space, outside the App Storage block and apart from each
// other, mode numbers and pins are unique. Each failure names the model,
// the item and the rule.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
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

uint32_t number(const char* text)
{
    return text == nullptr ? 0 : uint32_t(std::stoul(text, nullptr, 0));
}

// A channel's pin in each band: "pin" sets all three, "pin-m" the medium and
// high, "pin-h" the high band, in document order.
std::array<uint32_t, 3> pinsOf(const XMLElement& element)
{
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

std::vector<const XMLElement*> children(const XMLElement* parent, const char* name = nullptr)
{
    std::vector<const XMLElement*> list;
    if (parent != nullptr)
        for (const auto* child = parent->FirstChildElement(name); child; child = child->NextSiblingElement(name))
            list.push_back(child);
    return list;
}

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
    std::string inputKind; // for a record output: the element name of the input it records
};

class DevicePackFile : public testing::TestWithParam<testsupport::ReferenceModel>
{
protected:
    void SetUp() override
    {
        m_model = GetParam().name;
        const auto path = devicesFolder() / (m_model + ".xml");
        ASSERT_EQ(m_document.LoadFile(path.string().c_str()), tinyxml2::XML_SUCCESS) << path;
        m_device = m_document.RootElement();
        ASSERT_NE(m_device, nullptr);
        ASSERT_STREQ(m_device->Name(), "device");
        tinyxml2::XMLDocument classes;
        ASSERT_EQ(classes.LoadFile((devicesFolder() / "Classes.xml").string().c_str()), tinyxml2::XML_SUCCESS);
        for (const auto* entry : children(classes.RootElement(), "class"))
            if (entry->GetText() && m_model == entry->GetText())
                m_className = entry->Attribute("name");
        m_rules = testsupport::familyRules(m_className);
        ASSERT_NE(m_rules, nullptr) << m_model << ": class \"" << m_className << "\" has no family rules";
    }

    void Break(const std::string& item, const std::string& rule)
    {
        m_broken << "\n  " << m_model << ": " << item << ": " << rule;
    }
    // Every broken rule on its own line, or nothing.
    void ExpectNothingBroken() const { EXPECT_TRUE(m_broken.str().empty()) << m_broken.str(); }

    const XMLElement* Section(const char* name) const { return m_device->FirstChildElement(name); }

    // The router entries of a band in the order the server fills its
    // tables: the record outputs of the inputs (the loopback pair records
    // through its outputs), the outputs with the loopback pair last, the
    // mixer inputs with the talkback mixer input after them.
    std::vector<Entry> RouteEntries(uint32_t band) const
    {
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
        for (const auto* record : records)
            if (std::string(record->Name()) == "loopback" && pinsOf(*record)[band] != 0)
                entries.push_back({"output", channelName(*record), "loopback"});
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
    tinyxml2::XMLDocument m_document;
    const XMLElement* m_device = nullptr;
    std::ostringstream m_broken;
};

// Each front-panel meter shows the level of the router entry its byte
// names: "Analogue" the analogue inputs' record outputs, "Playback" the
// analogue outputs, "Mixes" mixer inputs; any other row at least entries
// that exist.
TEST_P(DevicePackFile, MeterRowsNameRouterEntriesInRouteOrder)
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
            std::vector<uint32_t> values;
            std::stringstream list(row->Attribute("value") ? row->Attribute("value") : "");
            for (std::string token; std::getline(list, token, ',');)
                values.push_back(number(token.c_str()));
            if (values.size() > number(table->Attribute("bytes")))
                Break(item, "more meters than the table's bytes");
            for (const uint32_t value : values)
            {
                const std::string at = item + " entry " + std::to_string(value);
                if (value >= entries.size())
                {
                    Break(at, "names an entry the band's router does not have (" + std::to_string(entries.size()) +
                                  " entries)");
                    continue;
                }
                const Entry& entry = entries[value];
                const bool right = name == "Analogue"   ? entry.kind == "record" && entry.inputKind == "analogue"
                                   : name == "Playback" ? entry.kind == "output" && entry.inputKind == "analogue"
                                   : name == "Mixes"    ? entry.kind == "mixer"
                                                        : true;
                if (!right)
                    Break(at, "is the " + entry.name + ", not an entry the \"" + name + "\" row shows");
            }
        }
    }
    ExpectNothingBroken();
}

// The family's sections and input items, as FamilyRules gives them.
TEST_P(DevicePackFile, SectionsAndInputItemsAreTheFamilys)
{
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
        if (!groups[g]->Attribute("strategy", rules.monitorStrategy))
            Break(item, std::string("strategy is not \"") + rules.monitorStrategy + "\"" + family);
        if (groups[g]->FirstChildElement("alt-enable") && !rules.altSpeakers)
            Break(item + "/alt-enable", "alternative speakers" + family);
    }
    if (monitoring && monitoring->BoolAttribute("flexible-monitoring") != rules.flexibleMonitoring)
        Break("monitoring", std::string(rules.flexibleMonitoring ? "no" : "") + " flexible monitoring" + family);
    if ((controls && controls->FirstChildElement("talkback")) != rules.talkback)
        Break("monitoring/hardware-controls/talkback", (rules.talkback ? "missing" : "present") + family);
    const auto* settings = Section("settings");
    if ((settings && settings->FirstChildElement("talkback")) != rules.talkback)
        Break("settings/talkback", (rules.talkback ? "missing" : "present") + family);
    const auto* halos = Section("halo-settings");
    if ((halos && !children(halos->FirstChildElement("available-colours"), "enum").empty()) != rules.halos)
        Break("halo-settings", (rules.halos ? "missing" : "present") + family);
    const bool quickStart = testsupport::hasQuickStart(rules, m_model);
    if ((Section("quick-start") != nullptr) != quickStart)
        Break("quick-start", std::string(quickStart ? "missing" : "present") +
                                 ": the quick-start prompt names the Moravel family, whose third generation has it");

    std::set<std::string> groupNames;
    for (const auto* group : children(Section("notifications")))
        groupNames.insert(group->Attribute("name") ? group->Attribute("name") : "");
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
            std::string item = child->Name();
            if (item == "mic-gain" || item == "line-gain" || item == "inst-gain")
                item = "gain";
            items.insert(item);
            if (!rules.inputItems.contains(item))
                Break(name + "/" + child->Name(), "not an input item of the family" + family);
        }
        if (rules.pad != items.contains("pad"))
            Break(name + "/pad", (rules.pad ? "missing" : "present") + family);
        const bool preamp = contains(modes, "Mic");
        if (rules.inputGain && preamp)
            for (const auto& [mode, field] :
                 std::map<std::string, std::string>{{"Mic", "mic-gain"}, {"Line", "line-gain"}, {"Inst", "inst-gain"}})
                if (contains(modes, mode) && !input->FirstChildElement(field.c_str()))
                    Break(name + "/" + field, "missing: mode \"" + mode + "\" has no gain field");
    }
    ExpectNothingBroken();
}

// "Dual ADAT" runs two ADAT ports as one; it is offered, as a preset and a
// mode, only with two ports, and the preset needs the mode to set.
TEST_P(DevicePackFile, DualAdatNeedsTwoAdatPorts)
{
    const auto adatInputs = children(Section("inputs"), "adat").size();
    const auto presets = enumValues(Section("preset"));
    const auto* settings = Section("settings");
    const auto* spdifMode = settings ? settings->FirstChildElement("spdif-mode") : nullptr;
    const auto modes = enumValues(spdifMode ? spdifMode->FirstChildElement("mode") : nullptr);
    if ((contains(presets, "Dual ADAT") || contains(modes, "Dual ADAT")) && adatInputs <= 8)
        Break("preset \"Dual ADAT\"", "offered with " + std::to_string((adatInputs + 7) / 8) + " ADAT port");
    if (contains(presets, "Dual ADAT") && !contains(modes, "Dual ADAT"))
        Break("preset \"Dual ADAT\"", "settings/spdif-mode has no \"Dual ADAT\" mode for the preset to set");
    ExpectNothingBroken();
}

// Every hardware input has its record output; an optical port whose S/PDIF
// pair is described can be switched between ADAT and S/PDIF.
TEST_P(DevicePackFile, EveryHardwareInputIsRecordedAndOpticalPortsHaveTheirModes)
{
    const auto inputs = children(Section("inputs"));
    std::set<uint32_t> recorded;
    for (const auto* record : children(Section("record-outputs"), "record"))
        recorded.insert(number(record->Attribute("input")));
    const auto* settings = Section("settings");
    const auto* spdifMode = settings ? settings->FirstChildElement("spdif-mode") : nullptr;
    const auto modes = enumValues(spdifMode ? spdifMode->FirstChildElement("mode") : nullptr);
    for (uint32_t i = 0; i < inputs.size(); ++i)
    {
        const std::string kind = inputs[i]->Name();
        const std::string item = "inputs/" + channelName(*inputs[i]);
        if (kind != "playback" && kind != "dante" && !recorded.contains(i))
            Break(item, "no record output records it");
        if (kind != "spdif-opt")
            continue;
        if (spdifMode == nullptr || number(spdifMode->Attribute("num")) != number(inputs[i]->Attribute("optical")))
            Break(item, "no S/PDIF mode switches its optical port");
        else if (!contains(modes, "Optical") && !contains(modes, "S/PDIF Optical"))
            Break(item, "its port has no mode that carries S/PDIF");
    }
    ExpectNothingBroken();
}

// Flexible monitoring drives outputs 2g and 2g + 1 from group g: a group
// needs those outputs to be analogue ones.
TEST_P(DevicePackFile, FlexibleMonitoringGroupsHaveTheirOutputs)
{
    const auto* monitoring = Section("monitoring");
    if (monitoring == nullptr || !monitoring->BoolAttribute("flexible-monitoring"))
        return;
    const auto groups = children(monitoring->FirstChildElement("hardware-controls"), "group");
    const auto outputs = children(Section("outputs"));
    if (groups.size() > 3)
        Break("monitoring/hardware-controls", "flexible monitoring has three groups at most");
    for (size_t g = 0; g < groups.size(); ++g)
        for (size_t i = 2 * g; i < 2 * g + 2; ++i)
            if (i >= outputs.size() || std::string(outputs[i]->Name()) != "analogue")
                Break("monitoring/hardware-controls/group " + std::to_string(g),
                      "output " + std::to_string(i) + " is not an analogue output");
    ExpectNothingBroken();
}

// A field of the description as bits of the application space.
struct Field
{
    std::string item;
    uint64_t first = 0;
    uint64_t end = 0;
};

void collectFields(const XMLElement* element, const std::string& path, std::vector<Field>& fields)
{
    for (const auto* child : children(element))
    {
        const std::string name = child->Name();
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
            continue;
        }
        if (child->Attribute("offset-bytes"))
        {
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
                const uint64_t first = offset * 8 + number(child->Attribute("offset-bits"));
                fields.push_back({childPath.substr(1), first, first + number(child->Attribute("bits"))});
            }
        }
        collectFields(child, childPath, fields);
    }
}

// Every field lies inside the application space and outside the App
// Storage block, and no two fields share a bit; the values of a mode
// enumeration are told apart by their numbers.
TEST_P(DevicePackFile, FieldsLieInsideTheImageApartFromEachOther)
{
    const auto* appspace = Section("appspace");
    ASSERT_NE(appspace, nullptr);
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
        if (field.first < storageEnd && field.end > storageFirst)
            Break(field.item, "lies inside the App Storage block");
    }
    for (size_t i = 0; i < fields.size(); ++i)
        for (size_t j = i + 1; j < fields.size(); ++j)
            if (fields[i].first < fields[j].end && fields[j].first < fields[i].end)
                Break(fields[j].item, "shares bits with " + fields[i].item);

    std::vector<const XMLElement*> lists;
    for (const auto* input : children(Section("inputs"), "analogue"))
        lists.push_back(input->FirstChildElement("mode"));
    for (const auto* list : lists)
    {
        std::map<uint32_t, std::string> numbers;
        for (const auto* entry : children(list, "enum"))
        {
            const char* option = entry->Attribute("option");
            const uint32_t value = number(option && *option ? option : entry->Attribute("value"));
            const std::string name = entry->Attribute("value") ? entry->Attribute("value") : "";
            if (auto [at, inserted] = numbers.emplace(value, name); !inserted)
                Break("inputs/" + channelName(*list->Parent()->ToElement()) + "/mode " + name,
                      "has the device number of \"" + at->second + "\" (" + std::to_string(value) + ")");
        }
    }
    ExpectNothingBroken();
}

// One pin names one channel in a band: sources (inputs, mixes) apart from
// each other, destinations (outputs, record outputs, mixer inputs) likewise.
TEST_P(DevicePackFile, PinsAreUniquePerBand)
{
    for (uint32_t band = 0; band < 3; ++band)
    {
        std::map<uint32_t, std::string> sources, destinations;
        const auto claim = [&](std::map<uint32_t, std::string>& used, uint32_t pin, const std::string& item) {
            if (pin == 0)
                return;
            if (auto [at, inserted] = used.emplace(pin, item); !inserted)
            {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%03X", pin);
                Break(item, std::string("pin ") + hex + " in band " + std::to_string(band) + " is also " + at->second);
            }
        };
        for (const auto* input : children(Section("inputs")))
            claim(sources, pinsOf(*input)[band], "inputs/" + channelName(*input));
        for (const auto* output : children(Section("outputs")))
            claim(destinations, pinsOf(*output)[band], "outputs/" + channelName(*output));
        for (const auto* record : children(Section("record-outputs")))
            claim(destinations, pinsOf(*record)[band],
                  std::string("record-outputs/") + record->Name() + " " +
                      (record->Attribute("input") ? record->Attribute("input") : channelName(*record)));
        const auto* mixer = Section("mixer");
        if (mixer && (band < 2 || !mixer->Attribute("high", "false")))
        {
            for (const char* part : {"inputs", "mixes"})
                if (const auto* list = mixer->FirstChildElement(part))
                {
                    const uint32_t count =
                        number(list->Attribute("num")) + (list->FirstChildElement("talkback-input") ? 1 : 0);
                    for (uint32_t k = 0; k < count; ++k)
                        claim(std::string(part) == "inputs" ? destinations : sources,
                              number(list->Attribute("pin0")) + k,
                              std::string("mixer/") + part + " " + std::to_string(k));
                }
        }
    }
    ExpectNothingBroken();
}

INSTANTIATE_TEST_SUITE_P(Shipped, DevicePackFile, testing::ValuesIn(testsupport::kShippedModels),
                         [](const testing::TestParamInfo<testsupport::ReferenceModel>& info) {
                             return testsupport::modelTestName(info.param.name);
                         });

} // namespace
