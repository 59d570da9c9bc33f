/*
 * Builds a ModelDefinition from two texts, an XML description and a key = value profile, and
 * reports whatever it rejects by throwing std::runtime_error. The description is read first and
 * fills the definition with sizes, notification groups, monitor controls and the factory routing.
 * It also leaves a provisional segment list there, which the profile reader takes out and rebuilds
 * in its own order with sizes and versions. The profile must therefore come second, and it may
 * also override mixer values the description has set. Numbers from both texts go through one
 * strict parser, so they share the same syntax and 32-bit range.
 */
#include "emulator/ModelDefinition.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace emulator {

namespace {

// Binary mode leaves line endings as they are, so a file with CRLF endings still carries its '\r'
// characters, which the parsing below tolerates.
std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Unsigned number with automatic base, the whole text consumed.
uint32_t parseUnsigned(const std::string& text, const std::string& what)
{
    // strtoull would accept a minus sign and return the negated value as a huge number, so any '-'
    // is refused beforehand.
    if (text.empty() || text.find('-') != std::string::npos)
        throw std::runtime_error("Not an unsigned number for " + what + ": '" + text + "'");
    // strtoull sets errno on overflow but does not clear it on success, so a leftover value would
    // look like a failure.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "0x10" is 16, "010" is octal 8 and "10" is ten.
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    while (end != nullptr && (*end == ' ' || *end == '\t' || *end == '\r'))
        ++end;
    // The range needs its own test because strtoull works in at least 64 bits: 0x100000000 parses
    // without an error there but does not fit the result.
    if (errno != 0 || end == nullptr || *end != '\0' || value > 0xFFFFFFFFull)
        throw std::runtime_error("Not an unsigned number for " + what + ": '" + text + "'");
    return uint32_t(value);
}

// The fallback stands in for an absent attribute only; one that is present but malformed throws,
// with "element/attribute" in the message.
uint32_t attribute(const tinyxml2::XMLElement* element, const char* name, uint32_t fallback)
{
    const char* value = element->Attribute(name);
    return value != nullptr ? parseUnsigned(value, std::string(element->Name()) + "/" + name) : fallback;
}

// Missing attributes read as 0, so an element without "bits" gives a field of zero width.
FieldLocation readField(const tinyxml2::XMLElement* element)
{
    FieldLocation field;
    field.offset = attribute(element, "offset-bytes", 0);
    field.bitOffset = attribute(element, "offset-bits", 0);
    field.bits = attribute(element, "bits", 0);
    // A field must end within the 32 bits that start at its byte offset: bit offset 24 with 8 bits
    // is accepted, 25 with 8 is not.
    if (field.bitOffset + field.bits > 32)
        throw std::runtime_error(std::string("Field wider than 32 bits in <") + element->Name() + ">");
    return field;
}

// The front-panel controls of the "monitoring" section's "hardware-controls".
void readMonitorControls(const tinyxml2::XMLElement* monitoring, ModelDefinition& definition)
{
    // Groups from several "hardware-controls" elements go into one list, so a group's index counts
    // on across them in document order.
    for (const auto* controls = monitoring->FirstChildElement("hardware-controls"); controls != nullptr;
         controls = controls->NextSiblingElement("hardware-controls"))
    {
        for (const auto* child = controls->FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
        {
            const std::string childName = child->Name();
            if (childName == "talkback")
            {
                definition.talkbackSwitch = readField(child);
                continue;
            }
            if (childName != "group")
                continue;
            MonitorControlGroup group;
            const char* strategy = child->Attribute("strategy");
            // Any other strategy, or none, leaves the group with an attenuation field.
            group.signedLevel = strategy != nullptr && std::string(strategy) == "velk";
            for (const auto* field = child->FirstChildElement(); field != nullptr; field = field->NextSiblingElement())
            {
                const std::string fieldName = field->Name();
                // Unknown elements are skipped. A control that is not described keeps its default:
                // zero width for gain, dim and mute, an empty optional for the two alt fields.
                if (fieldName == "gain")
                    group.gain = readField(field);
                else if (fieldName == "dim")
                    group.dim = readField(field);
                else if (fieldName == "mute")
                    group.mute = readField(field);
                else if (fieldName == "alt-enable")
                    group.altEnable = readField(field);
                else if (fieldName == "alt")
                    group.alt = readField(field);
            }
            definition.monitorGroups.push_back(group);
        }
    }
}

// Pin numbers per band: "pin" sets all three, "pin-m" medium and high,
// "pin-h" high, in document order; the same cascade for "input".
std::array<uint32_t, 3> perBand(const tinyxml2::XMLElement* element, const std::string& base, bool* present = nullptr)
{
    // A pin of 0 later means that the channel is absent in that band. With pin="16" followed by
    // pin-h="32" the result is {16, 16, 32}; in the opposite order the plain "pin" overwrites the
    // high band and gives {16, 16, 16}.
    std::array<uint32_t, 3> values{0, 0, 0};
    if (present != nullptr)
        *present = false;
    for (const auto* a = element->FirstAttribute(); a != nullptr; a = a->Next())
    {
        const std::string key = a->Name();
        if (key == base)
        {
            const uint32_t value = parseUnsigned(a->Value(), std::string(element->Name()) + "/" + key);
            values = {value, value, value};
            // Only the plain attribute counts as present; "-m" or "-h" alone changes values
            // without setting the flag.
            if (present != nullptr)
                *present = true;
        }
        else if (key == base + "-m")
            values[1] = values[2] = parseUnsigned(a->Value(), std::string(element->Name()) + "/" + key);
        else if (key == base + "-h")
            values[2] = parseUnsigned(a->Value(), std::string(element->Name()) + "/" + key);
    }
    return values;
}

// The factory routing of the record channels (see ModelDefinition).
void readFactoryRoutes(ModelDefinition& definition, const tinyxml2::XMLElement* inputs,
                       const tinyxml2::XMLElement* recordOutputs)
{
    if (inputs == nullptr || recordOutputs == nullptr)
        return;
    // A record channel's "input" number is an index into the elements of these kinds, in document
    // order. Other children of the section are skipped without using up an index, so adding or
    // removing a kind here shifts the numbering of whatever follows it.
    static const std::vector<std::string> kInputKinds{"analogue", "spdif-rca", "spdif-opt",
                                                      "adat",     "playback",  "dante"};
    std::vector<std::array<uint32_t, 3>> inputPins;
    std::vector<std::array<uint32_t, 3>> playbackPins;
    for (const auto* child = inputs->FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
    {
        const std::string kind = child->Name();
        if (std::find(kInputKinds.begin(), kInputKinds.end(), kind) == kInputKinds.end())
            continue;
        inputPins.push_back(perBand(child, "pin"));
        // Playback pins are kept in a second list as well, because loopbacks count playback
        // channels by themselves while "input" numbers count every kind.
        if (kind == "playback")
            playbackPins.push_back(inputPins.back());
    }
    // The source goes to bits 12-23 and the destination to bits 0-11: source 0x080 and destination
    // 0x600 give 0x080600.
    auto route = [](uint32_t source, uint32_t destination) { return ((source & 0xFFF) << 12) | (destination & 0xFFF); };
    std::array<std::vector<uint32_t>, 3> loopbackRoutes;
    size_t loopbacks = 0;
    for (const auto* child = recordOutputs->FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
    {
        const std::string kind = child->Name();
        bool hasInput = false;
        const auto pins = perBand(child, "pin");
        const auto sources = perBand(child, "input", &hasInput);
        for (size_t band = 0; band < 3; ++band)
        {
            if (pins[band] == 0)
                continue;
            // A record channel without a plain "input" attribute gets no route at all, whereas one
            // whose index is past the last input is routed from source 0.
            if (kind == "record" && hasInput)
            {
                const uint32_t source = sources[band] < inputPins.size() ? inputPins[sources[band]][band] : 0;
                definition.factoryRoutes[band].push_back(route(source, pins[band]));
            }
            else if (kind == "loopback")
            {
                // The first loopback takes the first playback channel, the second the second, and
                // so on; loopbacks beyond the last playback get source 0.
                const uint32_t source = loopbacks < playbackPins.size() ? playbackPins[loopbacks][band] : 0;
                loopbackRoutes[band].push_back(route(source, pins[band]));
            }
        }
        // Counted once per element and outside the band loop, so a loopback without a pin in some
        // band still uses up its playback channel and the pairing stays the same in all bands.
        if (kind == "loopback")
            ++loopbacks;
    }
    for (size_t band = 0; band < 3; ++band)
    {
        auto& routes = definition.factoryRoutes[band];
        // Loopbacks are collected apart and appended here, so they follow the record channels even
        // when the document mixes the two. Cutting to the router size then drops entries from the
        // end, loopbacks first.
        routes.insert(routes.end(), loopbackRoutes[band].begin(), loopbackRoutes[band].end());
        if (routes.size() > definition.routerSizes[band])
            routes.resize(definition.routerSizes[band]);
    }
}

// The sections may come in any order: whatever depends on several of them is checked or computed
// after the loop. The element pointers belong to `document` and must not be kept beyond this
// function.
void readDescription(ModelDefinition& definition, const std::string& xml)
{
    tinyxml2::XMLDocument document;
    if (document.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS)
        throw std::runtime_error(std::string("XML error: ") + document.ErrorStr());
    const auto* device = document.FirstChildElement();
    if (device == nullptr || std::string(device->Name()) != "device")
        throw std::runtime_error("The root element is not <device>");

    // Collected locally and handed over after the checks, as names, expected versions and field
    // locations without sizes.
    std::vector<SegmentDefinition> described;
    const tinyxml2::XMLElement* inputs = nullptr;
    const tinyxml2::XMLElement* recordOutputs = nullptr;
    for (const auto* section = device->FirstChildElement(); section != nullptr; section = section->NextSiblingElement())
    {
        const std::string name = section->Name();
        if (name == "inputs")
            inputs = section;
        else if (name == "record-outputs")
            recordOutputs = section;
        if (name == "appspace")
        {
            definition.appSpaceSize = attribute(section, "appspace-size", 0);
            definition.appStorageOffset = attribute(section, "app-ofs", 0);
            definition.appStorageSize = attribute(section, "appstorage-size", 0);
            definition.flashCommand = attribute(section, "flash-command", 0);
        }
        else if (name == "dante")
            definition.danteSize = attribute(section, "appspace-size", definition.danteSize);
        else if (name == "pairable-devices")
        {
            // The heartbeat notification of every pairable device: the
            // emulator logs each one it receives.
            for (const auto* device = section->FirstChildElement("pairable-device"); device != nullptr;
                 device = device->NextSiblingElement("pairable-device"))
            {
                for (const auto* beat = device->FirstChildElement("heartbeat"); beat != nullptr;
                     beat = beat->NextSiblingElement("heartbeat"))
                    definition.heartbeatNotifications.push_back(attribute(beat, "notification", 0));
            }
        }
        else if (name == "state")
            definition.temperatureSize = attribute(section, "appspace-size", definition.temperatureSize);
        else if (name == "routing")
        {
            // The 128s never reach the definition, since a section without "num" is rejected
            // below. The per-band attributes cascade in document order: num="100" then num-h="50"
            // gives {100, 100, 50}.
            std::array<uint32_t, 3> sizes{128, 128, 128};
            bool valid = false;
            for (const auto* a = section->FirstAttribute(); a != nullptr; a = a->Next())
            {
                const std::string key = a->Name();
                // Only the three known keys are parsed, so that another attribute holding text
                // does not raise a number error.
                const uint32_t value =
                    key == "num" || key == "num-m" || key == "num-h" ? parseUnsigned(a->Value(), "routing/" + key) : 0;
                if (key == "num")
                {
                    sizes = {value, value, value};
                    valid = true;
                }
                else if (key == "num-m")
                    sizes[1] = sizes[2] = value;
                else if (key == "num-h")
                    sizes[2] = value;
            }
            if (!valid)
                throw std::runtime_error("Missing num='xx' attribute in <routing>");
            definition.routerSizes = sizes;
        }
        else if (name == "mixer")
        {
            for (const auto* child = section->FirstChildElement(); child != nullptr;
                 child = child->NextSiblingElement())
            {
                const std::string childName = child->Name();
                // Clamped before narrowing: 300 becomes 255, where a bare cast to uint8_t would
                // give 44.
                if (childName == "inputs")
                    definition.mixerInputs = uint8_t(std::min<uint32_t>(attribute(child, "num", 0), 255));
                else if (childName == "mixes")
                    definition.mixes = uint8_t(std::min<uint32_t>(attribute(child, "num", 0), 255));
            }
        }
        else if (name == "monitoring")
            readMonitorControls(section, definition);
        else if (name == "notifications")
        {
            for (const auto* child = section->FirstChildElement(); child != nullptr;
                 child = child->NextSiblingElement())
            {
                NotificationGroup group;
                group.name = child->Attribute("name") != nullptr ? child->Attribute("name") : "";
                group.mask = attribute(child, "value", 0);
                bool replaced = false;
                // Masks stay unique in the list. A later entry with a known mask renames the
                // existing group in place, so the earlier name can no longer be found by
                // findGroup.
                for (auto& existing : definition.groups)
                    if (existing.mask == group.mask)
                    {
                        existing.name = group.name;
                        replaced = true;
                    }
                if (!replaced)
                    definition.groups.push_back(group);
            }
        }
        else if (name == "firmware")
        {
            for (const auto* child = section->FirstChildElement(); child != nullptr;
                 child = child->NextSiblingElement())
            {
                if (std::string(child->Name()) != "segment")
                    continue;
                SegmentDefinition segment;
                segment.name = child->Attribute("name") != nullptr ? child->Attribute("name") : "";
                segment.expectedVersion = attribute(child, "version", 0);
                segment.encrypted = child->BoolAttribute("encrypted", false);
                for (const auto* field = child->FirstChildElement(); field != nullptr;
                     field = field->NextSiblingElement())
                {
                    const std::string fieldName = field->Name();
                    if (fieldName == "version")
                        segment.versionField = readField(field);
                    else if (fieldName == "encrypted")
                        segment.encryptedField = readField(field);
                    else if (fieldName == "type")
                        definition.hardwareTypeField = readField(field);
                }
                described.push_back(segment);
            }
        }
    }
    if (definition.appSpaceSize == 0)
        throw std::runtime_error("The description has no application space (appspace-size)");
    // The sum is formed in 64 bits so that a large offset plus size cannot wrap and pass. A size
    // of 0 means there is no storage block, and the offset is then ignored.
    if (definition.appStorageSize != 0 &&
        uint64_t(definition.appStorageOffset) + definition.appStorageSize > definition.appSpaceSize)
        throw std::runtime_error("The App Storage block does not fit the application space");
    definition.segments = std::move(described); // the profile adds sizes and versions
    // Has to wait until the loop is done: it needs both channel sections and the router sizes,
    // which cut the route lists to length.
    readFactoryRoutes(definition, inputs, recordOutputs);
}

// Splits at whitespace of any length and never yields empty pieces, so a blank text gives an empty
// list.
std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;)
        result.push_back(word);
    return result;
}

// Handles the text line by line. For most keys a repeated line overwrites the earlier one, but
// segment and initial-bytes lines add up.
void readProfile(ModelDefinition& definition, const std::string& text)
{
    std::vector<SegmentDefinition> described = std::move(definition.segments);
    // The described segments now serve as templates. One that no profile line names does not
    // appear in the model, and the profile's order becomes the final order.
    definition.segments.clear();
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line))
    {
        ++number;
        // The comment is cut before anything else is examined, so no value can contain '#'.
        if (auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        // The first '=' divides the line, which leaves the later ones in "segment = App 4096
        // version=3" inside the value.
        const auto equals = line.find('=');
        if (equals == std::string::npos)
        {
            if (words(line).empty())
                continue;
            throw std::runtime_error("Profile line " + std::to_string(number) + " has no '='");
        }
        auto trim = [](std::string s) {
            const auto first = s.find_first_not_of(" \t\r");
            const auto last = s.find_last_not_of(" \t\r");
            // Testing `first` is enough: if one character is not blank, `last` is valid too.
            return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
        };
        const std::string key = trim(line.substr(0, equals));
        const std::string value = trim(line.substr(equals + 1));
        auto number32 = [&](const std::string& v) { return parseUnsigned(v, "profile " + key); };

        if (key == "product-id")
            definition.productId = number32(value);
        else if (key == "identity")
        {
            auto parts = words(value);
            if (parts.size() != 2)
                throw std::runtime_error("Profile: identity needs a range and an id");
            definition.identityRange = number32(parts[0]);
            definition.identityId = number32(parts[1]);
        }
        else if (key == "interface-class")
        {
            definition.interfaceClass = number32(value);
            if (definition.interfaceClass > 2)
                throw std::runtime_error("Profile: interface-class must be 0, 1 or 2");
        }
        else if (key == "serial")
            definition.serial = value;
        else if (key == "factory-serial")
            definition.factorySerial = number32(value);
        else if (key == "system-info-word")
            definition.systemInfoWord = uint16_t(number32(value));
        else if (key == "system-info-long")
            definition.systemInfoLong = number32(value);
        else if (key == "meters")
            definition.meterCount = uint16_t(number32(value));
        else if (key == "meter-bits")
            definition.meterBits = uint8_t(number32(value));
        else if (key == "mixes")
            definition.mixes = uint8_t(number32(value));
        else if (key == "mixer-inputs")
            definition.mixerInputs = uint8_t(number32(value));
        else if (key == "mixer-third")
            definition.mixerThird = uint8_t(number32(value));
        else if (key == "gain-shift")
            definition.gainShift = uint8_t(number32(value));
        else if (key == "mixer-flags")
            definition.mixerFlags = number32(value);
        else if (key == "sample-rate")
            definition.sampleRate = number32(value);
        else if (key == "clock-source")
            definition.clockSource = number32(value);
        else if (key == "locked")
            definition.locked = number32(value) != 0;
        else if (key == "sample-rates")
        {
            // A profile's list replaces the default rates instead of extending them.
            definition.sampleRates.clear();
            for (const auto& rate : words(value))
                definition.sampleRates.push_back(number32(rate));
        }
        else if (key == "buffer-size")
            definition.bufferSize = number32(value);
        else if (key == "min-buffer-size")
            definition.minBufferSize = number32(value);
        else if (key == "max-buffer-size")
            definition.maxBufferSize = number32(value);
        else if (key == "erase-ms")
            definition.eraseMillis = number32(value);
        else if (key == "hardware-type")
            definition.hardwareType = number32(value);
        else if (key == "segment")
        {
            auto parts = words(value);
            if (parts.size() < 2)
                throw std::runtime_error("Profile: segment needs a name and a size");
            SegmentDefinition segment;
            // A matching description segment supplies the expected version, the encrypted flag and
            // the field locations. Without a match the segment starts from defaults; the installed
            // version comes from the "version" option alone and is otherwise 0.
            for (const auto& d : described)
                if (d.name == parts[0])
                    segment = d;
            segment.name = parts[0];
            if (segment.name.size() > 15)
                throw std::runtime_error("Profile: segment name longer than 15 characters: " + segment.name);
            segment.size = number32(parts[1]);
            for (size_t i = 2; i < parts.size(); ++i)
            {
                const auto eq = parts[i].find('=');
                const std::string option = parts[i].substr(0, eq);
                // An option without '=' gets an empty value, which the number parser refuses, so a
                // bare "encrypted" is an error and not a way to say 1.
                const std::string optionValue = eq == std::string::npos ? "" : parts[i].substr(eq + 1);
                if (option == "version")
                    segment.version = number32(optionValue);
                else if (option == "encrypted")
                    segment.encrypted = number32(optionValue) != 0;
                else
                    throw std::runtime_error("Profile: unknown segment option " + option);
            }
            definition.segments.push_back(segment);
        }
        else if (key == "appspace" || key == "temperature" || key == "dante")
        {
            auto parts = words(value);
            // The bytes must form one unbroken run of hex digit pairs, as a space would make a
            // third word. "16 0a1b" stores 0x0a and 0x1b for offset 16.
            if (parts.size() != 2 || parts[1].size() % 2 != 0)
                throw std::runtime_error("Profile: " + key + " needs an offset and hex bytes");
            std::vector<uint8_t> bytes;
            for (size_t i = 0; i < parts[1].size(); i += 2)
                bytes.push_back(uint8_t(parseUnsigned("0x" + parts[1].substr(i, 2), key + " bytes")));
            auto& initial = key == "appspace"      ? definition.initialAppSpace
                            : key == "temperature" ? definition.initialTemperature
                                                   : definition.initialDante;
            // Each line adds its own entry, so one image can be described by several lines, kept
            // in the order of the profile.
            initial.emplace_back(number32(parts[0]), std::move(bytes));
        }
        else
            throw std::runtime_error("Profile line " + std::to_string(number) + ": unknown key " + key);
    }
    // 2 is also the default product id, so a profile that sets neither product-id nor identity is
    // rejected here.
    if (definition.productId == 2 && definition.identityRange == 0)
        throw std::runtime_error("Profile: a Thunderbolt model (product-id 2) needs an identity");
}

} // namespace

