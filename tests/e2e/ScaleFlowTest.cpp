// Many interfaces at once: sixteen plugged into the emulator daemon over the
// three interface classes. The library opens the first "\pal" root driver of
// each class, five devices behind each, so fifteen reach a client of the real
// server, each served; the sixteenth, behind a class's second root driver,
// never does. Unplugged, all fifteen leave.

#include <algorithm>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"

namespace servertest {
using namespace testsupport;
namespace {

// The device ids a message announces ("<device id=...").
std::set<std::string> DeviceIds(const std::string& message, const char* element)
{
    std::set<std::string> ids;
    const std::regex expression(std::string("<") + element + " id=\"(\\d+)\"");
    for (auto it = std::sregex_iterator(message.begin(), message.end(), expression); it != std::sregex_iterator(); ++it)
        ids.insert((*it)[1].str());
    return ids;
}

class ScaleFlow : public EmulatorServerTest
{};

TEST_F(ScaleFlow, FifteenInterfacesOverThreeClassesArriveAreServedAndLeave)
{
    StartEmulator({});
    StartOptions options;
    options.traceMask = 0x5; // life cycle and connections: nothing per message
    const std::uint16_t port = startListening(options);
    ProtocolClient client(port);
    client.sendDetails("e2e-host", kServerMachineGuid);

    // Class 0 full, then a sixteenth of class 0 (a second root driver of
    // the class), then classes 1 and 2: every later class's arrival makes
    // the library look at class 0 again, with its second driver present.
    std::vector<std::string> serials;
    auto plug = [&](std::vector<std::string> request) {
        serials.push_back(request.back());
        emuctl(request);
    };
    for (int i = 0; i < 5; ++i)
        plug({"plug", kQuindelQB.name, "SCALE-0-" + std::to_string(i)});
    plug({"plug", kQuindelQB.name, "SCALE-SECOND-ROOT"});
    for (int i = 0; i < 5; ++i)
        plug({"plug", i % 2 == 0 ? kQuindelQAUsb.name : kMoravelMD3.name, "SCALE-1-" + std::to_string(i)});
    for (int i = 0; i < 5; ++i)
        plug({"plug", "class", "2", kQuindelQB.name, "SCALE-2-" + std::to_string(i)});
    const auto listed = linesOf(emuctl({"devices"}));
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                            [](const std::string& line) { return line.find('\t') != std::string::npos; }),
              16);

    std::set<std::string> arrived;
    std::string seenModels;
    while (arrived.size() < 15)
    {
        const auto arrival = client.receiveStartingWith("<device-arrival>", 30s);
        ASSERT_TRUE(arrival) << arrived.size() << " of 15 arrived\n" << m_server->errors();
        for (const auto& id : DeviceIds(*arrival, "device"))
            EXPECT_TRUE(arrived.insert(id).second) << "device " << id << " arrived twice";
        seenModels += *arrival;
    }
    // Every class's devices are among them.
    for (const char* model : {kQuindelQB.name, kQuindelQAUsb.name, kMoravelMD3.name})
        EXPECT_NE(seenModels.find(std::string("model=\"") + model + "\""), std::string::npos) << model;

    // Each is served: its value bundle comes on subscription.
    for (const auto& id : arrived)
    {
        client.send("<device-subscribe devid=\"" + id + "\" subscribe=\"true\"/>");
        EXPECT_TRUE(client.receiveStartingWith("<set devid=\"" + id + "\">", 20s)) << "device " << id;
    }

    // All unplugged; the sixteenth first, so that no arrival of it can be
    // on its way behind the removals that are awaited below.
    for (auto it = serials.begin() + 5; it != serials.end(); ++it)
        if (*it == "SCALE-SECOND-ROOT")
        {
            emuctl({"unplug", *it});
            serials.erase(it);
            break;
        }
    for (const auto& serial : serials)
        emuctl({"unplug", serial});
    std::set<std::string> left;
    while (left.size() < arrived.size())
    {
        const auto message = client.receiveMatching(
            [](const std::string& m) {
                return m.rfind("<device-removal", 0) == 0 || m.rfind("<device-arrival>", 0) == 0;
            },
            30s);
        ASSERT_TRUE(message) << left.size() << " of 15 left\n" << m_server->errors();
        ASSERT_EQ(message->rfind("<device-removal", 0), 0u) << "a device arrived: " << *message;
        const auto ids = DeviceIds(*message, "device-removal");
        ASSERT_EQ(ids.size(), 1u) << *message;
        EXPECT_EQ(arrived.count(*ids.begin()), 1u) << *message;
        left.insert(*ids.begin());
    }
    EXPECT_EQ(left, arrived);
}

} // namespace
} // namespace servertest
