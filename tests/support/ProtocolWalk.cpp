#include "tests/support/ProtocolWalk.h"

#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

namespace testsupport {

namespace {

// Items that hold no state of their own: commands (a set does something,
// the value says nothing afterwards), levels that move by themselves (the
// temperature and the fan are read every few seconds of real time, so a
// device object mounted a moment ago has not read them yet), and the
// snapshot text, which is a command's answer.
const std::set<std::string> kStateless = {
    "meter",
    "temperature-supported",
    "temperature-value",
    "fan-high-speed",
    "snapshot",
    "save-snapshot",
    "reset-device",
    "update-firmware",
    "restore-factory",
    "firmware-progress",
    "assign-mix",
    "assign-talkback-mix",
    "add-input",
    "add-input-without-reset",
    "add-stereo-input",
    "remove-input",
    "restore-input-routing-l",
    "restore-input-routing-m",
    "restore-input-routing-h",
    "talkback",
};

const std::set<std::string> kBooleans = {
    "mute",
    "stereo",
    "dim",
    "solo",
    "phantom",
    "pad",
    "zephra",
    "phase",
    "hpf",
    "stereo-link",
    "line-input-ref",
    "line-output-ref",
    "hardware-control",
    "enable-hardware-gain",
    "enable-hardware-dim",
    "enable-hardware-mute",
    "enable-hardware-control",
    "selected",
};

// What a mount decides, not the device: a device whose settings were kept
// reports its seal broken from its mount on.
const std::set<std::string> kOfTheMount = {"seal-broken"};

// Values a client starts an item at: a full bundle leaves them out.
bool isDefault(const std::string& value)
{
    return value.empty() || value == "false" || value == "0" || value == "-128";
}

bool agree(const std::optional<std::string>& a, const std::optional<std::string>& b)
{
    if (a && b)
        return *a == *b;
    return isDefault(a.value_or(b.value_or("")));
}

std::optional<std::string> lookUp(const ItemValues& values, const std::string& id)
{
    const auto found = values.find(id);
    return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
}

template <typename T>
const T& pick(const std::vector<T>& values, std::mt19937_64& random)
{
    return values[random() % values.size()];
}

// The attributes of a tag's text (after its name).
std::map<std::string, std::string> attributesOf(const std::string& text)
{
    std::map<std::string, std::string> attributes;
    size_t at = 0;
    while (true)
    {
        const size_t equals = text.find("=\"", at);
        if (equals == std::string::npos)
            break;
        size_t nameStart = text.find_last_of(" \t\n", equals);
        nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
        const size_t end = text.find('"', equals + 2);
        if (end == std::string::npos)
            break;
        attributes[text.substr(nameStart, equals - nameStart)] = text.substr(equals + 2, end - equals - 2);
        at = end + 1;
    }
    return attributes;
}

} // namespace

void takeItemValues(const std::string& text, ItemValues& values)
{
    static const std::string kHead = "<item id=\"";
    for (size_t at = text.find(kHead); at != std::string::npos; at = text.find(kHead, at))
    {
        at += kHead.size();
        const size_t idEnd = text.find('"', at);
        const size_t valueStart = text.find("value=\"", idEnd);
        if (idEnd == std::string::npos || valueStart == std::string::npos)
            return;
        const size_t valueEnd = text.find('"', valueStart + 7);
        if (valueEnd == std::string::npos)
            return;
        values[text.substr(at, idEnd - at)] = text.substr(valueStart + 7, valueEnd - valueStart - 7);
        at = valueEnd;
    }
}

std::vector<DescribedItem> describedItems(const std::string& description)
{
    struct Open
    {
        std::string name;
        std::map<std::string, std::string> attributes;
        int item = -1; // its place in the list when it is an item
        int children = 0;
    };
    std::vector<DescribedItem> items;
    std::vector<Open> open;
    // Places of the channels and mixes counted per section.
    std::map<std::string, int> channels;
    int mixes = -1;
    // From the device element on (an arrival wraps it).
    const size_t device = description.find("<device id=");
    for (size_t at = device == std::string::npos ? description.find('<') : device; at != std::string::npos;
         at = description.find('<', at + 1))
    {
        const size_t end = description.find('>', at);
        if (end == std::string::npos)
            break;
        std::string tag = description.substr(at + 1, end - at - 1);
        if (tag.empty() || tag[0] == '?' || tag[0] == '!')
            continue;
        if (tag[0] == '/')
        {
            if (!open.empty())
                open.pop_back();
            continue;
        }
        const bool closed = tag.back() == '/';
        if (closed)
            tag.pop_back();
        const size_t nameEnd = tag.find_first_of(" \t\n");
        Open element{tag.substr(0, nameEnd), attributesOf(nameEnd == std::string::npos ? "" : tag.substr(nameEnd))};
        if (element.name == "enum" && !open.empty() && open.back().item >= 0)
        {
            items[size_t(open.back().item)].enums.push_back(element.attributes["value"]);
            continue;
        }
        // The device element is open[0]; its children are the sections.
        const std::string section = open.size() >= 2 ? open[1].name : std::string();
        if (open.size() >= 1)
            ++open.back().children;
        if (element.attributes.contains("name") && (section == "inputs" || section == "outputs") && open.size() == 2)
            element.attributes["channel"] = std::to_string(channels[section]++);
        if (element.name == "mix" && section == "mixer")
            element.attributes["mix"] = std::to_string(++mixes);
        // An item: an element with an id but no name of its own (named
        // elements with ids are channels and mixes: routing ids).
        if (element.attributes.contains("id") && !element.attributes.contains("name") && open.size() >= 1 &&
            element.name != "device")
        {
            DescribedItem item;
            item.id = element.attributes["id"];
            item.name = element.name;
            item.section = open.size() == 1 ? std::string("device") : section;
            item.kind = open.back().name;
            for (auto it = open.rbegin(); it != open.rend(); ++it)
            {
                if (item.owner.empty() && it->attributes.contains("name"))
                    item.owner = it->attributes["name"];
                if (item.channel < 0 && it->attributes.contains("channel"))
                    item.channel = std::stoi(it->attributes["channel"]);
                if (item.mix < 0 && it->attributes.contains("mix"))
                    item.mix = std::stoi(it->attributes["mix"]);
            }
            if (item.owner.empty())
                item.owner = item.kind;
            element.item = int(items.size());
            items.push_back(std::move(item));
        }
        if (!closed)
            open.push_back(std::move(element));
    }
    return items;
}

ProtocolWalk::ProtocolWalk(const std::string& model, WalkedServer& server)
    : m_model(model)
    , m_server(server)
    , m_layout(RecordLayout::Read(model))
{
    ReadItems();
}

void ProtocolWalk::ReadItems()
{
    const std::string description = m_server.Description();
    m_items = describedItems(description);
    m_byId.clear();
    m_settable.clear();
    m_hardwareControls.clear();
    for (const DescribedItem& item : m_items)
        if (item.section == "outputs" && item.name == "hardware-control")
            m_hardwareControls[item.channel] = item.id;
    const std::vector<std::string> reserved = m_server.Reserved();
    for (size_t i = 0; i < m_items.size(); ++i)
    {
        m_byId[m_items[i].id] = i;
        std::mt19937_64 probe(i);
        const ItemValues state = std::exchange(m_state, {});
        if (std::find(reserved.begin(), reserved.end(), m_items[i].id) == reserved.end() &&
            !ValueFor(m_items[i], probe).empty())
            m_settable.push_back(i);
        m_state = state;
    }
    // What outputs and mixer commands take: the inputs' routing ids, the
    // mixes' ids.
    m_inputIds = RecordIds::Read(description, m_layout).inputIds;
    m_sources = m_inputIds;
    const std::string mixers = description.substr(std::min(description.find("<mixer"), description.size()));
    for (size_t at = mixers.find("<mix id=\""); at != std::string::npos; at = mixers.find("<mix id=\"", at + 1))
        m_sources.push_back(mixers.substr(at + 9, mixers.find('"', at + 9) - at - 9));
}

std::string ProtocolWalk::ValueFor(const DescribedItem& item, std::mt19937_64& random)
{
    const std::string& name = item.name;
    if (name == "preset" && item.section == "monitoring" && !item.enums.empty())
        return pick(item.enums, random);
    if (kBooleans.contains(name))
    {
        // Settable only where clients set it (a mixer input's "stereo" is
        // the mixer's to say).
        if (item.section == "mixer" && item.kind == "input" && name == "stereo")
            return {};
        return random() % 2 == 0 ? "true" : "false";
    }
    if (name == "gain")
    {
        // Levels the device cannot hold among them (fractions, beyond
        // -127..0 dB): they are told as the device holds them.
        static const std::vector<std::string> outputs{"-128", "-60", "-12.5", "-6", "0", "-200", "6"};
        static const std::vector<std::string> inputs{"0", "12", "30", "45", "60", "99"};
        // A knob's levels, beyond the range of either family's knobs among
        // them.
        static const std::vector<std::string> knobs{"-200", "-128", "-127", "-60", "-12.5", "0", "6", "20"};
        static const std::vector<std::string> mixes{"-128", "-20", "-6", "0", "6"};
        if (item.section == "monitoring")
            return pick(knobs, random);
        return pick(item.section == "outputs" ? outputs : item.section == "inputs" ? inputs : mixes, random);
    }
    if (name == "talkback-input-source")
    {
        // An input by name, now and then one that talkback cannot take or
        // no input at all.
        std::vector<std::string> names;
        for (const DescribedItem& other : m_items)
            if (other.section == "inputs" && other.name == "nickname")
                names.push_back(other.owner);
        if (names.empty() || random() % 4 == 0)
            return random() % 2 == 0 ? "false" : "Nothing";
        return pick(names, random);
    }
    if (name == "pan")
    {
        static const std::vector<std::string> pans{"-100", "-50", "0", "30", "100", "150"};
        return pick(pans, random);
    }
    if (name == "nickname")
    {
        // Now and then longer than any place keeps.
        return random() % 6 == 0 ? std::string("a nickname far too long ") + std::to_string(++m_names)
                                 : "n" + std::to_string(++m_names);
    }
    if (name == "source" && item.section == "outputs")
    {
        if (m_sources.empty() || random() % 6 == 0)
            return "0";
        return pick(m_sources, random);
    }
    if (name == "mode" && item.section == "inputs")
    {
        // Now and then a mode the input may not offer.
        static const std::vector<std::string> modes{"Mic", "Line", "Inst"};
        return item.enums.empty() || random() % 5 == 0 ? pick(modes, random) : pick(item.enums, random);
    }
    if ((name == "add-input" || name == "add-input-without-reset" || name == "add-stereo-input" ||
         name == "remove-input") &&
        !m_inputIds.empty())
        return name == "remove-input" && random() % 8 == 0 ? "0" : pick(m_inputIds, random);
    return {};
}

bool ProtocolWalk::Compared(const DescribedItem& item)
{
    // The device's "preset" is a command; the monitoring's is the preset in
    // use. A full bundle tells the mixes of even places only: the right mix
    // of a pair follows its left. Sets still go to right mixes, so that what
    // they do to the left ones is seen.
    if (item.name == "preset")
        return item.section != "device";
    return !kStateless.contains(item.name) && (item.mix < 0 || item.mix % 2 == 0);
}

std::string ProtocolWalk::Label(const std::string& id) const
{
    const auto found = m_byId.find(id);
    if (found == m_byId.end())
        return "item " + id;
    const DescribedItem& item = m_items[found->second];
    std::string label = item.section + " " + item.owner;
    if (item.mix >= 0)
        label += " mix " + std::to_string(item.mix);
    if (item.kind != item.owner && item.kind != item.section)
        label += " " + item.kind;
    return label + " " + item.name + " (" + id + ")";
}

std::string ProtocolWalk::Show(const ItemSet& set) const
{
    std::string text;
    for (const auto& [id, value] : set)
        text += (text.empty() ? "" : ", ") + Label(id) + " = \"" + value + "\"";
    return text;
}

void ProtocolWalk::Add(ItemSet& set, const DescribedItem& item, std::mt19937_64& random)
{
    std::string value = ValueFor(item, random);
    if (value.empty())
        return;
    set.emplace_back(item.id, std::move(value));
    // What a set touched is walked again soon: a fault needs a change and
    // then another of the same channels (a source, then the pairing).
    if (item.channel >= 0 && (item.section == "inputs" || item.section == "outputs"))
    {
        const Touched touched{item.section, item.channel & ~1};
        m_touched.erase(std::remove(m_touched.begin(), m_touched.end(), touched), m_touched.end());
        m_touched.push_back(touched);
        if (m_touched.size() > kTouchedKept)
            m_touched.erase(m_touched.begin());
    }
}

std::optional<ProtocolWalk::Touched> ProtocolWalk::PickPair(std::mt19937_64& random) const
{
    const unsigned roll = unsigned(random() % 6);
    if (roll < 3 && !m_touched.empty())
        return m_touched[random() % m_touched.size()];
    if (roll < 5)
    {
        // An output pair under a knob: its levels and hardware control are
        // what the knob and the monitor preset own.
        std::vector<int> underKnob;
        for (const auto& [channel, id] : m_hardwareControls)
        {
            const auto found = m_state.find(id);
            if (found != m_state.end() && found->second == "true")
                underKnob.push_back(channel & ~1);
        }
        if (!underKnob.empty() && roll == 3)
            return Touched{"outputs", pick(underKnob, random)};
    }
    return std::nullopt;
}

ItemSet ProtocolWalk::PairSet(std::mt19937_64& random, std::string& what)
{
    // A left channel and its right partner, in inputs or outputs: now and
    // then one a step before touched, or one under a knob.
    const std::optional<Touched> again = PickPair(random);
    std::string section = random() % 3 == 0 ? "inputs" : "outputs";
    std::vector<size_t> pair;
    int left = -1;
    if (again)
    {
        section = again->section;
        left = again->channel;
    }
    else
    {
        for (size_t i : m_settable)
            left = std::max(left, m_items[i].section == section ? m_items[i].channel : -1);
        if (left < 1)
            return {};
        left = int(random() % size_t(left / 2 + 1)) * 2;
    }
    for (size_t i : m_settable)
        if (m_items[i].section == section && (m_items[i].channel == left || m_items[i].channel == left + 1))
            pair.push_back(i);
    if (pair.empty())
        return {};
    std::shuffle(pair.begin(), pair.end(), random);
    if (random() % 3 == 0)
    {
        // What routes the pair: its pairing and its channels' sources, the
        // items whose order within and across steps matters most.
        std::stable_partition(pair.begin(), pair.end(),
                              [&](size_t i) { return m_items[i].name == "stereo" || m_items[i].name == "source"; });
        const auto routing = std::count_if(pair.begin(), pair.end(), [&](size_t i) {
            return m_items[i].name == "stereo" || m_items[i].name == "source";
        });
        pair.resize(std::max<size_t>(1, size_t(routing)));
        // The pairing turns over and a source is now and then none: a
        // channel left without a source, then paired, is what a pairing
        // must get right.
        ItemSet set;
        for (size_t i : pair)
        {
            const DescribedItem& item = m_items[i];
            if (item.name == "stereo")
                set.emplace_back(item.id, lookUp(m_state, item.id).value_or("false") == "true" ? "false" : "true");
            else if (item.name == "source" && random() % 3 == 0)
                set.emplace_back(item.id, "0");
            else
                Add(set, item, random);
        }
        what = "pair routing set: " + Show(set);
        return set;
    }
    pair.resize(std::min<size_t>(pair.size(), 2 + random() % 5));
    ItemSet set;
    for (size_t i : pair)
        Add(set, m_items[i], random);
    what = "pair set: " + Show(set);
    return set;
}

ItemSet ProtocolWalk::MixerSet(std::mt19937_64& random, std::string& what)
{
    // A mixer command or two, and levels of mix inputs (some on the right
    // half of a stereo mixer input, or of a right mix).
    std::vector<size_t> commands;
    std::vector<size_t> levels;
    for (size_t i : m_settable)
        if (m_items[i].section == "mixer")
            (m_items[i].mix >= 0 ? levels : commands).push_back(i);
    if (commands.empty())
        return {};
    ItemSet set;
    for (size_t n = 1 + random() % 2; n > 0; --n)
    {
        Add(set, m_items[pick(commands, random)], random);
    }
    for (size_t n = levels.empty() ? 0 : random() % 4; n > 0; --n)
    {
        Add(set, m_items[pick(levels, random)], random);
    }
    std::shuffle(set.begin(), set.end(), random);
    what = "mixer set: " + Show(set);
    return set;
}

ItemSet ProtocolWalk::AnySet(std::mt19937_64& random, std::string& what)
{
    ItemSet set;
    for (size_t n = 1 + random() % 5; n > 0 && !m_settable.empty(); --n)
    {
        Add(set, m_items[pick(m_settable, random)], random);
    }
    what = "set: " + Show(set);
    return set;
}

ItemSet ProtocolWalk::RandomSet(std::mt19937_64& random, std::string& what)
{
    const unsigned roll = unsigned(random() % 10);
    ItemSet set = roll < 5 ? PairSet(random, what) : roll < 7 ? MixerSet(random, what) : ItemSet();
    return set.empty() ? AnySet(random, what) : set;
}

std::string ProtocolWalk::SnapshotStep(std::mt19937_64& random)
{
    std::string saveId;
    std::string snapshotId;
    for (const DescribedItem& item : m_items)
    {
        if (item.section == "device" && item.name == "save-snapshot")
            saveId = item.id;
        if (item.section == "device" && item.name == "snapshot")
            snapshotId = item.id;
    }
    if (saveId.empty() || snapshotId.empty())
        return "nothing (no snapshots)";
    if (m_savedSnapshots.empty() || random() % 2 == 0)
    {
        m_server.Send(0, {{saveId, "true"}});
        if (!m_server.Settle())
            return "snapshot saved (not answered)";
        const auto text = lookUp(m_server.Heard(0), snapshotId);
        if (text && !text->empty())
            m_savedSnapshots.push_back(*text);
        return "snapshot saved";
    }
    const size_t which = random() % m_savedSnapshots.size();
    m_server.Send(random() % 2, {{snapshotId, m_savedSnapshots[which]}});
    return "snapshot " + std::to_string(which) + " loaded";
}

std::string ProtocolWalk::Step(std::mt19937_64& random)
{
    m_state = m_server.Heard(0);
    const unsigned roll = unsigned(random() % 100);
    const auto enumItem = [&](const std::string& name, const std::string& section) -> const DescribedItem* {
        for (const DescribedItem& item : m_items)
            if (item.name == name && (section.empty() || item.section == section) && !item.enums.empty())
                return &item;
        return nullptr;
    };
    const auto setEnum = [&](const DescribedItem* item, const std::string& what) -> std::string {
        if (item == nullptr)
            return "nothing (no " + what + ")";
        const std::string& value = pick(item->enums, random);
        m_server.Send(random() % 2, {{item->id, value}});
        return what + " " + value;
    };
    if (roll < 45)
    {
        std::string what;
        const size_t client = random() % 2;
        m_server.Send(client, RandomSet(random, what));
        return "client " + std::to_string(client) + " " + what;
    }
    if (roll < 65)
    {
        // Both clients' sets land in one pass, now and then on the same
        // items.
        std::string first;
        std::string second;
        const ItemSet a = RandomSet(random, first);
        ItemSet b = random() % 3 == 0 ? a : RandomSet(random, second);
        if (second.empty())
        {
            for (auto& [id, value] : b)
            {
                const std::string other = ValueFor(m_items[m_byId.at(id)], random);
                value = other.empty() ? value : other;
            }
            std::shuffle(b.begin(), b.end(), random);
            second = "the same items: " + Show(b);
        }
        m_server.Send(0, a);
        m_server.Send(1, b);
        return "client 0 " + first + "; client 1 " + second;
    }
    if (roll < 70)
        return setEnum(enumItem("preset", "device"), "preset");
    if (roll < 77)
        return SnapshotStep(random);
    if (roll < 83)
        return setEnum(enumItem("sample-rate", ""), "rate");
    if (roll < 87)
    {
        const DescribedItem* mode = nullptr;
        for (const DescribedItem& item : m_items)
            if (item.name == "mode" && item.section == "settings" && !item.enums.empty())
                mode = &item;
        return setEnum(mode, "S/PDIF mode");
    }
    if (roll < 93)
    {
        // A knob turned (to -128 dB too, a level a Quindel knob's field
        // holds), now and then with a set of the items under it in the same
        // pass.
        const size_t group = random() % 2;
        static const std::vector<double> levels{-128, -127, -60, -20, -6, 0, 6};
        const double level = pick(levels, random);
        std::string also;
        if (random() % 2 == 0)
        {
            ItemSet set;
            for (size_t i : m_settable)
                if (m_items[i].section == "outputs" &&
                    (m_items[i].name == "hardware-control" || m_items[i].name == "gain" || m_items[i].name == "dim" ||
                     m_items[i].name == "mute") &&
                    random() % 4 == 0)
                    Add(set, m_items[i], random);
            std::shuffle(set.begin(), set.end(), random);
            if (!set.empty())
            {
                m_server.Send(random() % 2, set);
                also = "; with " + Show(set);
            }
        }
        if (!m_server.TurnKnob(group, level))
            return "nothing (no knob " + std::to_string(group) + ")" + also;
        std::ostringstream text;
        text << "knob " << group << " turned to " << level << " dB" << also;
        return text.str();
    }
    if (roll < 97)
        return Survives(false);
    return Survives(true);
}

std::string ProtocolWalk::Survives(bool replug)
{
    // What the clients were told is what a restart reads back from the
    // device; a replug loses what the unit had not yet stored, so it is
    // only checked for agreement afterwards.
    if (!m_server.Settle())
    {
        m_failures.push_back("sets before the " + std::string(replug ? "replug" : "restart") + " not answered");
        return replug ? "replug" : "restart";
    }
    const ItemValues before = m_server.Heard(0);
    if (!(replug ? m_server.Replug() : m_server.Restart()))
    {
        m_failures.push_back(replug ? "the replug failed" : "the restart failed");
        return replug ? "replug" : "restart";
    }
    ReadItems();
    if (!replug)
    {
        const ItemValues after = m_server.Told();
        for (const DescribedItem& item : m_items)
        {
            if (!Compared(item) || kOfTheMount.contains(item.name))
                continue;
            const auto was = lookUp(before, item.id);
            const auto now = lookUp(after, item.id);
            if (!agree(was, now))
                m_failures.push_back(Label(item.id) + ": clients heard \"" + was.value_or("") +
                                     "\" before the restart, a client is told \"" + now.value_or("") + "\" after it");
        }
    }
    return replug ? "replug" : "restart";
}

std::vector<std::string> ProtocolWalk::Check(const std::string& when)
{
    std::vector<std::string> failures = CheckOnce(when);
    for (int round = 0; round < 3 && !failures.empty() && m_server.Asynchronous(); ++round)
        failures = CheckOnce(when);
    return failures;
}

std::vector<std::string> ProtocolWalk::CheckOnce(const std::string& when)
{
    std::vector<std::string> failures;
    if (!m_server.Settle())
        return {"the sets were not answered (" + when + ")"};
    const ItemValues first = m_server.Heard(0);
    const ItemValues second = m_server.Heard(1);
    const ItemValues told = m_server.Told();
    const std::optional<ItemValues> held = m_server.Held();
    for (const DescribedItem& item : m_items)
    {
        if (!Compared(item))
            continue;
        const auto a = lookUp(first, item.id);
        const auto b = lookUp(second, item.id);
        const auto t = lookUp(told, item.id);
        const bool read = held && !kOfTheMount.contains(item.name);
        const auto h = read ? lookUp(*held, item.id) : std::nullopt;
        if (agree(a, b) && agree(a, t) && (!read || agree(t, h)))
            continue;
        std::string text = Label(item.id) + ": client 0 heard \"" + a.value_or("") + "\", client 1 heard \"" +
                           b.value_or("") + "\", a new client is told \"" + t.value_or("") + "\"";
        if (read)
            text += ", the device holds \"" + h.value_or("") + "\"";
        failures.push_back(text + " (" + when + ")");
    }
    return failures;
}

ProtocolWalkReport ProtocolWalk::Run(uint64_t seed, size_t steps)
{
    ProtocolWalkReport report;
    std::mt19937_64 random(seed);
    m_failures.clear();
    const auto take = [&](const std::string& when) {
        std::vector<std::string> failures = std::move(m_failures);
        m_failures.clear();
        for (std::string& failure : Check(when))
            failures.push_back(std::move(failure));
        report.failures.insert(report.failures.end(), failures.begin(), failures.end());
        return report.failures.empty();
    };
    if (!take("before the first step"))
        return report;
    for (size_t step = 0; step < steps; ++step)
    {
        const std::string did = Step(random);
        report.log += std::to_string(step) + ": " + did + "\n";
        ++report.steps;
        if (!take("step " + std::to_string(step)))
            return report;
    }
    for (const bool replug : {false, true})
    {
        const std::string did = Survives(replug);
        report.log += did + "\n";
        if (!take("after the final " + did))
            return report;
    }
    return report;
}

} // namespace testsupport
