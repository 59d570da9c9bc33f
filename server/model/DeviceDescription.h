#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/model/XmlElement.h"

// Device classes (hardware families) and their device models.
enum class DeviceFamily
{
    Moravel,
    Quindel,
    QuindelUSB,
    Velk
};

// The family of a class name from Classes.xml ("Moravel", "Quindel",
// "Quindel USB", "Velk"; compared exactly), or nothing.
std::optional<DeviceFamily> deviceFamilyForClass(std::string_view className);
// The device's "protocol" attribute: "USB" or "Thunderbolt".
const char* protocolForFamily(DeviceFamily family);

// A device description file read into memory and parsed in place. The nodes
// stay valid while the object lives.
class DeviceDescriptionFile
{
public:
    DeviceDescriptionFile();
    ~DeviceDescriptionFile();
    DeviceDescriptionFile(const DeviceDescriptionFile&) = delete;
    DeviceDescriptionFile& operator=(const DeviceDescriptionFile&) = delete;

    // devicesFolder()/<model name>.xml. A model name that could leave the
    // folder (a separator, "..", or empty) throws.
    static std::filesystem::path PathForModel(const std::string& modelName);

    // Loads and parses the file and checks its root. Throws the file
    // loader's error, rapidxml's parse error, or XmlElement::Exception
    // ("XML error") for a missing or wrongly named root.
    void Load(const std::filesystem::path& path);
    // Parses text held in memory (for tests and tools); the same checks.
    void Parse(std::string_view text);

    // The "device" node.
    XmlNode* Root() const { return m_root; }

    // Loads the file and hands its root to `build`. Any error on the way
    // (including build's) is logged as "<path>: file could not be loaded or
    // is invalid. <error>" and answers false, except a load that failed for
    // want of descriptors or memory (FileLoadError::IsShortage): that is
    // thrown on, for the caller to try again.
    static bool LoadAndBuild(const std::filesystem::path& path, const std::function<void(XmlNode*)>& build);

private:
    void ParseBuffer();

    std::vector<char> m_text;
    struct Document;
    std::unique_ptr<Document> m_document;
    XmlNode* m_root = nullptr;
};

// The names of the sections below "device", in the order they are matched.
inline constexpr std::array<const char*, 18> kDeviceSectionNames = {
    "mixer",    "nickname",    "inputs",        "outputs",          "record-outputs", "monitoring",
    "clocking", "settings",    "appspace",      "routing",          "firmware",       "dante",
    "state",    "quick-start", "halo-settings", "pairable-devices", "preset",         "notifications"};

// Hands each section of a device description to its reader. Every section
// name is known; a section whose feature has no reader yet, and any other
// name, is passed over silently. A section that occurs twice is read twice.
class DeviceSectionDispatcher
{
public:
    using Reader = std::function<void(XmlNode*)>;

    // Sets the reader of a known section; an unknown name is a programming
    // error and throws std::invalid_argument.
    void SetReader(std::string_view sectionName, Reader reader);
    // A reader that is called once for every child node of the section.
    void SetChildReader(std::string_view sectionName, Reader reader);

    // Answers whether a reader handled the node.
    bool Dispatch(XmlNode* section) const;
    // Dispatches every child of the "device" node in document order.
    void DispatchAll(XmlNode* deviceNode) const;

private:
    std::array<Reader, kDeviceSectionNames.size()> m_readers;
};

// Capacities of the router's three routing tables (low, medium, high band)
// from the "routing" section: "num" sets all three, "num-m" medium and high,
// "num-h" high, in document order. Without "num" it fails with
// "Missing num='xx' attribute in <routing>".
struct RoutingTableSizes
{
    std::array<uint32_t, 3> sizes{128, 128, 128};

    void ReadDeviceXml(XmlNode* node);
};

// Notification groups from the "notifications" section: bit mask -> name,
// ordered by mask; a later group with the same mask replaces the name.
using NotificationGroups = std::map<uint32_t, std::string>;
void readNotificationGroups(XmlNode* node, NotificationGroups& groups);
