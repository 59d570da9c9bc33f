// The family rules of the device pack as a user meets them, end to end: the
// real server over the emulator daemon, seen by a scripted client. A Moravel
// unit reports its front panel's input changes through the "input-other"
// group, which refreshes the mode, the Zephra voicing and the pad, so every
// input item it describes follows the front panel; "Dual ADAT" is offered
// where two ADAT ports are and sets a mode the unit lists; an optical port
// carries ADAT or its S/PDIF pair, never both; a unit with two monitor
// groups leaves the outputs of a third alone.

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

class FamilyRulesFlow : public EmulatorServerTest
{
protected:
    // Server and a subscribed client over the emulator holding `model`.
    SubscribedClient& Open(const std::string& model)
    {
        StartEmulator({model});
        m_client = std::make_unique<SubscribedClient>(startListening(), "e2e-family-rules");
        EXPECT_TRUE(m_client->Connect()) << m_server->errors();
        return *m_client;
    }
    // The id of item `name` of the channel named `channel` in `section`.
    std::string ChannelItem(const std::string& section, const std::string& channel, const std::string& name) const
    {
        const std::string& arrival = m_client->arrival();
        const size_t from = arrival.find("<" + section + ">");
        const size_t at = arrival.find("name=\"" + channel + "\"", from);
        return at == std::string::npos ? std::string() : matchFirst(arrival, "<" + name + " id=\"(\\d+)\"", at);
    }
    std::unique_ptr<SubscribedClient> m_client;
};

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
    static const std::regex kField(
        R"re(<([a-z-]+) offset-bytes="(0x[0-9A-Fa-f]+)" offset-bits="(\d+)" bits="(\d+)")re");
    std::map<std::string, DescribedField> fields;
    for (auto it = std::sregex_iterator(element.begin(), element.end(), kField); it != std::sregex_iterator(); ++it)
        fields[(*it)[1].str()] = {(*it)[2].str(), (*it)[3].str(), (*it)[4].str()};
    return fields;
}

TEST_F(FamilyRulesFlow, EveryMoravelInputItemFollowsTheFrontPanel)
{
    const std::string model = kMoravelMD3.name;
    SubscribedClient& client = Open(model);
    const std::string& arrival = client.arrival();
    const size_t at = arrival.find("name=\"Analogue 1\"");
    ASSERT_NE(at, std::string::npos) << arrival;
    const std::string input = arrival.substr(at, arrival.find("</analogue>", at) - at);
    const auto fields = fieldsOf(model, "Analogue 1");

    // The front panel turns each item away from what the unit starts with.
    static const std::regex kItem(R"re(<([a-z-]+) id="(\d+)")re");
    int changed = 0;
    for (auto it = std::sregex_iterator(input.begin(), input.end(), kItem); it != std::sregex_iterator(); ++it)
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

// Two ADAT ports: the preset "Dual ADAT" sets the mode the unit lists, its
// number reaches the unit, and the S/PDIF inputs give way; one port: no
// such preset.
TEST_F(FamilyRulesFlow, DualAdatIsOfferedWithTwoPortsAndSetsTheListedMode)
{
    const std::string model = "Moravel MH (3rd Gen)";
    SubscribedClient& client = Open(model);
    const std::string& arrival = client.arrival();
    const std::string preset = matchFirst(arrival, "<preset id=\"(\\d+)\"><enum value=\"Direct Routing\"/>");
    ASSERT_FALSE(preset.empty()) << arrival;
    ASSERT_NE(arrival.find("<enum value=\"Dual ADAT\"/>"), std::string::npos) << arrival;
    const std::string mode = client.IdAfter("<spdif-mode", "mode");
    ASSERT_FALSE(mode.empty()) << arrival;
    const std::string spdif = ChannelItem("inputs", "S/PDIF L", "available");
    EXPECT_EQ(client.Value(spdif), "true");

    client.Set(preset, "Dual ADAT");
    EXPECT_TRUE(client.Sees(mode, "Dual ADAT"));
    EXPECT_TRUE(client.Sees(spdif, "false"));
    // The mode's number (2) at the mode field (0x0100).
    EXPECT_TRUE(waitUntil(
        [&] {
            return emuctl({"appspace", model, "256", "1"}).rfind("02", 0) == 0;
        },
        10s))
        << emuctl({"appspace", model, "256", "1"});
}

TEST_F(FamilyRulesFlow, OneAdatPortOffersNoDualAdat)
{
    SubscribedClient& client = Open(kMoravelMD3.name);
    EXPECT_EQ(client.arrival().find("Dual ADAT"), std::string::npos) << client.arrival();
}

// The optical port carries ADAT in the mode "RCA" and its S/PDIF pair in the
// mode "Optical"; the channels it does not carry are unavailable.
TEST_F(FamilyRulesFlow, OpticalPortCarriesAdatOrItsSpdifPair)
{
    SubscribedClient& client = Open(kMoravelMD3.name);
    const std::string mode = client.IdAfter("<spdif-mode", "mode");
    const std::string optical = ChannelItem("inputs", "Optical S/PDIF L", "available");
    const std::string adat = ChannelItem("inputs", "ADAT 1", "available");
    const std::string coaxial = ChannelItem("inputs", "S/PDIF L", "available");
    ASSERT_FALSE(mode.empty() || optical.empty() || adat.empty() || coaxial.empty()) << client.arrival();
    EXPECT_EQ(client.Value(mode), "RCA");
    EXPECT_NE(client.Value(optical), "true");
    EXPECT_EQ(client.Value(adat), "true");

    client.Set(mode, "Optical");
    EXPECT_TRUE(client.Sees(optical, "true"));
    EXPECT_TRUE(client.Sees(adat, "false"));
    EXPECT_EQ(client.Value(coaxial), "true");
    client.Set(mode, "RCA");
    EXPECT_TRUE(client.Sees(optical, "false"));
    EXPECT_TRUE(client.Sees(adat, "true"));
}

// Quindel QD has two monitor encoders: the monitor pair follows the first,
// the first headphones the second, and the second headphones (the outputs a
// third encoder would drive) stay under the computer's control, as does line
// 3-4 while its monitor pair is not selected.
TEST_F(FamilyRulesFlow, TwoMonitorGroupsLeaveTheOutputsOfAThirdAlone)
{
    SubscribedClient& client = Open("Quindel QD");
    for (const auto& [output, controlled] : std::vector<std::pair<std::string, bool>>{{"Monitor L", true},
                                                                                      {"Headphones 1 L", true},
                                                                                      {"Headphones 2 L", false},
                                                                                      {"Headphones 2 R", false},
                                                                                      {"Line 3", false}})
    {
        const std::string id = ChannelItem("outputs", output, "hardware-control");
        ASSERT_FALSE(id.empty()) << output << "\n" << client.arrival();
        EXPECT_EQ(client.Value(id) == "true", controlled) << output << " holds \"" << client.Value(id) << "\"";
    }
}

} // namespace
} // namespace servertest
