// The walk over what clients send (tests/support/ProtocolWalk) end to end:
// two scripted clients of the real server over the emulator daemon send
// sets, one client's or both at once; after every step each one's last
// values, what a client connecting then is told, and after a restart what
// the server reads back from the unit agree. The model tests walk every
// model in-process, with turned knobs and the device read after every step.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ProtocolWalk.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/ServerTest.h"
#include "tests/support/SubscribedClient.h"

namespace servertest {
using namespace testsupport;
namespace {

struct WalkCase
{
    const char* model;
    uint64_t seed;
};

void PrintTo(const WalkCase& c, std::ostream* stream)
{
    *stream << c.model << ", seed " << c.seed;
}

class ProtocolWalkFlow : public EmulatorServerTest, public WalkedServer, public testing::WithParamInterface<WalkCase>
{
protected:
    void SetUp() override
    {
        StartEmulator({GetParam().model});
        m_port = startListening();
        ASSERT_TRUE(Connect()) << m_server->output() << m_server->errors();
    }

    bool Connect()
    {
        for (size_t client = 0; client < 2; ++client)
        {
            m_clients[client] = std::make_unique<SubscribedClient>(m_port, client == 0 ? "walk-a" : "walk-b");
            if (!m_clients[client]->Connect())
                return false;
        }
        ReadBarrier();
        return true;
    }
    // The device's nickname: its echo to one client says that client's sets
    // before it were applied and answered.
    void ReadBarrier()
    {
        m_barrier = matchFirst(m_clients[0]->arrival(), "<device id=\"\\d+\"[^>]*>\\s*<nickname id=\"(\\d+)\"");
    }

    // WalkedServer
    std::string Description() override { return m_clients[0]->arrival(); }
    void Send(size_t client, const ItemSet& items) override
    {
        if (items.empty())
            return;
        std::string text = "<set devid=\"" + m_clients[client]->devid() + "\">";
        for (const auto& [id, value] : items)
            text += "<item id=\"" + id + "\" value=\"" + value + "\"/>";
        m_clients[client]->protocol().send(text + "</set>");
    }
    bool Settle() override
    {
        // Client 0's barrier follows its sets; client 1's follows its own
        // and client 0's barrier, so once both clients heard it, every set
        // sent before was applied and told.
        const std::string pass = std::to_string(++m_passes);
        m_clients[0]->Set(m_barrier, "walk " + pass + " a");
        if (!m_clients[0]->Sees(m_barrier, "walk " + pass + " a"))
            return false;
        m_clients[1]->Set(m_barrier, "walk " + pass + " b");
        return m_clients[1]->Sees(m_barrier, "walk " + pass + " b") &&
               m_clients[0]->Sees(m_barrier, "walk " + pass + " b");
    }
    ItemValues Heard(size_t client) override
    {
        const auto& values = m_clients[client]->Values();
        return ItemValues(values.begin(), values.end());
    }
    ItemValues Told() override
    {
        SubscribedClient newcomer(m_port, "walk-new");
        if (!newcomer.Connect())
            return {};
        const auto& values = newcomer.Values();
        return ItemValues(values.begin(), values.end());
    }
    std::optional<ItemValues> Held() override { return std::nullopt; }
    bool Restart() override
    {
        for (auto& client : m_clients)
            client.reset();
        if (stop(*m_server) != 0)
            return false;
        m_server.reset();
        m_port = startListening();
        return Connect();
    }
    bool Replug() override
    {
        emuctl({"unplug", GetParam().model});
        emuctl({"plug", GetParam().model});
        for (auto& client : m_clients)
            if (!client->Rearrives())
                return false;
        ReadBarrier();
        return true;
    }
    // The in-process walk turns the knobs: here a turn's notification would
    // reach the server after the barriers, whenever it comes.
    bool TurnKnob(size_t, double) override { return false; }
    std::vector<std::string> Reserved() override { return {m_barrier}; }
    bool Asynchronous() const override { return true; }

    std::uint16_t m_port = 0;
    std::unique_ptr<SubscribedClient> m_clients[2];
    std::string m_barrier;
    int m_passes = 0;
};

TEST_P(ProtocolWalkFlow, EveryClientHearsLastWhatTheServerHolds)
{
    const WalkCase& c = GetParam();
    ASSERT_FALSE(m_barrier.empty()) << "no device nickname in " << Description();
    ProtocolWalk walk(c.model, *this);
    const ProtocolWalkReport report = walk.Run(c.seed, 20);
    std::string failures;
    for (const auto& failure : report.failures)
        failures += "  " + failure + "\n";
    EXPECT_TRUE(report.failures.empty()) << c.model << ", seed " << c.seed << ":\n"
                                         << failures << "steps:\n"
                                         << report.log << m_server->errors();
}

INSTANTIATE_TEST_SUITE_P(Models, ProtocolWalkFlow,
                         testing::Values(WalkCase{"Moravel MD (3rd Gen)", 8401}, WalkCase{"Quindel QB", 8402},
                                         WalkCase{"Moravel MH (3rd Gen)", 8403}),
                         [](const testing::TestParamInfo<WalkCase>& info) { return modelTestName(info.param.model); });

} // namespace
} // namespace servertest
