// What clients send, walked against the server's client side in this
// process: the master device manager (handshakes, subscriptions, sets,
// broadcasts) over the device manager, whose passes this thread runs, on an
// emulated unit. Two subscribed client stand-ins send sets that land in one
// pass; a third connects after every step and is told the device's values;
// what the device holds is read by a second device object over a twin of
// the unit. A restart builds both managers again over the same unit; a
// replug powers the unit up again.
//
// The suite walks a few short seeds a model. For longer:
//   WALK_COUNT=20 WALK_STEPS=100 build/tests/model_tests --gtest_filter='*ProtocolWalkTest.Fresh*'
// walks 20 fresh seeds a model; WALK_SEED=<seed> replays the one a failure
// printed.

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "emulator/ModelDefinition.h"
#include "server/ApprovalList.h"
#include "server/MasterDeviceManagerImpl.h"
#include "server/model/DeviceManager.h"
#include "server/model/Dice3Device.h"
#include "server/model/Pal2DeviceDelegate.h"
#include "tests/model/EmulatedUnitDevice.h"
#include "tests/model/ModelTestSupport.h"
#include "tests/server/RecordingClientManager.h"
#include "tests/support/ProtocolWalk.h"
#include "tests/support/RecordWalk.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/SubscribedClient.h"
#include "tests/support/TempDir.h"

using namespace testsupport;

namespace {

constexpr const char* kKey = "walk-key";
// The two subscribed clients, and the one that connects to be told.
constexpr ClientId kNewcomer = 3;
const char* const kHosts[] = {"", "walk-a", "walk-b", "walk-new"};

std::filesystem::path devicesFolder()
{
    return sourceDir() / "resources" / "Devices";
}

std::string modelClass(const std::string& model)
{
    for (const auto& shipped : kShippedModels)
        if (shipped.name == model)
            return shipped.className;
    throw std::runtime_error("no shipped model " + model);
}

class InProcessServer : public WalkedServer
{
public:
    InProcessServer(const std::string& model, const std::filesystem::path& folder)
        : m_className(modelClass(model))
        , m_folder(folder)
    {
        m_pal = std::make_shared<EmulatedUnitDevice>(
            emulator::loadModelDefinition(model, devicesFolder(), sourceDir() / "emulator" / "profiles"),
            folder / "unit");
        // The clients are there from the start: the approval announcer's
        // thread may send to them at any time.
        for (ClientId id = 1; id <= kNewcomer; ++id)
            m_clients.add(id, {kHosts[id], kKey, true});
        Start();
    }
    ~InProcessServer() override { Stop(); }

