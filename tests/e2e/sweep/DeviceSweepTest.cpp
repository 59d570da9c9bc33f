// The device sweep: every model that Classes.xml names and that has a
// description file, plugged into the emulator daemon and driven through the
// real server by a scripted client. The model arrives with a description
// that loads without an error line; every settable item of the description
// is set to another valid value (taken from the item's enumeration, its
// element's limits or its kind) and comes back as the echo while the device
// receives a write; the full value bundle read afterwards equals what the
// client was told; unplugging the model removes it. One test case per model,
// so ctest runs models side by side; the test Classes.xml's Velk stand-in
// runs as one more case through a copy of the server.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "tests/support/FamilyRules.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"

namespace servertest {
using namespace testsupport;
namespace {

// One case: a model name and whether it is the Velk stand-in of the test
// class list (run through a server copy whose Resources hold that list).
struct SweepCase
{
    std::string model;
    bool velkStandIn = false;
};

void PrintTo(const SweepCase& sweepCase, std::ostream* stream)
{
    *stream << sweepCase.model << (sweepCase.velkStandIn ? " (Velk)" : "");
}

std::filesystem::path shippedDevicesFolder()
{
    return EmulatorDaemon::shippedDevices();
}

std::filesystem::path fixturesFolder()
{
    return sourceDir() / "tests" / "model" / "fixtures";
}

// The model names of a class list, in file order, with their classes.
std::vector<std::pair<std::string, std::string>> classList(const std::filesystem::path& file)
{
    std::vector<std::pair<std::string, std::string>> classes;
    tinyxml2::XMLDocument document;
    if (document.LoadFile(file.string().c_str()) != tinyxml2::XML_SUCCESS || !document.RootElement())
        return classes;
    for (const auto* entry = document.RootElement()->FirstChildElement("class"); entry;
         entry = entry->NextSiblingElement("class"))
        if (entry->Attribute("name") && entry->GetText())
            classes.emplace_back(entry->GetText(), entry->Attribute("name"));
    return classes;
}

bool hasDescription(const std::filesystem::path& folder, const std::string& model)
{
    return std::filesystem::exists(folder / (model + ".xml"));
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a model takes about a minute: the sanitizer build
// sweeps the three hand-made reference models and the Velk stand-in, which
// reach every feature's code; the normal build sweeps every model.
constexpr bool kEveryModel = false;
#else
constexpr bool kEveryModel = true;
#endif

bool isReferenceModel(const std::string& model)
{
    return std::any_of(testsupport::kReferenceModels.begin(), testsupport::kReferenceModels.end(),
                       [&](const auto& reference) { return model == reference.name; });
}

// Every described model of the shipped class list, then the Velk stand-in.
std::vector<SweepCase> sweepCases()
{
    std::vector<SweepCase> cases;
    for (const auto& [model, className] : classList(shippedDevicesFolder() / "Classes.xml"))
        if (hasDescription(shippedDevicesFolder(), model) && (kEveryModel || isReferenceModel(model)))
            cases.push_back({model, false});
    for (const auto& [model, className] : classList(fixturesFolder() / "Classes.xml"))
        if (className == "Velk" && hasDescription(fixturesFolder(), model))
            cases.push_back({model, true});
    return cases;
}

std::string caseName(const ::testing::TestParamInfo<SweepCase>& info)
{
    return (info.param.velkStandIn ? "Velk_" : "") + testsupport::modelTestName(info.param.model.c_str());
}

// The value lines of a message, in order. Parsed by hand: a snapshot's
// value is long text, too long for a recursive regular expression.
std::vector<std::pair<std::string, std::string>> valueLines(const std::string& message)
{
    std::vector<std::pair<std::string, std::string>> lines;
    static const std::string kIdMark = "<item id=\"";
    static const std::string kValueMark = "\" value=\"";
    for (size_t at = message.find(kIdMark); at != std::string::npos; at = message.find(kIdMark, at))
    {
        const size_t idStart = at + kIdMark.size();
        const size_t idEnd = message.find(kValueMark, idStart);
        if (idEnd == std::string::npos)
            break;
        const size_t valueStart = idEnd + kValueMark.size();
        const size_t valueEnd = message.find('"', valueStart);
        if (valueEnd == std::string::npos)
            break;
        lines.emplace_back(message.substr(idStart, idEnd - idStart), message.substr(valueStart, valueEnd - valueStart));
        at = valueEnd;
    }
    return lines;
}

std::map<std::string, std::string> valuesOf(const std::string& bundle)
{
    std::map<std::string, std::string> values;
    for (auto& [id, value] : valueLines(bundle))
        values[id] = std::move(value);
    return values;
}

// Items that only the server changes: never set by the sweep.
const std::set<std::string> kReadOnly{"available",         "meter",          "locked",
                                      "version",           "needs-update",   "firmware-progress",
                                      "free-inputs",       "power-mode",     "temperature-supported",
                                      "temperature-value", "fan-high-speed", "talkback-available",
                                      "supported",         "mac-address",    "dante-device-lock",
                                      "network-locked",    "network-master", "primary-network",
                                      "secondary-network", "external-clock"};

// Commands: a set performs an action rather than storing a value.
const std::set<std::string> kCommands{"add-input",       "add-input-without-reset", "add-stereo-input", "remove-input",
                                      "assign-mix",      "assign-talkback-mix",     "save-snapshot",    "reset-device",
                                      "restore-factory", "update-firmware"};

const std::set<std::string> kBools{"alt",
                                   "alt-enable",
                                   "analogue-spdif-enabled",
                                   "clock-master",
                                   "dante-preferred-master",
                                   "dim",
                                   "enable-preview-mode",
                                   "hardware-control",
                                   "hpf",
                                   "line-input-ref",
                                   "line-output-ref",
                                   "line-ref-linked",
                                   "msd-mode",
                                   "mute",
                                   "pad",
                                   "phantom",
                                   "phantom-persistence",
                                   "phase",
                                   "protools-enabled",
                                   "seal-broken",
                                   "selected",
                                   "solo",
                                   "stereo",
                                   "stereo-link",
                                   "talkback",
                                   "zephra",
                                   "restore-input-routing-l",
                                   "restore-input-routing-m",
                                   "restore-input-routing-h"};

// One item of the device description.
struct Item
{
    std::string id;
    std::string name;
    std::vector<std::string> path; // element names from "device" down to the item's parent
    const tinyxml2::XMLElement* element = nullptr;
    std::vector<std::string> enums;

    const std::string& parent() const { return path.back(); }
    bool under(const std::string& name) const { return std::find(path.begin(), path.end(), name) != path.end(); }
    // The channel element (input, output or mix) holding the item.
    const tinyxml2::XMLElement* channel() const { return element->Parent() ? element->Parent()->ToElement() : nullptr; }
    std::string label() const
    {
        std::string text;
        for (size_t i = 1; i < path.size(); ++i)
            text += path[i] + "/";
        const auto* holder = channel();
        if (holder && holder->Attribute("name"))
            text += std::string("[") + holder->Attribute("name") + "]/";
        return text + name + " (id " + id + ")";
    }
};

// What the sweep does with an item and what it expects back.
struct Plan
{
    std::string value;
    std::string told;  // what the echo says, when not the value sent
    bool echo = true;  // the item's own value line comes back
    bool write = true; // the device receives a write (application space, router, mixer or clock)
};

class DeviceSweep : public EmulatorServerTest, public ::testing::WithParamInterface<SweepCase>
{
protected:
    void SetUp() override
    {
        const SweepCase& sweepCase = GetParam();
        m_model = sweepCase.model;
        StartOptions options;
        std::filesystem::path devices = shippedDevicesFolder();
        if (sweepCase.velkStandIn)
        {
            // A server copy whose Resources hold the test class list and the
            // stand-in's description; the emulator reads the same one.
            options.program = copyServer(root() / "velk-bin");
            devices = options.program.parent_path() / "Resources" / "Devices";
            std::filesystem::create_directories(devices);
            std::filesystem::create_directories(options.program.parent_path() / "Resources" / "Firmware");
            std::filesystem::copy_file(fixturesFolder() / "Classes.xml", devices / "Classes.xml");
            std::filesystem::copy_file(fixturesFolder() / (m_model + ".xml"), devices / (m_model + ".xml"));
        }
        StartEmulator({}, devices);
        ASSERT_EQ(m_file.LoadFile((devices / (m_model + ".xml")).string().c_str()), tinyxml2::XML_SUCCESS);
        m_port = startListening(std::move(options));
        m_client = std::make_unique<ProtocolClient>(m_port);
        m_client->sendDetails("e2e-sweep", kServerMachineGuid);
    }

    // Server error lines ("-ERROR-") since `from` characters of its error output.
    std::string errorLines(size_t from = 0) const
    {
        std::string lines;
        std::istringstream stream(m_server->errors().substr(std::min(from, m_server->errors().size())));
        for (std::string line; std::getline(stream, line);)
            if (line.find("-ERROR-") != std::string::npos)
                lines += line + "\n";
        return lines;
    }

    void Take(const std::string& message)
    {
        if (message.rfind(m_setPrefix, 0) != 0)
            return;
        for (auto& [id, value] : valueLines(message))
        {
            m_echoed.insert(id);
            m_values[id] = std::move(value);
        }
    }
    // Reads messages until item `id` has been reported holding `value`.
    bool Sees(const std::string& id, const std::string& value)
    {
        if (m_echoed.contains(id) && m_values[id] == value)
            return true;
        return m_client
            ->receiveMatching(
                [&](const std::string& message) {
                    Take(message);
                    return m_echoed.contains(id) && m_values[id] == value;
                },
                20s)
            .has_value();
    }
    void Set(const std::string& id, const std::string& value)
    {
        m_client->send(m_setPrefix + "<item id=\"" + id + "\" value=\"" + value + "\"/></set>");
    }
    // A set followed by a change of "seal-broken" (held by the server,
    // echoed when it changes): once that echo is in, everything the first
    // set caused has been read, echo or not. The marker is a change to
    // "false": the flash store sets the seal to true on the device's behalf
    // whenever it runs, so an echo of "true" may come before the first
    // set's effects, but only a client sets it to false.
    void SetAndSettle(const std::string& id, const std::string& value)
    {
        Set(id, value);
        if (id == m_sealId)
        {
            ASSERT_TRUE(Sees(m_sealId, value)) << "no echo of seal-broken";
            return;
        }
        Settle(id);
    }
    void Settle(const std::string& after = "the last set")
    {
        m_echoed.erase(m_sealId);
        Set(m_sealId, "true");
        Set(m_sealId, "false");
        ASSERT_TRUE(Sees(m_sealId, "false")) << "no echo of seal-broken after setting " << after;
    }

    // Device writes in the emulator's command log since the last clear:
    // application space (2048/1), Dante image (2048/8), mixer gains (2/2),
    // routes (3/2) and clock (6/...) commands.
    std::vector<std::string> deviceWrites() const
    {
        std::vector<std::string> writes;
        for (const auto& line : linesOf(m_emulator->request({"log"})))
            for (const char* command : {" 2048/1 ", " 2048/8 ", " 2/2 ", " 3/2 ", " 6/"})
                if (line.find(command) != std::string::npos)
                {
                    writes.push_back(line);
                    break;
                }
        return writes;
    }
    void clearLog() const { m_emulator->request({"log", "clear"}); }

    // Collects the items of the description, in document order.
    void Collect(const tinyxml2::XMLElement* element, std::vector<std::string>& path)
    {
        for (const auto* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
        {
            const std::string name = child->Name();
            const bool onlyEnums = [&] {
                for (const auto* grand = child->FirstChildElement(); grand; grand = grand->NextSiblingElement())
                    if (std::string(grand->Name()) != "enum")
                        return false;
                return true;
            }();
            if (child->Attribute("id") && onlyEnums)
            {
                Item item{child->Attribute("id"), name, path, child, {}};
                for (const auto* entry = child->FirstChildElement("enum"); entry;
                     entry = entry->NextSiblingElement("enum"))
                    item.enums.push_back(entry->Attribute("value") ? entry->Attribute("value") : "");
                m_items.push_back(std::move(item));
                continue;
            }
            path.push_back(name);
            Collect(child, path);
            path.pop_back();
        }
    }
    const Item* find(const std::string& name, const std::string& parent = {}) const
    {
        for (const auto& item : m_items)
            if (item.name == name && (parent.empty() || item.parent() == parent))
                return &item;
        return nullptr;
    }
    // The first entry of `choices` other than `current`.
    static std::optional<std::string> other(const std::vector<std::string>& choices, const std::string& current)
    {
        for (const auto& choice : choices)
            if (choice != current)
                return choice;
        return std::nullopt;
    }
    std::string value(const std::string& id) const
    {
        const auto at = m_values.find(id);
        return at == m_values.end() ? std::string() : at->second;
    }
    bool truthy(const std::string& id) const { return value(id) == "true"; }

    // The right channel of an output pair that is stereo now: its settings
    // are refused and taken from the left channel.
    bool rightOfStereoOutput(const Item& item) const
    {
        if (!item.under("outputs"))
            return false;
        const auto* channel = item.channel();
        const auto* outputs = channel->Parent()->ToElement();
        int index = 0;
        const tinyxml2::XMLElement* left = nullptr;
        for (const auto* output = outputs->FirstChildElement(); output; output = output->NextSiblingElement(), ++index)
        {
            if (output == channel)
                break;
            left = output;
        }
        if (index % 2 == 0 || !left)
            return false;
        const auto* stereo = left->FirstChildElement("stereo");
        return stereo && truthy(stereo->Attribute("id"));
    }

    // Whether monitor presets or monitor pairs say which outputs are under
    // a front-panel knob.
    bool monitoringDecidesControl() const
    {
        const auto* monitoring = m_description->FirstChildElement("monitoring");
        if (monitoring == nullptr)
            return false;
        const auto* pairs = monitoring->FirstChildElement("monitor-group-pairs");
        return monitoring->FirstChildElement("preset") != nullptr ||
               (pairs != nullptr && pairs->FirstChildElement("monitor-group-pair") != nullptr);
    }
    // An output now under a front-panel knob.
    bool underKnob(const Item& item) const
    {
        const auto* control = item.channel()->FirstChildElement("hardware-control");
        return control != nullptr && truthy(control->Attribute("id"));
    }

    // The sources an output can take: the ids of the inputs and mixes.
    std::vector<std::string> sourceIds() const
    {
        std::vector<std::string> ids;
        if (const auto* inputs = m_description->FirstChildElement("inputs"))
            for (const auto* input = inputs->FirstChildElement(); input; input = input->NextSiblingElement())
                if (input->Attribute("id"))
                    ids.push_back(input->Attribute("id"));
        if (const auto* mixer = m_description->FirstChildElement("mixer"))
            if (const auto* mixes = mixer->FirstChildElement("mixes"))
                for (const auto* mix = mixes->FirstChildElement("mix"); mix; mix = mix->NextSiblingElement("mix"))
                    if (mix->Attribute("id"))
                        ids.push_back(mix->Attribute("id"));
        return ids;
    }

    // What the sweep sets an item to, or nothing (with the reason) when the
    // item is not one to set here.
    std::optional<Plan> PlanFor(const Item& item, std::string& why) const
    {
        const std::string& name = item.name;
        const std::string current = value(item.id);
        if (kReadOnly.contains(name) ||
            (item.under("mixer") && item.parent() == "input" && (name == "source" || name == "stereo")))
        {
            why = "read-only";
            return std::nullopt;
        }
        if (kCommands.contains(name) || (name == "talkback" && item.parent() == "mix") ||
            (name == "preset" && item.path.size() == 1))
        {
            why = "command (the commands run on their own)";
            return std::nullopt;
        }
        if (name == "buffer-size" && item.enums.empty())
        {
            why = "no buffer sizes described";
            return std::nullopt;
        }
        if (name == "snapshot")
        {
            why = "loaded with the commands, from a snapshot the server saved";
            return std::nullopt;
        }
        if (rightOfStereoOutput(item) && name != "stereo" && name != "hardware-control")
        {
            why = "right channel of a stereo output pair";
            return std::nullopt;
        }
        if (name == "hardware-control" && item.under("outputs") && monitoringDecidesControl())
        {
            why = "the monitor preset or pairs decide it (another value is refused)";
            return std::nullopt;
        }
        if (name == "gain" && item.under("outputs") && underKnob(item))
        {
            why = "under a front-panel knob, whose level it plays";
            return std::nullopt;
        }

        Plan plan;
        if (name == "sample-rate")
        {
            // The other rate of the same band, so the device keeps its channels.
            static const std::map<std::string, std::string> kPartner{{"44100", "48000"},   {"48000", "44100"},
                                                                     {"88200", "96000"},   {"96000", "88200"},
                                                                     {"176400", "192000"}, {"192000", "176400"}};
            const auto other = kPartner.find(current);
            if (other == kPartner.end() ||
                std::find(item.enums.begin(), item.enums.end(), other->second) == item.enums.end())
            {
                why = "no other rate in the band of " + current;
                return std::nullopt;
            }
            plan.value = other->second;
            return plan;
        }
        if (!item.enums.empty() || name == "good-meter-colour" || name == "pre-clip-meter-colour" ||
            name == "clipping-meter-colour" || name == "halos")
        {
            std::vector<std::string> colours;
            if (item.enums.empty())
                if (const auto* halo = m_description->FirstChildElement("halo-settings"))
                    if (const auto* list = halo->FirstChildElement("available-colours"))
                        for (const auto* entry = list->FirstChildElement("enum"); entry;
                             entry = entry->NextSiblingElement("enum"))
                            colours.push_back(entry->Attribute("value"));
            const auto chosen = other(item.enums.empty() ? colours : item.enums, current);
            if (!chosen)
            {
                why = "one valid value only";
                return std::nullopt;
            }
            plan.value = *chosen;
            if (name == "halos")
                plan.echo = false; // a halo colour is written to every halo, not reported
            if (name == "buffer-size")
                plan.write = false; // the host's buffer size, not a device setting
            return plan;
        }
        if (kBools.contains(name))
        {
            plan.value = current == "true" ? "false" : "true";
            if (name == "enable-preview-mode")
            {
                plan.echo = false; // written to the device, never reported
                // Only a device with halos has the field.
                const auto* halo = m_description->FirstChildElement("halo-settings");
                const auto* colours = halo ? halo->FirstChildElement("available-colours") : nullptr;
                plan.write = colours && colours->FirstChildElement("enum");
            }
            if (name == "clock-master" || name == "seal-broken")
                plan.write = false; // held by the server only
            if (name == "clock-master" && plan.value == "false")
                plan.echo = false; // false is stored and nothing else happens
            if (name.rfind("restore-input-routing-", 0) == 0)
            {
                plan.echo = false;  // stored, never reported
                plan.write = false; // routes move only when they left the defaults
            }
            return plan;
        }
        if (name == "nickname")
        {
            plan.value = current == "Sw" + item.id ? "Sx" + item.id : "Sw" + item.id;
            return plan;
        }
        if (name == "gain" && item.under("inputs"))
        {
            // Each input its own gain, so a field that two inputs share
            // shows in the other input's bytes.
            const int gain = 8 + std::stoi(item.id) % 50;
            plan.value = std::to_string(current == std::to_string(gain) ? gain + 1 : gain);
            return plan;
        }
        if (name == "gain" && item.parent() == "hardware-controls")
        {
            const int low = item.channel()->IntAttribute("min-gain", -127);
            const int high = item.channel()->IntAttribute("max-gain", 0);
            const int middle = (low + high) / 2;
            plan.value = std::to_string(current == std::to_string(middle) ? middle - 1 : middle);
            return plan;
        }
        if (name == "gain" && item.under("outputs"))
        {
            // An output's level field holds whole dB, toward zero: a
            // fraction is told as the field holds it.
            plan.value = current == "-6" ? "-12" : "-6.5";
            plan.told = plan.value == "-6.5" ? "-6" : "";
            return plan;
        }
        if (name == "gain")
        {
            plan.value = current == "-6.5" ? "-12" : "-6.5";
            return plan;
        }
        if (name == "pan")
        {
            plan.value = current == "25" ? "-25" : "25";
            return plan;
        }
        if (name == "source")
        {
            const auto chosen = other(sourceIds(), current);
            if (!chosen)
            {
                why = "no other source";
                return std::nullopt;
            }
            plan.value = *chosen;
            return plan;
        }
        if (name == "hardware-input" || name == "hardware-input-m" || name == "hardware-input-h")
        {
            // A column is a left channel (even); the pair swaps with the
            // record output that held it.
            plan.value = current == "0" ? "2" : "0";
            return plan;
        }
        if (name == "source-attenuation")
        {
            plan.value = current == "12" ? "6" : "12";
            return plan;
        }
        if (name == "analogue-spdif-value" || name == "protools-value")
        {
            plan.value = current == "480" ? "1024" : "480";
            return plan;
        }
        if (name == "talkback-input-source")
        {
            std::vector<std::string> names;
            if (const auto* inputs = m_description->FirstChildElement("inputs"))
                for (const auto* input = inputs->FirstChildElement(); input; input = input->NextSiblingElement())
                    if (input->BoolAttribute("supports-talkback") && input->Attribute("name"))
                        names.push_back(input->Attribute("name"));
            const auto chosen = other(names, current);
            if (!chosen)
            {
                why = "no input supports talkback";
                return std::nullopt;
            }
            plan.value = *chosen;
            return plan;
        }
        why = "no rule for this item";
        return std::nullopt;
    }

    // Sets one item as planned and checks the echo and the device write.
    void Sweep(const Item& item, const std::optional<std::string>& forced = std::nullopt)
    {
        std::string why;
        auto plan = PlanFor(item, why);
        if (plan && forced)
            plan->value = *forced;
        if (!plan)
        {
            m_skipped.push_back(item.label() + ": " + why);
            return;
        }
        SCOPED_TRACE(m_model + ": " + item.label() + " = \"" + plan->value + "\"");
        clearLog();
        const size_t errorsBefore = m_server->errors().size();
        const size_t outputBefore = m_server->output().size();
        m_echoed.erase(item.id);
        if (item.name == "msd-mode")
        {
            // The firmware worker it starts holds back other echoes.
            Set(item.id, plan->value);
            EXPECT_TRUE(Sees(item.id, plan->value)) << "no echo of " << item.name;
        }
        else
            SetAndSettle(item.id, plan->value);
        // The stereo rules of the mixer refuse some sets with a warning;
        // an echo that waits for the device (the clock source) comes later.
        const auto said = [&] {
            return m_server->output().substr(outputBefore) + m_server->errors().substr(errorsBefore);
        };
        const std::string told = plan->told.empty() ? plan->value : plan->told;
        const auto echoed = [&] { return m_echoed.contains(item.id) && value(item.id) == told; };
        const auto refusal = [&] { return said().find("-WARNING- Attempt to set"); };
        if (plan->echo && !echoed() && refusal() == std::string::npos)
            m_client->receiveMatching(
                [&](const std::string& message) {
                    Take(message);
                    return echoed() || refusal() != std::string::npos;
                },
                20s);
        if (const auto refused = refusal(); refused != std::string::npos)
        {
            const std::string text = said();
            m_skipped.push_back(item.label() + ": refused, " +
                                text.substr(refused + 10, text.find('\n', refused) - refused - 10));
            return;
        }
        if (plan->echo)
        {
            EXPECT_TRUE(echoed()) << "no echo of " << item.name << "; it holds \"" << value(item.id) << "\"";
        }
        if (plan->write)
        {
            std::vector<std::string> writes;
            EXPECT_TRUE(waitUntil([&] { return !(writes = deviceWrites()).empty(); }, 10s))
                << "no device write for " << item.name;
            CheckDeviceHolds(item, told);
        }
        if (item.name != "msd-mode") // its worker may meet the device restarting
        {
            EXPECT_EQ(errorLines(errorsBefore), "");
        }
        m_set[item.id] = told;
        ++m_swept;
    }

    // The commands that leave the device in place, each once: a snapshot
    // saved and loaded again, a device preset, a mix assigned to an output,
    // a mix's talkback, and the mixer's inputs emptied and filled again.
    // Reset, factory restore and firmware update are the firmware tests'.
    void SweepCommands()
    {
        const auto command = [&](const char* name, const std::string& value, const std::string& parent = {}) {
            const Item* item = find(name, parent);
            if (item == nullptr)
                return static_cast<const Item*>(nullptr);
            SCOPED_TRACE(m_model + ": " + item->label() + " = \"" + value + "\"");
            const size_t errorsBefore = m_server->errors().size();
            clearLog();
            SetAndSettle(item->id, value);
            EXPECT_EQ(errorLines(errorsBefore), "");
            m_commands.push_back(item->label());
            return item;
        };

        // Saved, then loaded over a changed input nickname: it comes back.
        const Item* nickname = nullptr;
        for (const auto& item : m_items)
            if (item.name == "nickname" && item.under("inputs") && nickname == nullptr)
                nickname = &item;
        const std::string saved = nickname ? value(nickname->id) : std::string();
        if (const Item* snapshot = find("snapshot", "device"); snapshot && nickname && command("save-snapshot", "true"))
        {
            const std::string text = value(snapshot->id);
            EXPECT_FALSE(text.empty()) << m_model << ": save-snapshot gave no snapshot";
            Set(nickname->id, "Other");
            EXPECT_TRUE(Sees(nickname->id, "Other"));
            m_echoed.erase(nickname->id);
            clearLog();
            Set(snapshot->id, text);
            EXPECT_TRUE(Sees(nickname->id, saved))
                << m_model << ": loading the snapshot did not bring back the nickname";
            m_commands.push_back(snapshot->label());
        }

        // A device preset writes routes, mixer or fields.
        if (const Item* preset = find("preset", "device"); preset && !preset->enums.empty())
        {
            command("preset", preset->enums.front(), "device");
            EXPECT_TRUE(waitUntil([&] { return !deviceWrites().empty(); }, 10s))
                << m_model << ": preset \"" << preset->enums.front() << "\" wrote nothing";
        }

        // Assigning: the first output takes its mix.
        command("assign-mix", "true");
        command("assign-talkback-mix", "true");
        command("talkback", "true", "mix");

        // The mixer's inputs: all removed, then sources added one by one.
        std::vector<std::string> inputIds;
        if (const auto* inputs = m_description->FirstChildElement("inputs"))
            for (const auto* input = inputs->FirstChildElement(); input; input = input->NextSiblingElement())
                if (input->Attribute("id"))
                    inputIds.push_back(input->Attribute("id"));
        std::vector<const Item*> sources;
        for (const auto& item : m_items)
            if (item.name == "source" && item.under("mixer"))
                sources.push_back(&item);
        const auto assigned = [&](const std::string& id) {
            return std::any_of(sources.begin(), sources.end(),
                               [&](const Item* source) { return value(source->id) == id; });
        };
        if (sources.empty() || inputIds.size() < 4 || !command("remove-input", "0"))
            return;
        for (const Item* source : sources)
            EXPECT_TRUE(value(source->id).empty() || value(source->id) == "0")
                << m_model << ": " << source->label() << " still holds " << value(source->id);
        const std::vector<std::pair<const char*, std::string>> additions{
            {"add-input", inputIds[0]}, {"add-stereo-input", inputIds[2]}, {"add-input-without-reset", inputIds[1]}};
        for (const auto& [name, id] : additions)
            if (command(name, id))
            {
                EXPECT_TRUE(assigned(id)) << m_model << ": " << name << " " << id << " assigned no mixer input";
                EXPECT_TRUE(waitUntil([&] { return !deviceWrites().empty(); }, 10s))
                    << m_model << ": " << name << " wrote nothing";
            }
    }

    // ---- What the device holds at the item's described field ----

    // The element of the model's description file that gives an item's
    // field: the same-named child of the channel, group or section the
    // item belongs to; nothing for items without a field of their own.
    const tinyxml2::XMLElement* DescribedField(const Item& item) const
    {
        const auto* device = m_file.RootElement();
        const auto named = [](const tinyxml2::XMLElement* parent, const std::string& name) {
            for (const auto* child = parent ? parent->FirstChildElement() : nullptr; child;
                 child = child->NextSiblingElement())
                if (child->Attribute("name", name.c_str()))
                    return child;
            return static_cast<const tinyxml2::XMLElement*>(nullptr);
        };
        const auto* holder = item.channel();
        const std::string channel = holder && holder->Attribute("name") ? holder->Attribute("name") : "";
        if (item.path.size() == 3 && (item.path[1] == "inputs" || item.path[1] == "outputs"))
        {
            const auto* described = named(device->FirstChildElement(item.path[1].c_str()), channel);
            if (described == nullptr)
                return nullptr;
            std::string name = item.name;
            if (item.path[1] == "inputs" && name == "gain")
            {
                // The gain of the input's current mode.
                const auto* mode = holder->FirstChildElement("mode");
                const std::string current = mode && mode->Attribute("id") ? value(mode->Attribute("id")) : "";
                name = current == "Mic" ? "mic-gain" : current == "Line" ? "line-gain" : "inst-gain";
            }
            return described->FirstChildElement(name.c_str());
        }
        if (item.under("monitoring") && item.under("hardware-controls"))
        {
            const auto* controls = device->FirstChildElement("monitoring");
            controls = controls ? controls->FirstChildElement("hardware-controls") : nullptr;
            if (controls == nullptr)
                return nullptr;
            if (item.parent() != "hardware-controls" || item.path.size() == 3)
                return item.path.size() == 3 ? controls->FirstChildElement(item.name.c_str()) : nullptr;
            // A group: its position among the groups.
            int index = 0;
            for (const auto* sibling = holder->PreviousSiblingElement("hardware-controls"); sibling;
                 sibling = sibling->PreviousSiblingElement("hardware-controls"))
                ++index;
            const auto* group = controls->FirstChildElement("group");
            for (; group && index > 0; --index)
                group = group->NextSiblingElement("group");
            return group ? group->FirstChildElement(item.name.c_str()) : nullptr;
        }
        if (item.path.size() == 2 && item.path[1] == "settings")
        {
            const auto* settings = device->FirstChildElement("settings");
            return settings ? settings->FirstChildElement(item.name.c_str()) : nullptr;
        }
        if (item.name == "mode" && item.parent() == "spdif-mode")
        {
            const auto* settings = device->FirstChildElement("settings");
            const auto* mode = settings ? settings->FirstChildElement("spdif-mode") : nullptr;
            return mode ? mode->FirstChildElement("input") : nullptr;
        }
        if (item.path.size() == 2 && (item.path[1] == "halo-settings" || item.path[1] == "quick-start"))
        {
            const auto* section = device->FirstChildElement(item.path[1].c_str());
            return section && item.name != "halos" ? section->FirstChildElement(item.name.c_str()) : nullptr;
        }
        return nullptr;
    }

    // The device number of an enumeration's entry (its option, else its
    // value); the entries come from the description file.
    static std::optional<uint64_t> EntryNumber(const tinyxml2::XMLElement* list, const std::string& text)
    {
        for (const auto* entry = list ? list->FirstChildElement("enum") : nullptr; entry;
             entry = entry->NextSiblingElement("enum"))
            if (entry->Attribute("value", text.c_str()))
            {
                const char* option = entry->Attribute("option");
                return std::stoull(option && *option ? option : text, nullptr, 0);
            }
        return std::nullopt;
    }
    // The value text the first entry with that number gives: how the server
    // reads the field back.
    static std::string EntryText(const tinyxml2::XMLElement* list, uint64_t number)
    {
        for (const auto* entry = list ? list->FirstChildElement("enum") : nullptr; entry;
             entry = entry->NextSiblingElement("enum"))
        {
            const char* option = entry->Attribute("option");
            const char* text = entry->Attribute("value");
            try
            {
                if (text && std::stoull(option && *option ? option : text, nullptr, 0) == number)
                    return text;
            }
            catch (const std::exception&)
            {
            }
        }
        return "(no entry)";
    }

    // The bits of a field as the device holds them now.
    std::optional<uint64_t> DeviceField(uint32_t offset, uint32_t bit, uint32_t bits) const
    {
        const uint32_t length = (bit + bits + 7) / 8;
        std::string hex;
        try
        {
            // A device that restarts (leaving the quick-start mode) is away
            // for a moment.
            const auto lines =
                linesOf(m_emulator->request({"appspace", m_model, std::to_string(offset), std::to_string(length)}));
            hex = lines.empty() ? std::string() : lines.front();
        }
        catch (const std::exception&)
        {
            return std::nullopt;
        }
        if (hex.size() < 2 * length)
            return std::nullopt;
        uint64_t word = 0;
        for (uint32_t i = 0; i < length; ++i)
            word |= uint64_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16)) << (8 * i);
        return (word >> bit) & (bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1);
    }

    // Where an item's value lies in the application space and how the
    // device holds it, from the model's description file.
    struct Expectation
    {
        const tinyxml2::XMLElement* field = nullptr;
        uint32_t offset = 0;
        uint32_t bit = 0;
        uint32_t bits = 0;
        const tinyxml2::XMLElement* list = nullptr; // the enumeration that numbers the values
        std::optional<uint64_t> held;               // the field's value for the item's value; none: not known
        std::string where() const
        {
            return std::string(field->Attribute("offset-bytes")) + " bits " + std::to_string(bit) + "-" +
                   std::to_string(bit + bits - 1);
        }
        bool overlaps(const Expectation& other) const
        {
            const uint64_t first = uint64_t(offset) * 8 + bit, otherFirst = uint64_t(other.offset) * 8 + other.bit;
            return first < otherFirst + other.bits && otherFirst < first + bits;
        }
    };
    std::optional<Expectation> ExpectationFor(const Item& item, const std::string& text) const
    {
        Expectation e;
        e.field = DescribedField(item);
        if (e.field == nullptr || !e.field->Attribute("offset-bytes"))
            return std::nullopt;
        e.offset = uint32_t(std::stoul(e.field->Attribute("offset-bytes"), nullptr, 0));
        e.bit = e.field->UnsignedAttribute("offset-bits");
        e.bits = e.field->UnsignedAttribute("bits");
        if (item.name == "mode" && item.parent() == "spdif-mode")
            e.list = e.field->Parent()->ToElement()->FirstChildElement("mode");
        else if (!item.enums.empty())
            e.list = e.field;
        else if (item.name.find("meter-colour") != std::string::npos)
        {
            const auto* halo = m_file.RootElement()->FirstChildElement("halo-settings");
            e.list = halo ? halo->FirstChildElement("available-colours") : nullptr;
        }
        if (e.list != nullptr)
            e.held = EntryNumber(e.list, text);
        else if (item.name == "enable-preview-mode")
            e.held = text == "true" ? 2 : 0;
        else if (kBools.contains(item.name))
            e.held = text == "true" ? 1 : 0;
        else if (item.name == "gain" && item.under("inputs") && !text.empty())
            e.held = std::stoull(text);
        return e;
    }

    // The bytes the device received at the item's described field hold the
    // value set and read back as it; the field lies outside the App Storage
    // block; and the fields of items checked before that share its bits
    // still hold what their items last reported. Items whose value the
    // device keeps in another form (levels, attenuations, delays) are only
    // checked for where they lie.
    void CheckDeviceHolds(const Item& item, const std::string& set)
    {
        const auto e = ExpectationFor(item, set);
        if (!e)
            return;
        const auto* appspace = m_file.RootElement()->FirstChildElement("appspace");
        const uint64_t storage = appspace ? std::stoul(appspace->Attribute("app-ofs"), nullptr, 0) : 0;
        const uint64_t storageEnd = storage + (appspace ? appspace->UnsignedAttribute("appstorage-size") : 0);
        EXPECT_FALSE(e->offset < storageEnd && e->offset + (e->bit + e->bits + 7) / 8 > storage)
            << m_model << ": " << item.label() << ": its field at " << e->where()
            << " lies inside the App Storage block, whose own writes and checksum cover those bytes";
        if (!e->held)
            return;
        ++m_compared;
        std::optional<uint64_t> held;
        const bool holds = waitUntil([&] { return (held = DeviceField(e->offset, e->bit, e->bits)) == e->held; }, 5s);
        EXPECT_TRUE(holds) << m_model << ": " << item.label() << " set to \"" << set << "\": the device holds "
                           << (held ? std::to_string(*held) : "nothing") << " at " << e->where() << ", not "
                           << *e->held;
        if (holds && e->list != nullptr)
        {
            EXPECT_EQ(EntryText(e->list, *held), set)
                << m_model << ": " << item.label() << " set to \"" << set << "\": the device holds " << *held << " at "
                << e->where() << ", which the description reads back as \"" << EntryText(e->list, *held)
                << "\" (each value needs a number of its own)";
        }
        for (const Item* earlier : m_checked)
        {
            if (earlier == &item)
                continue;
            const auto before = ExpectationFor(*earlier, value(earlier->id));
            if (!before || !before->held || !before->overlaps(*e))
                continue;
            const auto now = DeviceField(before->offset, before->bit, before->bits);
            EXPECT_EQ(now, before->held) << m_model << ": setting " << item.label() << " to \"" << set
                                         << "\" changed the field of " << earlier->label() << " at " << before->where()
                                         << ", which still reports \"" << value(earlier->id)
                                         << "\": two items share those bits";
        }
        m_checked.push_back(&item);
    }

    // ---- The router and the front-panel meters ----

    // What each destination pin of a band is, from the description file:
    // "analogue record" (a record output of an analogue input), "record",
    // "analogue output", "output" or "mixer".
    std::map<uint32_t, std::string> DestinationKinds(uint32_t band) const
    {
        const auto pinOf = [band](const tinyxml2::XMLElement& element) {
            uint32_t pins[3] = {0, 0, 0};
            for (const auto* a = element.FirstAttribute(); a; a = a->Next())
            {
                const std::string name = a->Name();
                if (name != "pin" && name != "pin-m" && name != "pin-h")
                    continue;
                const auto pin = uint32_t(std::stoul(a->Value(), nullptr, 0));
                if (name == "pin")
                    pins[0] = pins[1] = pins[2] = pin;
                else if (name == "pin-m")
                    pins[1] = pins[2] = pin;
                else if (name == "pin-h")
                    pins[2] = pin;
            }
            return pins[band];
        };
        std::map<uint32_t, std::string> kinds;
        const auto* device = m_file.RootElement();
        std::vector<const tinyxml2::XMLElement*> inputs;
        if (const auto* list = device->FirstChildElement("inputs"))
            for (const auto* input = list->FirstChildElement(); input; input = input->NextSiblingElement())
                inputs.push_back(input);
        if (const auto* list = device->FirstChildElement("outputs"))
            for (const auto* output = list->FirstChildElement(); output; output = output->NextSiblingElement())
                kinds[pinOf(*output)] = std::string(output->Name()) == "analogue" ? "analogue output" : "output";
        if (const auto* list = device->FirstChildElement("record-outputs"))
            for (const auto* record = list->FirstChildElement(); record; record = record->NextSiblingElement())
            {
                const uint32_t input = record->UnsignedAttribute("input", 0xFFFF);
                const bool analogue = input < inputs.size() && std::string(inputs[input]->Name()) == "analogue";
                kinds[pinOf(*record)] = std::string(record->Name()) == "loopback" ? "output"
                                        : analogue                                ? "analogue record"
                                                                                  : "record";
            }
        const auto* mixer = device->FirstChildElement("mixer");
        const auto* mixerInputs = mixer ? mixer->FirstChildElement("inputs") : nullptr;
        if (mixerInputs && (band < 2 || !mixer->Attribute("high", "false")))
        {
            const uint32_t pin0 = uint32_t(std::stoul(mixerInputs->Attribute("pin0"), nullptr, 0));
            const uint32_t count = mixerInputs->UnsignedAttribute("num") + 1; // and the talkback mixer input
            for (uint32_t k = 0; k < count; ++k)
                kinds[pin0 + k] = "mixer";
        }
        kinds.erase(0);
        return kinds;
    }

    // The router and meters with each meter source in turn (the device holds
    // the meter table of the current one), back to the first.
    void CheckEveryMeterSource(std::optional<uint32_t> onlyBand = std::nullopt)
    {
        const Item* source = find("meter-source");
        const std::string first = source ? value(source->id) : "";
        CheckRouterAndMeters(onlyBand);
        for (const auto& name : source ? source->enums : std::vector<std::string>{})
            if (name != first)
            {
                SetAndSettle(source->id, name);
                EXPECT_TRUE(Sees(source->id, name)) << m_model << ": no echo of meter source " << name;
                CheckRouterAndMeters(onlyBand);
            }
        if (source && value(source->id) != first)
        {
            SetAndSettle(source->id, first);
            EXPECT_TRUE(Sees(source->id, first)) << m_model << ": no echo of meter source " << first;
        }
    }

    // The device's router tables route each destination pin once, and the
    // front-panel meter table of the current meter source names entries
    // the router holds, of the kind its row shows.
    void CheckRouterAndMeters(std::optional<uint32_t> onlyBand = std::nullopt)
    {
        const auto* settings = m_file.RootElement()->FirstChildElement("settings");
        const auto* meters = settings ? settings->FirstChildElement("hardware-meters") : nullptr;
        const Item* meterSource = find("meter-source");
        const std::string source = meterSource ? value(meterSource->id) : "";
        for (uint32_t band = 0; band < 3; ++band)
        {
            if (onlyBand && band != *onlyBand)
                continue;
            std::vector<uint32_t> words;
            const auto read = [&] {
                words.clear();
                for (const auto& line : linesOf(m_emulator->request({"routes", m_model, std::to_string(band)})))
                    if (line.rfind("0x", 0) == 0)
                        words.push_back(uint32_t(std::stoul(line, nullptr, 16)));
                while (!words.empty() && words.back() == 0)
                    words.pop_back();
                return !words.empty();
            };
            if (!(onlyBand ? waitUntil(read, 5s) : read()))
                continue; // a band the server has not written
            const auto kinds = DestinationKinds(band);
            std::map<uint32_t, size_t> entryOf;
            for (size_t k = 0; k < words.size(); ++k)
            {
                const uint32_t destination = words[k] & 0xFFF;
                if (destination == 0)
                    continue;
                const auto [at, first] = entryOf.emplace(destination, k);
                EXPECT_TRUE(first) << m_model << ": router band " << band << ": destination pin 0x" << std::hex
                                   << destination << std::dec << " is routed by entries " << at->second << " and " << k
                                   << ": two channels of the description share the pin";
            }
            const char* tables[] = {"meters-l", "meters-m", "meters-h"};
            const auto* table = meters ? meters->FirstChildElement(tables[band]) : nullptr;
            const tinyxml2::XMLElement* row = nullptr;
            for (const auto* r = table ? table->FirstChildElement() : nullptr; r; r = r->NextSiblingElement())
                if (r->Attribute("name", source.c_str()))
                    row = r;
            if (row == nullptr || !table->Attribute("offset-bytes"))
                continue;
            const std::string list = row->Attribute("value") ? row->Attribute("value") : "";
            const size_t count = std::count(list.begin(), list.end(), ',') + 1;
            const auto offset = uint32_t(std::stoul(table->Attribute("offset-bytes"), nullptr, 0));
            const std::string wanted = source == "Analogue"   ? "analogue record"
                                       : source == "Playback" ? "analogue output"
                                       : source == "Mixes"    ? "mixer"
                                                              : "";
            for (uint32_t m = 0; m < count; ++m)
            {
                const auto entry = DeviceField(offset + m, 0, 8);
                if (!entry)
                    continue;
                const std::string what = m_model + ": settings/hardware-meters/" + tables[band] + " \"" + source +
                                         "\" meter " + std::to_string(m) + " (router entry " + std::to_string(*entry) +
                                         ")";
                if (*entry >= words.size() || (words[*entry] & 0xFFF) == 0)
                {
                    ADD_FAILURE() << what << ": the device's router has no such entry (" << words.size() << " entries)";
                    continue;
                }
                const auto kind = kinds.find(words[*entry] & 0xFFF);
                const std::string is = kind == kinds.end() ? "an undescribed pin" : kind->second;
                EXPECT_TRUE(wanted.empty() || is == wanted)
                    << what << ": shows the level of " << is << ", not of " << wanted;
            }
        }
    }

    // ---- The sections of the family ----

    // What the description the model sends its clients carries, held to
    // its family's rules.
    void CheckFamilySections()
    {
        const auto* rules = testsupport::familyRules(m_description->Attribute("class"));
        if (rules == nullptr)
            return; // the Velk stand-in: no shipped family
        std::vector<std::string> broken;
        const auto say = [&](const std::string& item, const std::string& rule) {
            broken.push_back(m_model + ": " + item + ": " + rule + " (family " + rules->className + ")");
        };
        const auto* monitoring = m_description->FirstChildElement("monitoring");
        const auto* controls = monitoring ? monitoring->FirstChildElement("hardware-controls") : nullptr;
        if (controls == nullptr || controls->FirstChildElement("hardware-controls") == nullptr)
            say("monitoring/hardware-controls", "no monitor group");
        if ((controls && controls->FirstChildElement("talkback")) != rules->talkback)
            say("monitoring/hardware-controls/talkback", rules->talkback ? "missing" : "present");
        const auto* settings = m_description->FirstChildElement("settings");
        if ((settings && settings->FirstChildElement("talkback")) != rules->talkback)
            say("settings/talkback", rules->talkback ? "missing" : "present");
        const auto* halos = m_description->FirstChildElement("halo-settings");
        const auto* colours = halos ? halos->FirstChildElement("available-colours") : nullptr;
        if ((colours && colours->FirstChildElement("enum")) != rules->halos)
            say("halo-settings", rules->halos ? "no colours" : "colours offered");
        const auto* quickStart = m_description->FirstChildElement("quick-start");
        const bool hasLink = quickStart && quickStart->Attribute("url") && *quickStart->Attribute("url");
        if (hasLink != testsupport::hasQuickStart(*rules, m_model))
            say("quick-start", hasLink ? "a quick-start link" : "no quick-start link");
        if (const auto* inputs = m_description->FirstChildElement("inputs"))
            for (const auto* input = inputs->FirstChildElement("analogue"); input;
                 input = input->NextSiblingElement("analogue"))
            {
                const std::string name = std::string("inputs/") + input->Attribute("name");
                bool pad = false;
                bool gain = false;
                for (const auto* child = input->FirstChildElement(); child; child = child->NextSiblingElement())
                {
                    const std::string item = child->Name();
                    pad = pad || item == "pad";
                    gain = gain || item == "gain";
                    if (item != "available" && item != "meter" && item != "nickname" &&
                        !rules->inputItems.contains(item))
                        say(name + "/" + item, "not an input item of the family");
                }
                if (pad != rules->pad)
                    say(name + "/pad", rules->pad ? "missing" : "present");
                if (!rules->inputGain && gain)
                    say(name + "/gain", "present");
            }
        std::string text;
        for (const auto& line : broken)
            text += "\n  " + line;
        EXPECT_TRUE(broken.empty()) << text;
    }

    // A fresh unit: output 0 and every headphone pair have a source, and an
    // output under a front-panel group names in its description a group the
    // model has (the window shows it following that group).
    void CheckFreshOutputs()
    {
        const auto* outputs = m_description->FirstChildElement("outputs");
        const auto* monitoring = m_description->FirstChildElement("monitoring");
        const auto* controls = monitoring ? monitoring->FirstChildElement("hardware-controls") : nullptr;
        size_t groups = 0;
        for (const auto* group = controls ? controls->FirstChildElement("hardware-controls") : nullptr; group;
             group = group->NextSiblingElement("hardware-controls"))
            ++groups;
        size_t number = 0;
        for (const auto* output = outputs ? outputs->FirstChildElement() : nullptr; output;
             output = output->NextSiblingElement(), ++number)
        {
            if (std::string(output->Name()) != "analogue")
                continue;
            const std::string name = std::string("outputs/") + output->Attribute("name");
            const auto idOf = [&](const char* item) {
                const auto* child = output->FirstChildElement(item);
                return child && child->Attribute("id") ? std::string(child->Attribute("id")) : std::string();
            };
            if (number % 2 == 0 && (number == 0 || output->UnsignedAttribute("headphone") != 0))
            {
                EXPECT_NE(value(idOf("source")), "") << m_model << ": " << name << ": no source on a fresh unit";
            }
            if (truthy(idOf("hardware-control")))
            {
                EXPECT_LT(output->UnsignedAttribute("hardware-controls"), groups)
                    << m_model << ": " << name << ": under front-panel control, but its hardware-controls names "
                    << "no group of the model's " << groups;
            }
        }
    }

    std::string m_model;
    tinyxml2::XMLDocument m_file; // the model's description file
    std::uint16_t m_port = 0;
    std::unique_ptr<ProtocolClient> m_client;
    tinyxml2::XMLDocument m_document;
    const tinyxml2::XMLElement* m_description = nullptr;
    std::string m_devid;
    std::string m_setPrefix;
    std::vector<Item> m_items;
    std::map<std::string, std::string> m_values;
    std::set<std::string> m_echoed;
    std::map<std::string, std::string> m_set;
    std::vector<std::string> m_skipped;
    std::vector<std::string> m_commands;
    size_t m_swept = 0;
    size_t m_compared = 0;              // items whose device field was compared with the value set
    std::vector<const Item*> m_checked; // items whose device field was found holding their value
    std::string m_sealId;
};

// Clients start every item at false, 0 or empty; a bundle leaves such
// values out.
bool sameValue(const std::optional<std::string>& a, const std::optional<std::string>& b)
{
    const auto unset = [](const std::optional<std::string>& v) {
        return !v || v->empty() || *v == "false" || *v == "0";
    };
    return a == b || (unset(a) && unset(b));
}

TEST_P(DeviceSweep, EverySettableItemIsEchoedWrittenAndRoundTrips)
{
    // Arrival: plugged after the client is in, so the arrival is this model's.
    ASSERT_TRUE(m_emulator->control({"plug", m_model}).ok());
    const auto arrival = m_client->receiveMatching(
        [&](const std::string& message) {
            return message.rfind("<device-arrival>", 0) == 0 &&
                   message.find("model=\"" + m_model + "\"") != std::string::npos;
        },
        30s);
    ASSERT_TRUE(arrival) << m_model << " did not arrive\n" << m_server->output() << m_server->errors();
    EXPECT_EQ(errorLines(), "") << m_model << ": errors while loading its description";
    ASSERT_EQ(m_document.Parse(arrival->c_str()), tinyxml2::XML_SUCCESS) << *arrival;
    m_description = m_document.RootElement()->FirstChildElement("device");
    ASSERT_NE(m_description, nullptr) << *arrival;
    m_devid = m_description->Attribute("id");
    m_setPrefix = "<set devid=\"" + m_devid + "\">";
    std::vector<std::string> path{"device"};
    Collect(m_description, path);
    ASSERT_FALSE(m_items.empty());
    CheckFamilySections();
    const Item* seal = find("seal-broken", "device");
    ASSERT_NE(seal, nullptr);
    m_sealId = seal->id;

    // The answer to the subscription is the whole bundle, known (as the GUI
    // knows it) by the sample rate it carries; a change that comes before it
    // is taken too.
    const Item* rate = find("sample-rate");
    ASSERT_NE(rate, nullptr);
    const std::string rateItem = "<item id=\"" + rate->id + "\"";
    m_client->send("<device-subscribe devid=\"" + m_devid + "\" subscribe=\"true\"/>");
    const auto bundle = m_client->receiveMatching(
        [&](const std::string& message) {
            Take(message);
            return message.rfind(m_setPrefix, 0) == 0 && message.find(rateItem) != std::string::npos;
        },
        20s);
    ASSERT_TRUE(bundle);
    CheckFreshOutputs();

    // Links and stereo pairs first come apart, so every channel is set on
    // its own; they are joined again at the end. The sample rate and the
    // quick-start mode (which starts the firmware worker) come last.
    std::vector<const Item*> links, late, rest;
    for (const auto& item : m_items)
    {
        if (item.name == "stereo" || item.name == "stereo-link")
            links.push_back(&item);
        else if (item.name == "sample-rate" || item.name == "clock-source" || item.name == "msd-mode")
            late.push_back(&item);
        else
            rest.push_back(&item);
    }
    for (const Item* item : links)
        if (truthy(item->id))
            Sweep(*item);
    // An input's gain is set in its first mode; the modes follow, each of
    // them in turn.
    std::vector<const Item*> modes;
    for (const Item* item : rest)
        if (item->name == "mode" && item->under("inputs"))
            modes.push_back(item);
        else
            Sweep(*item);
    for (const Item* item : modes)
    {
        const std::string first = value(item->id);
        for (const auto& mode : item->enums)
            if (mode != first)
                Sweep(*item, mode);
    }
    CheckEveryMeterSource();
    for (const Item* item : links)
        if (!truthy(item->id))
            Sweep(*item);
    // The high band's router and meters: the device holds them once the
    // rate is in that band.
    if (const Item* rate = find("sample-rate");
        rate && std::find(rate->enums.begin(), rate->enums.end(), "192000") != rate->enums.end())
    {
        const std::string before = value(rate->id);
        // A rate the device did not take is answered with the rate it runs,
        // and the reason is on the error log.
        size_t errorsBefore = m_server->errors().size();
        SetAndSettle(rate->id, "192000");
        EXPECT_TRUE(Sees(rate->id, "192000"))
            << m_model << ": no echo of the high sample rate; it holds \"" << value(rate->id) << "\"\n"
            << errorLines(errorsBefore);
        CheckEveryMeterSource(2);
        errorsBefore = m_server->errors().size();
        SetAndSettle(rate->id, before);
        EXPECT_TRUE(Sees(rate->id, before))
            << m_model << ": no echo of the sample rate " << before << "; it holds \"" << value(rate->id) << "\"\n"
            << errorLines(errorsBefore);
    }
    for (const Item* item : late)
        if (item->name != "msd-mode")
            Sweep(*item);
    SweepCommands();

    // The bundle a new client reads equals what the echoes told. A last
    // echo first: every earlier one has then been read.
    Settle();
    ProtocolClient reader(m_port);
    reader.sendDetails("e2e-sweep-reader", kServerMachineGuid);
    const auto fresh = reader.receiveStartingWith(m_setPrefix, 20s);
    ASSERT_TRUE(fresh) << m_model << ": no value bundle for a new client";
    // Odd mixes are not in a bundle (a stereo pair's right mix follows its
    // left one); a buffer size at the first entry is left out.
    std::set<std::string> oddMixItems;
    if (const auto* mixer = m_description->FirstChildElement("mixer"))
        if (const auto* mixes = mixer->FirstChildElement("mixes"))
        {
            bool odd = false;
            for (const auto* mix = mixes->FirstChildElement("mix"); mix;
                 mix = mix->NextSiblingElement("mix"), odd = !odd)
                if (odd)
                    for (const auto& item : m_items)
                        for (const auto* up = item.element; up; up = up->Parent() ? up->Parent()->ToElement() : nullptr)
                            if (up == mix)
                                oddMixItems.insert(item.id);
        }
    auto read = valuesOf(*fresh);
    if (const Item* bufferSize = find("buffer-size"); bufferSize && !bufferSize->enums.empty())
        read.try_emplace(bufferSize->id, bufferSize->enums.front());
    for (const auto& item : m_items)
    {
        // The flash store may break the seal on the device's behalf at any time.
        if (item.name == "meter" || item.name.rfind("temperature", 0) == 0 || oddMixItems.contains(item.id) ||
            item.id == m_sealId)
            continue;
        const auto told = m_values.find(item.id);
        const auto now = read.find(item.id);
        const std::optional<std::string> a =
            told == m_values.end() ? std::nullopt : std::optional<std::string>(told->second);
        const std::optional<std::string> b = now == read.end() ? std::nullopt : std::optional<std::string>(now->second);
        EXPECT_TRUE(sameValue(a, b)) << m_model << ": " << item.label() << " was told \"" << a.value_or("(nothing)")
                                     << "\" but reads back \"" << b.value_or("(nothing)") << "\"";
    }
    for (const auto& [id, setValue] : m_set)
        if (id != m_sealId && m_echoed.contains(id) && read.contains(id) && read.at(id) != setValue &&
            m_values[id] == setValue)
            ADD_FAILURE() << m_model << ": item " << id << " set to \"" << setValue << "\" reads back \"" << read.at(id)
                          << "\"";
    Take(*fresh);
    EXPECT_EQ(errorLines(), "") << m_model;

    for (const Item* item : late)
        if (item->name == "msd-mode")
            Sweep(*item);

    EXPECT_GT(m_swept, 0u);
    for (const auto& line : m_skipped)
        if (line.find("no rule") != std::string::npos)
            ADD_FAILURE() << m_model << ": " << line;
    std::cout << m_model << ": " << m_swept << " items set (" << m_compared << " compared with the device's field), "
              << m_commands.size() << " commands run, " << m_skipped.size() << " left alone\n";
    for (const auto& line : m_skipped)
        if (line.find("read-only") == std::string::npos)
            std::cout << "  " << line << "\n";

    // Errors after here may be the unplugged device's (a command that
    // meets it gone).
    // The quick-start mode's worker may restart the device: it is away
    // until it arrives again (under a new id).
    EmulatorDaemon::Answer unplugged;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(unplugged = m_emulator->control({"unplug", m_model})).ok() && std::chrono::steady_clock::now() < deadline)
    {
        const auto again = m_client->receiveMatching(
            [&](const std::string& message) {
                return message.rfind("<device-arrival>", 0) == 0 &&
                       message.find("model=\"" + m_model + "\"") != std::string::npos;
            },
            2s);
        if (again)
        {
            tinyxml2::XMLDocument document;
            if (document.Parse(again->c_str()) == tinyxml2::XML_SUCCESS)
                if (const auto* device = document.RootElement()->FirstChildElement("device"))
                    m_devid = device->Attribute("id");
        }
    }
    ASSERT_TRUE(unplugged.ok()) << unplugged.output << unplugged.errors;
    const auto removal = m_client->receiveMatching(
        [&](const std::string& message) { return message.rfind("<device-removal id=\"" + m_devid + "\"", 0) == 0; },
        20s);
    ASSERT_TRUE(removal) << m_model;
    EXPECT_EQ(*removal, "<device-removal id=\"" + m_devid + "\"/>");
}

INSTANTIATE_TEST_SUITE_P(Models, DeviceSweep, ::testing::ValuesIn(sweepCases()), caseName);

TEST(DevicePack, EveryClassListModelHasADescription)
{
    std::vector<std::string> missing;
    const auto classes = classList(shippedDevicesFolder() / "Classes.xml");
    ASSERT_FALSE(classes.empty());
    for (const auto& [model, className] : classes)
        if (!hasDescription(shippedDevicesFolder(), model))
            missing.push_back(model);
    std::string names;
    for (const auto& model : missing)
        names += "\n  " + model;
    EXPECT_TRUE(missing.empty()) << missing.size() << " models without a description file:" << names;
}

} // namespace
} // namespace servertest
