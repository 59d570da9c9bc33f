// The record routing walk (tests/support/RecordWalk) end to end: a scripted
// client of the real server over the emulator daemon does what a user does
// to one unit, then the server restarts twice and the unit is replugged;
// every band's record columns must be what they were and agree with the
// emulated router. The model tests walk many more seeds in-process.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/DescriptionText.h"
#include "tests/support/RecordWalk.h"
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
    size_t finalBand;
};

void PrintTo(const WalkCase& c, std::ostream* stream)
{
    *stream << c.model << ", seed " << c.seed;
}

class RecordWalkFlow : public EmulatorServerTest, public WalkedUnit, public testing::WithParamInterface<WalkCase>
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
        m_client = std::make_unique<SubscribedClient>(m_port, "e2e-walk");
        if (!m_client->Connect())
            return false;
        ReadBarrier();
        return true;
    }
    // The first analogue output's nickname: its echo says every set before
    // it was applied and answered.
    void ReadBarrier()
    {
        const std::string& arrival = m_client->arrival();
        m_barrier = matchFirst(arrival, "<nickname id=\"(\\d+)\"",
                               arrival.find("<analogue name=\"", arrival.find("<outputs>")));
    }
    bool PassDone()
    {
        const std::string text = "walk " + std::to_string(++m_passes);
        m_client->Set(m_barrier, text);
        return m_client->Sees(m_barrier, text);
    }

    // WalkedUnit
    std::string Description() override { return m_client->arrival(); }
    bool Set(const std::string& id, const std::string& value) override
    {
        if (id.empty())
            return false;
        m_client->Set(id, value);
        // A rate is taken once the device runs at it.
        if (id == m_client->IdAfter("<clocking", "sample-rate") && !m_client->Sees(id, value))
            return false;
        return PassDone();
    }
    std::string Value(const std::string& id) override { return m_client->Value(id); }
    std::vector<uint32_t> Routes(size_t band) override
    {
        return routerWords(m_emulator->request({"routes", GetParam().model, std::to_string(band)}));
    }
    bool Restart() override
    {
        m_client.reset();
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
        if (!m_client->Rearrives())
            return false;
        ReadBarrier();
        return PassDone();
    }
    std::string SaveSnapshot() override { return m_client->SaveSnapshot(); }
    std::string SiblingSnapshot(uint64_t) override { return {}; }

    std::uint16_t m_port = 0;
    std::unique_ptr<SubscribedClient> m_client;
    std::string m_barrier;
    int m_passes = 0;
};

TEST_P(RecordWalkFlow, EveryBandsColumnsSurviveTwoRestartsAndAReplug)
{
    const WalkCase& c = GetParam();
    RecordWalk walk(c.model, *this);
    const WalkReport report = walk.Run(c.seed, 25, c.finalBand, false);
    std::string failures;
    for (const auto& failure : report.failures)
        failures += "  " + failure + "\n";
    EXPECT_TRUE(report.failures.empty()) << c.model << ", seed " << c.seed << ":\n"
                                         << failures << "steps:\n"
                                         << report.log << m_server->errors();
}

INSTANTIATE_TEST_SUITE_P(Models, RecordWalkFlow,
                         testing::Values(WalkCase{"Moravel MH (2nd Gen)", 7801, 0},
                                         WalkCase{"Moravel MH (3rd Gen)", 7802, 1}, WalkCase{"Quindel QA", 7803, 2}),
                         [](const testing::TestParamInfo<WalkCase>& info) { return modelTestName(info.param.model); });

} // namespace
} // namespace servertest