    std::string Description() override { return m_description; }
    void Send(size_t client, const ItemSet& items) override
    {
        if (items.empty())
            return;
        std::string text = "<set devid=\"" + m_devid + "\">";
        for (const auto& [id, value] : items)
            text += "<item id=\"" + id + "\" value=\"" + value + "\"/>";
        text += "</set>";
        if (!m_master->HandleClientCommand(text, ClientId(client + 1)))
            m_lost = true;
    }
    bool Settle() override
    {
        // Device events (a turned knob) and the sets, as many passes as they
        // take.
        m_devices->ProcessEvents(0);
        for (int pass = 0; pass < 1000 && m_devices->PendingSetCount() != 0; ++pass)
            m_devices->ProcessEvents(0);
        // Then a poll, which tells what device events changed.
        m_now += std::chrono::milliseconds(Pal2::DeviceManager::kPollPeriodMs);
        m_devices->ProcessEvents(0);
        return !std::exchange(m_lost, false) && m_devices->PendingSetCount() == 0;
    }
    ItemValues Heard(size_t client) override
    {
        const ClientId id = ClientId(client + 1);
        Take(id, m_heard[client]);
        return m_heard[client];
    }
    ItemValues Told() override
    {
        m_clients.take(kNewcomer);
        m_master->OnClientDetails(kNewcomer);
        ItemValues told;
        Take(kNewcomer, told);
        return told;
    }
    std::optional<ItemValues> Held() override
    {
        // A second device object over a twin of the unit reads back what it
        // holds, as the server does when it starts.
        auto twin = m_pal->Twin(m_folder / "twin");
        Pal2::DeviceDelegate delegate(twin);
        delegate.mount();
        std::ostringstream values;
        {
            Dice3DeviceImpl device(m_className, delegate, devicesFolder());
            if (!device.Load())
                throw std::runtime_error("the device object over the twin did not load");
            device.Initialise(values);
            device.WriteValues(values);
        }
        delegate.unmount();
        ItemValues held;
        takeItemValues(values.str(), held);
        return held;
    }
    bool Restart() override
    {
        Stop();
        Start();
        return !m_devid.empty();
    }
    bool Replug() override
    {
        m_devices->deviceRemoved(m_pal);
        for (int pass = 0; pass < 100 && m_devices->DeviceCount() != 0; ++pass)
            m_devices->ProcessEvents(0);
        m_pal->PowerUp();
        m_devices->deviceAdded(m_pal);
        m_pal->delegate->mount();
        return Arrive();
    }
    bool TurnKnob(size_t group, double decibels) override { return m_pal->TurnKnob(group, decibels); }

private:
    void Start()
    {
        m_master = std::make_unique<MasterDeviceManagerImpl>(
            std::make_unique<ApprovalImpl>(kKey, m_folder / "auth.csv"), devicesFolder() / "Classes.xml");
        m_master->SetClientManager(&m_clients);
        m_devices = std::make_unique<Pal2::DeviceManager>(
            m_master.get(), [](Pal::SystemDelegate*) { return std::shared_ptr<Pal::System>(); }, devicesFolder());
        m_master->UseDeviceManager(m_devices.get());
        // Polls come when the walk says.
        m_devices->SetClockForTests([this] { return m_now; });
        // The clients connect before the unit comes, as after a restart.
        for (ClientId id = 1; id <= kNewcomer; ++id)
        {
            m_clients.take(id);
            m_master->OnClientDetails(id);
        }
        m_devices->deviceAdded(m_pal);
        m_pal->delegate->mount();
        Arrive();
    }
    void Stop()
    {
        if (!m_devices)
            return;
        m_devices->RequestStop();
        m_devices->Stop();
        m_master->UseDeviceManager(nullptr);
        m_devices.reset();
        m_master.reset();
        m_devid.clear();
    }
    // The unit's arrival reaches the clients, and each subscribes to it;
    // what they knew of the device before is forgotten.
    bool Arrive()
    {
        for (int pass = 0; pass < 100 && m_devices->DeviceCount() == 0; ++pass)
            m_devices->ProcessEvents(0);
        m_devid.clear();
        for (const std::string& message : m_clients.take(1))
            if (message.starts_with("<device-arrival>"))
            {
                m_description = message;
                m_devid = matchFirst(message, "<device id=\"(\\d+)\"");
            }
        m_clients.take(2);
        m_clients.take(kNewcomer);
        if (m_devid.empty())
            return false;
        for (size_t client = 0; client < 2; ++client)
        {
            m_heard[client].clear();
            m_master->HandleClientCommand("<device-subscribe devid=\"" + m_devid + "\" subscribe=\"true\"/>",
                                          ClientId(client + 1));
            Take(ClientId(client + 1), m_heard[client]);
        }
        return true;
    }
    // The values of the sets of the device that a client was sent.
    void Take(ClientId id, ItemValues& values)
    {
        const std::string head = "<set devid=\"" + m_devid + "\">";
        for (const std::string& message : m_clients.take(id))
            if (message.starts_with(head))
                takeItemValues(message, values);
    }

