// Input settings changed on a unit's front panel, end to end: the real
// server over the emulator daemon, seen by a scripted client. A Moravel unit
// reports its front panel's input changes through the "input-other" group,
// which refreshes the mode, the Zephra voicing and the pad; every input item
// it describes must be one of those, or the client would keep showing a
// value the unit no longer has.

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/SubscribedClient.h"

namespace servertest {
using namespace testsupport;
namespace {

class InputFrontPanelFlow : public EmulatorServerTest
{};

// One field of an analogue input in the model's description file.
struct DescribedField
{
    std::string offset, bit, bits;
};

// The fields of input `input` in the shipped description file, by element
// name (mode, zephra, pad, mic-gain, ...).
std::map<std::string, DescribedField> fieldsOf(const std::string& model, const std::string& input)
{
    std::ifstream file(EmulatorDaemon::shippedDevices() / (model + ".xml"));
    std::stringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    const size_t start = all.find("<analogue name=\"" + input + "\"");
    const std::string element = all.substr(start, all.find("</analogue>", start) - start);
    static const std::regex field(R"re(<([a-z-]+) offset-bytes="(0x[0-9A-Fa-f]+)" offset-bits="(\d+)" bits="(\d+)")re");
    std::map<std::string, DescribedField> fields;
    for (auto it = std::sregex_iterator(element.begin(), element.end(), field); it != std::sregex_iterator(); ++it)
        fields[(*it)[1].str()] = {(*it)[2].str(), (*it)[3].str(), (*it)[4].str()};
    return fields;
}

TEST_F(InputFrontPanelFlow, EveryMoravelInputItemFollowsTheFrontPanel)
{
    const std::string model = kMoravelMD3.name;
    StartEmulator({model});
    SubscribedClient client(startListening(), "e2e-front-panel");
    ASSERT_TRUE(client.Connect()) << m_server->errors();
    const std::string& arrival = client.arrival();
    const size_t at = arrival.find("name=\"Analogue 1\"");
    ASSERT_NE(at, std::string::npos) << arrival;
    const std::string input = arrival.substr(at, arrival.find("</analogue>", at) - at);
    const auto fields = fieldsOf(model, "Analogue 1");

    // The front panel turns each item away from what the unit starts with.
    static const std::regex item(R"re(<([a-z-]+) id="(\d+)")re");
    int changed = 0;
    for (auto it = std::sregex_iterator(input.begin(), input.end(), item); it != std::sregex_iterator(); ++it)
    {
        const std::string name = (*it)[1].str();
        const std::string id = (*it)[2].str();
        if (name == "available" || name == "meter" || name == "nickname")
            continue;
        SCOPED_TRACE(model + ": Analogue 1 " + name);
        const std::string fieldName = name == "gain" ? "mic-gain" : name;
        ASSERT_EQ(fields.count(fieldName), 1u) << "no field " << fieldName << " in the description file";
        const DescribedField& field = fields.at(fieldName);
        const std::string deviceValue = name == "mode" ? "2" : name == "gain" ? "30" : "1";
        const std::string echoed = name == "mode" ? "Inst" : name == "gain" ? "30" : "true";
        emuctl({"field", model, field.offset, field.bit, field.bits, deviceValue, "input-other"});
        EXPECT_TRUE(client.Sees(id, echoed, 5s)) << "the front panel set " << name << " to " << echoed
                                                 << "; the client still shows \"" << client.Value(id) << "\"";
        ++changed;
    }
    EXPECT_EQ(changed, 3) << "mode, Zephra and pad: " << input;
}

} // namespace
} // namespace servertest
