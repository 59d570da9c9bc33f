/*
 * Turns the XML description of a device into a node tree and hands its sections to the readers
 * registered for them. Load and Parse both fill one text buffer and end in ParseBuffer, which
 * builds the tree inside that buffer, so text and tree must be replaced together. A dispatcher
 * needs its readers set before it walks the root's children. The rest maps class names to families
 * and protocols, and reads the routing and notification sections.
 */
#include "server/model/DeviceDescription.h"
#include "common/XmlNesting.h"

#include <exception>
#include <stdexcept>

#include <rapidxml/rapidxml.hpp>

#include "common/FileLoader.h"
#include "common/Logging.h"
#include "server/model/XmlDeviceClasses.h"

std::optional<DeviceFamily> deviceFamilyForClass(std::string_view className)
{
    if (className == "Moravel")
        return DeviceFamily::Moravel;
    if (className == "Quindel")
        return DeviceFamily::Quindel;
    if (className == "Quindel USB")
        return DeviceFamily::QuindelUSB;
    if (className == "Velk")
        return DeviceFamily::Velk;
    return std::nullopt;
}

const char* protocolForFamily(DeviceFamily family)
{
    switch (family)
    {
    case DeviceFamily::Moravel:
    case DeviceFamily::QuindelUSB:
        return "USB";
    case DeviceFamily::Quindel:
    case DeviceFamily::Velk:
        return "Thunderbolt";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn when a new family is left out.
    return "USB";
}

struct DeviceDescriptionFile::Document
{
    rapidxml::xml_document<char> document;
};

DeviceDescriptionFile::DeviceDescriptionFile() : m_document(std::make_unique<Document>()) {}

// Defaulted here, not in the header, because unique_ptr can delete a Document only where the type
// is complete.
DeviceDescriptionFile::~DeviceDescriptionFile() = default;

// A zero byte is refused too: system calls end a path there, which would cut off the ".xml".
std::filesystem::path DeviceDescriptionFile::PathForModel(const std::string& modelName)
{
    // Model names come from the device; never let one name a file elsewhere.
    if (modelName.empty() || modelName.find('/') != std::string::npos || modelName.find('\\') != std::string::npos ||
        modelName.find('\0') != std::string::npos || modelName == "." || modelName == "..")
        ThrowError(BeginError() << "Invalid model name for a device description: \"" << modelName << "\"");
    return devicesFolder() / (modelName + ".xml");
}

void DeviceDescriptionFile::Load(const std::filesystem::path& path)
{
    m_text = LoadFileBytes(path, true);
    ParseBuffer();
}

void DeviceDescriptionFile::Parse(std::string_view text)
{
    m_text.assign(text.begin(), text.end());
    // rapidxml reads up to a terminating zero, which a string_view need not have. The text is
    // copied because parsing writes into it.
    m_text.push_back('\0');
    m_text.push_back('\0');
    ParseBuffer();
}

void DeviceDescriptionFile::ParseBuffer()
{
    // The old nodes die with the old document below. Clearing the root first means a parse that
    // throws leaves Root() null, not dangling.
    m_root = nullptr;
    if (m_text.empty())
        m_text.push_back('\0');
    m_document = std::make_unique<Document>();
    // Entities are translated; closing tags must match their start tags.
    if (NestsDeeperThan(m_text.data(), kMaxXmlElementDepth))
        throw rapidxml::parse_error("elements nested too deeply", m_text.data());
    // The parser recurses for nested elements, so the depth check has to come first. Names and
    // values in the tree point into m_text, which must not change while nodes are in use.
    m_document->document.parse<rapidxml::parse_validate_closing_tags>(m_text.data());
    XmlNode* first = m_document->document.first_node();
    if (first == nullptr || !nodeNameIs(first, "device"))
        throw XmlElement::Exception(XmlElement::kXmlError);
    m_root = first;
}

// The file object is local, so the nodes die when this returns: build must copy what it wants to
// keep. Whatever build changed before it threw is not undone.
bool DeviceDescriptionFile::LoadAndBuild(const std::filesystem::path& path, const std::function<void(XmlNode*)>& build)
{
    try
    {
        DeviceDescriptionFile file;
        file.Load(path);
        build(file.Root());
        return true;
    }
    catch (const FileLoadError& error)
    {
        // Out of descriptors or memory: the file is not at fault, and the
        // mount that reads it is tried again (the caller's failure).
        if (error.IsShortage())
            throw;
        LogError(path.string(), ": file could not be loaded or is invalid. ", error.what());
    }
    catch (const std::exception& error)
    {
        LogError(path.string(), ": file could not be loaded or is invalid. ", error.what());
    }
    return false;
}

namespace {

// The position in kDeviceSectionNames is also the slot in m_readers: "mixer" is 0, "notifications"
// is 17.
size_t sectionIndex(std::string_view name)
{
    for (size_t i = 0; i < kDeviceSectionNames.size(); ++i)
        if (name == kDeviceSectionNames[i])
            return i;
    throw std::invalid_argument("Unknown device description section: " + std::string(name));
}

} // namespace

void DeviceSectionDispatcher::SetReader(std::string_view sectionName, Reader reader)
{
    m_readers[sectionIndex(sectionName)] = std::move(reader);
}

// Uses the same slot as SetReader, so for one section the later of the two calls replaces the
// earlier.
void DeviceSectionDispatcher::SetChildReader(std::string_view sectionName, Reader reader)
{
    SetReader(sectionName, [reader = std::move(reader)](XmlNode* section) { forEachChild(section, reader); });
}

bool DeviceSectionDispatcher::Dispatch(XmlNode* section) const
{
    const std::string_view name(section->name(), section->name_size());
    for (size_t i = 0; i < kDeviceSectionNames.size(); ++i)
    {
        if (name != kDeviceSectionNames[i])
            continue;
        // Calling an empty std::function would throw std::bad_function_call.
        if (!m_readers[i])
            return false;
        m_readers[i](section);
        return true;
    }
    return false;
}

void DeviceSectionDispatcher::DispatchAll(XmlNode* deviceNode) const
{
    forEachChild(deviceNode, [this](XmlNode* section) { Dispatch(section); });
}

void RoutingTableSizes::ReadDeviceXml(XmlNode* node)
{
    bool valid = false;
    // Later attributes overwrite earlier ones: num="64" num-h="16" gives {64, 64, 16}, but with
    // num-h written first num resets it and the result is {64, 64, 64}.
    forEachAttribute(node, [&](XmlAttribute* attribute) {
        if (attributeNameIs(attribute, "num"))
        {
            const uint32_t size = attributeAsUint(attribute);
            sizes = {size, size, size};
            valid = true;
        }
        else if (attributeNameIs(attribute, "num-m"))
        {
            const uint32_t size = attributeAsUint(attribute);
            sizes[1] = size;
            sizes[2] = size;
        }
        else if (attributeNameIs(attribute, "num-h"))
            sizes[2] = attributeAsUint(attribute);
    });
    // Checked after the walk, so num-m or num-h may already have changed the sizes when this
    // throws.
    if (!valid)
        ThrowError(BeginError() << "Missing num='xx' attribute in <routing>");
}

void readNotificationGroups(XmlNode* node, NotificationGroups& groups)
{
    forEachChild(node, [&groups](XmlNode* child) {
        if (child->type() != rapidxml::node_element)
            return;
        // Fresh for each child, so nothing carries over from the one before: a missing value files
        // the name under mask 0, a missing name stores an empty one.
        std::string name;
        uint32_t mask = 0;
        forEachAttribute(child, [&](XmlAttribute* attribute) {
            if (attributeNameIs(attribute, "name"))
                name = attributeValue(attribute);
            else if (attributeNameIs(attribute, "value"))
                mask = attributeAsUint(attribute);
        });
        groups[mask] = name;
    });
}