    std::string m_className;
    std::filesystem::path m_folder;
    std::shared_ptr<EmulatedUnitDevice> m_pal;
    RecordingClientManager m_clients;
    std::unique_ptr<MasterDeviceManagerImpl> m_master;
    std::unique_ptr<Pal2::DeviceManager> m_devices;
    std::string m_description;
    std::string m_devid;
    ItemValues m_heard[2];
    bool m_lost = false;
    Pal2::DeviceManager::Clock::time_point m_now = Pal2::DeviceManager::Clock::now();
};

void walk(const std::string& model, uint64_t seed, size_t steps, size_t& walked, size_t& stepped)
{
    TempDir dir("protocol-walk");
    std::optional<modeltest::ErrorCapture> quiet;
    if (!std::getenv("WALK_LOUD"))
        quiet.emplace();
    InProcessServer server(model, dir.path());
    ProtocolWalk protocolWalk(model, server);
    const ProtocolWalkReport report = protocolWalk.Run(seed, steps);
    ++walked;
    stepped += report.steps;
    if (report.failures.empty())
        return;
    std::string failures;
    for (const auto& failure : report.failures)
        failures += "  " + failure + "\n";
    ADD_FAILURE() << model << ", seed " << seed << " (replay: WALK_SEED=" << seed << " WALK_STEPS=" << steps
                  << " build/tests/model_tests --gtest_filter='*ProtocolWalkTest.Fresh*/"
                  << modelTestName(model.c_str()) << "'):\n"
                  << failures << "steps:\n"
                  << report.log;
}

constexpr size_t kSuiteSteps = 12;
constexpr size_t kSuiteWalks = 2;

class ProtocolWalkTest : public testing::TestWithParam<std::string>
{};

// Each model from seeds of its own, made from its name's letters.
TEST_P(ProtocolWalkTest, EveryClientHearsLastWhatTheServerAndTheDeviceHold)
{
    const std::string& model = GetParam();
    const uint64_t base = WalkEnvironment::ModelSeed(model);
    size_t walked = 0;
    size_t stepped = 0;
    for (size_t n = 0; n < kSuiteWalks; ++n)
        walk(model, base * 7 + n, kSuiteSteps, walked, stepped);
}

// Fresh seeds from the environment (none in the suite).
TEST_P(ProtocolWalkTest, FreshSeedsFromTheEnvironment)
{
    const WalkEnvironment environment = WalkEnvironment::Read(kSuiteSteps);
    if (environment.seeds.empty())
        GTEST_SKIP() << "WALK_COUNT or WALK_SEED not set";
    size_t walked = 0;
    size_t stepped = 0;
    for (const uint64_t seed : environment.seeds)
        walk(GetParam(), seed, environment.steps, walked, stepped);
    std::cout << GetParam() << ": " << walked << " walks, " << stepped << " steps\n";
}

std::vector<std::string> shippedModels()
{
    std::vector<std::string> models;
    for (const auto& model : kShippedModels)
        models.push_back(model.name);
    return models;
}

// A client turns a knob from afar (the level of hardware-control group 0):
// the outputs under that knob that follow it take the level the device
// holds at once, as when the knob itself turns, and every view agrees on
// the knob's level and theirs, also after a snapshot from before. Levels
// the knob's field cannot hold (a fraction, beyond its range) are told as
// the device holds them.
TEST(ProtocolWalkKnob, AClientsKnobLevelMovesTheOutputsThatFollowIt)
{
    struct Case
    {
        const char* model;
        const char* level;
    };
    for (const Case& c : {Case{"Quindel QB", "-30"}, Case{"Quindel QB", "-12.5"}, Case{"Quindel QA USB", "-140"},
                          Case{"Quindel+ QA", "-6"}, Case{"Quindel QD", "-200"}})
    {
        SCOPED_TRACE(std::string(c.model) + " at " + c.level);
        TempDir dir("knob-level");
        modeltest::ErrorCapture quiet;
        InProcessServer server(c.model, dir.path());
        const auto items = describedItems(server.Description());
        const auto knob = std::find_if(items.begin(), items.end(), [](const DescribedItem& item) {
            return item.section == "monitoring" && item.kind == "hardware-controls" && item.name == "gain";
        });
        ASSERT_NE(knob, items.end());
        // The levels of the outputs under a knob at the start (those of
        // other knobs stay as they were, as every view must agree).
        std::vector<std::string> followers;
        const ItemValues before = server.Heard(0);
        for (const DescribedItem& item : items)
            if (item.section == "outputs" && item.name == "hardware-control" && before.count(item.id) != 0 &&
                before.at(item.id) == "true")
                for (const DescribedItem& gain : items)
                    if (gain.section == "outputs" && gain.channel == item.channel && gain.name == "gain")
                        followers.push_back(gain.id);
        ASSERT_FALSE(followers.empty()) << "no output under a knob";
        // A snapshot from before, loaded after the knob moved, holds no knob
        // level: the outputs keep the knob's.
        const auto itemNamed = [&](const char* name) {
            return std::find_if(
                       items.begin(), items.end(),
                       [&](const DescribedItem& item) { return item.section == "device" && item.name == name; })
                ->id;
        };
        server.Send(0, {{itemNamed("save-snapshot"), "true"}});
        ASSERT_TRUE(server.Settle());
        const std::string snapshot = server.Heard(0)[itemNamed("snapshot")];
        ASSERT_FALSE(snapshot.empty());
        // A bundle leaves out a level of -128 dB.
        const auto valueOf = [](const ItemValues& values, const std::string& id) {
            return values.count(id) != 0 ? values.at(id) : std::string("-128");
        };
        for (const ItemSet& set : {ItemSet{{knob->id, c.level}}, ItemSet{{itemNamed("snapshot"), snapshot}}})
        {
            server.Send(0, set);
            ASSERT_TRUE(server.Settle());
            const ItemValues heard = server.Heard(1);
            const ItemValues told = server.Told();
            const ItemValues held = *server.Held();
            for (const std::string& id : followers)
            {
                EXPECT_EQ(valueOf(heard, id), valueOf(told, id)) << "item " << id;
                EXPECT_EQ(valueOf(held, id), valueOf(told, id)) << "item " << id;
            }
            EXPECT_EQ(valueOf(heard, knob->id), valueOf(told, knob->id));
            EXPECT_EQ(valueOf(held, knob->id), valueOf(told, knob->id));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ProtocolWalkTest, testing::ValuesIn(shippedModels()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return modelTestName(info.param.c_str());
                         });

} // namespace
