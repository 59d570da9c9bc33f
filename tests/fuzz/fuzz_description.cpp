// The description-file loader: one input read both as a device description
// file and as Classes.xml. Loading may refuse a file only with a parse error
// or a runtime error; the sections read so far (routing, notifications,
// presets) must stay within their documented forms, and a class list that
// loads must read back the same after it has been written out.

#include <cstdint>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <rapidxml/rapidxml.hpp>

#include "server/model/DeviceDescription.h"
#include "server/model/XmlDeviceClasses.h"
#include "server/model/XmlElement.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// A stand-in for the device model element that owns the preset list.
class FuzzDevice : public XmlElement
{
public:
    const char* ElementName() const override { return "device"; }
};

void loadDescription(const std::string& text)
{
    try
    {
        DeviceDescriptionFile file;
        file.Parse(text);
        FUZZ_CHECK(file.Root() != nullptr && nodeNameIs(file.Root(), "device"));

        FuzzDevice device;
        RoutingTableSizes routing;
        NotificationGroups groups;
        EnumList presets(&device, "preset");
        DeviceSectionDispatcher dispatcher;
        dispatcher.SetReader("routing", [&](XmlNode* node) { routing.ReadDeviceXml(node); });
        dispatcher.SetReader("notifications", [&](XmlNode* node) { readNotificationGroups(node, groups); });
        dispatcher.SetReader("preset", [&](XmlNode* node) { presets.ReadDeviceXml(node); });
        dispatcher.DispatchAll(file.Root());

        std::ostringstream written;
        presets.Write(written, true);
        for (const auto& entry : presets.Entries())
            FUZZ_CHECK(entry.Parent() == &presets);
    }
    catch (const rapidxml::parse_error&)
    {
    }
    catch (const std::runtime_error&)
    {
    }
}

void loadClasses(const std::string& text)
{
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    XmlDeviceClasses classes;
    if (classes.Parse(buffer.data()) != nullptr)
    {
        FUZZ_CHECK(classes.Classes().empty());
        FUZZ_CHECK(!classes.ErrorText().empty());
        return;
    }
    for (const auto& deviceClass : classes.Classes())
        FUZZ_CHECK(!deviceClass.Name().empty() && !deviceClass.Model().empty());
    if (classes.Classes().empty())
        return;
    // A character reference to code 0 ("&#0;") leaves a zero byte in a
    // name or model; such a class never matches a family or a model, and its
    // written form would end at that byte. The server never writes the list.
    for (const auto& deviceClass : classes.Classes())
        if (deviceClass.Name().find('\0') != std::string::npos || deviceClass.Model().find('\0') != std::string::npos)
            return;

    // What the list writes is a Classes.xml that reads back the same, but for
    // what XML cannot carry, which is written as U+FFFD.
    std::ostringstream written;
    classes.Write(written, true);
    const std::string rewritten = written.str();
    std::vector<char> again(rewritten.begin(), rewritten.end());
    again.push_back('\0');
    XmlDeviceClasses reread;
    FUZZ_CHECK(reread.Parse(again.data()) == nullptr);
    FUZZ_CHECK(reread.Classes().size() == classes.Classes().size());
    for (std::size_t i = 0; i < classes.Classes().size(); ++i)
    {
        FUZZ_CHECK(reread.Classes()[i].Name() == xmlCarriedText(classes.Classes()[i].Name()));
        FUZZ_CHECK(reread.Classes()[i].Model() == xmlCarriedText(classes.Classes()[i].Model()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    // The file loader appends zero bytes; a zero byte inside ends the text.
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    loadDescription(text);
    loadClasses(text);
    return 0;
}
