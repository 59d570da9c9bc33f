// The client core against the real server with emulated interfaces: found
// by discovery, connected, the device built from the server's description,
// user changes sent as sets and followed by the server's echo.

#include "client/Device.h"
#include "tests/client/ClientModelServerTest.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/support/ReferenceModels.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

using namespace clienttest;

namespace {

class ClientAgainstServer : public ClientModelServerTest
{
protected:
    MessageLoop m_loop;
};

} // namespace

TEST_F(ClientAgainstServer, FindsTheServerAndFollowsEchoes)
{
    startServerWith({testsupport::kQuindelQAUsb.name});
    startClient();
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getDevices().size() == 1; }));
    auto device = m_model->getDevices().find({0, -1});
    ASSERT_TRUE(device);
    EXPECT_EQ(device->getModel(), testsupport::kQuindelQAUsb.name);
    EXPECT_EQ(m_model->getServers().size(), 1u);
    ASSERT_FALSE(device->getInputs().empty());
    ASSERT_TRUE(device->getState());

    // The full bundle after the client details gives the power mode.
    ASSERT_TRUE(m_loop.runUntil([&] { return device->getState()->getPowerMode() != -1; }));

    AnalogueInput* input = nullptr;
    for (const auto& candidate : device->getInputs())
    {
        auto* analogue = dynamic_cast<AnalogueInput*>(candidate.get());
        if (analogue && analogue->getPhantom())
        {
            input = analogue;
            break;
        }
    }
    ASSERT_TRUE(input);
    device->subscribe();
    const bool before = input->getPhantom()->getValue();
    input->setPhantom(!before);
    EXPECT_EQ(input->getPhantom()->getValue(), before); // unchanged until the echo
    ASSERT_TRUE(m_loop.runUntil([&] { return input->getPhantom()->getValue() != before; }));

    // The interface goes: the device leaves the model.
    ASSERT_TRUE(m_emulator->control({"unplug", testsupport::kQuindelQAUsb.name}).ok());
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getDevices().size() == 0; }));
    EXPECT_EQ(m_model->getServers().size(), 1u);
}

TEST_F(ClientAgainstServer, AServerThatStopsLeavesTheModelAndIsFoundAgain)
{
    startServerWith({testsupport::kQuindelQAUsb.name});
    startClient();
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getDevices().size() == 1; }));
    const auto firstServer = m_model->getServers().getServers().begin()->first;
    stop(*m_server);
    m_server.reset();
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getServers().size() == 0; }));
    EXPECT_EQ(m_model->getDevices().size(), 0u);
    startListening();
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getDevices().size() == 1; }, std::chrono::seconds(30)));
    EXPECT_NE(m_model->getServers().getServers().begin()->first, firstServer);
}

namespace {

// Every shipped model that Classes.xml names and that has a description.
std::vector<std::string> shippedModels()
{
    std::vector<std::string> models;
    tinyxml2::XMLDocument classes;
    const auto folder = testsupport::EmulatorDaemon::shippedDevices();
    if (classes.LoadFile((folder / "Classes.xml").string().c_str()) != tinyxml2::XML_SUCCESS || !classes.RootElement())
        return models;
    for (const auto* entry = classes.RootElement()->FirstChildElement("class"); entry;
         entry = entry->NextSiblingElement("class"))
        if (entry->GetText() && std::filesystem::exists(folder / (std::string(entry->GetText()) + ".xml")))
            models.emplace_back(entry->GetText());
    return models;
}

class EveryShippedModel : public ClientAgainstServer, public ::testing::WithParamInterface<std::string>
{};

std::string modelCaseName(const ::testing::TestParamInfo<std::string>& info)
{
    std::string name;
    for (const char c : info.param)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

} // namespace

// The server's full bundle carries every described item, the temperature
// and fan readings it repeats every few seconds among them: the client
// built from the same description knows every id it gets.
TEST_P(EveryShippedModel, KnowsEveryIdOfTheServersFullBundle)
{
    LogCapture log;
    StartEmulator({GetParam()});
    startListening();
    startClient();
    ASSERT_TRUE(m_loop.runUntil([&] { return m_model->getDevices().size() == 1; }));
    auto device = m_model->getDevices().find({0, -1});
    ASSERT_TRUE(device);
    ASSERT_EQ(device->getModel(), GetParam());
    ASSERT_TRUE(device->getFirmware() && device->getFirmware()->getVersion());
    // The bundle after the client details is one message: once the firmware
    // version has come, the whole bundle has been applied.
    ASSERT_TRUE(m_loop.runUntil([&] { return !device->getFirmware()->getVersion()->getValue().empty(); }));
    device->subscribe();
    // A set of the nickname is echoed after the subscription's bundle.
    device->setNickname("Sweep");
    ASSERT_TRUE(m_loop.runUntil([&] { return device->getNicknameValue() == "Sweep"; }));
    EXPECT_FALSE(log.contains("unknown ID")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(ShippedModels, EveryShippedModel, ::testing::ValuesIn(shippedModels()), modelCaseName);