// Needs an exact match and returns the first one. The pointer leads into `groups` and is valid as
// long as that vector is neither changed nor destroyed.
const NotificationGroup* ModelDefinition::findGroup(const std::string& name) const
{
    for (const auto& group : groups)
        if (group.name == name)
            return &group;
    return nullptr;
}

// The order matters: the profile reader consumes the segments left by the description, and its
// "mixes" and "mixer-inputs" lines override the values from the mixer section.
ModelDefinition parseModelDefinition(const std::string& modelName, const std::string& descriptionXml,
                                     const std::string& profileText)
{
    ModelDefinition definition;
    definition.modelName = modelName;
    readDescription(definition, descriptionXml);
    readProfile(definition, profileText);
    return definition;
}

ModelDefinition loadModelDefinition(const std::string& modelName, const std::filesystem::path& descriptionsFolder,
                                    const std::filesystem::path& profilesFolder)
{
    // The name becomes part of a file name in both folders, so an empty name or one containing '/'
    // or ".." is refused before a path is built.
    if (modelName.empty() || modelName.find('/') != std::string::npos || modelName.find("..") != std::string::npos)
        throw std::runtime_error("Invalid model name '" + modelName + "'");
    const auto description = descriptionsFolder / (modelName + ".xml");
    const auto profile = profilesFolder / (modelName + ".profile");
    try
    {
        return parseModelDefinition(modelName, readText(description), readText(profile));
    }
    catch (const std::exception& e)
    {
        // The parsing errors name an element, key or line but not the model, so it is put in front
        // here; failures to open either file pass through the same handler.
        throw std::runtime_error("Model '" + modelName + "': " + e.what());
    }
}

} // namespace emulator
