// The device manager's sets from several clients: the clients take turns,
// one set each; a pass applies sets up to its budget, in which a snapshot
// load or a preset counts as many sets; device events come between budgets.

#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileLoader.h"
#include "server/model/DeviceManager.h"
#include "server/model/XmlDeviceClasses.h"
#include "tests/model/ModelFixture.h"
#include "tests/model/ModelTestSupport.h"

using namespace modeltest;

namespace {

// What the passes reported, in order: "arrival", or the nickname a set's
// echo gave ("items" for an echo without one).
class TurnsDelegate : public Pal2::ManagerDelegate
{
public:
    TurnsDelegate()
    {
        std::vector<char> text = LoadFileBytes(fixtureFolder() / "Classes.xml", true);
        EXPECT_EQ(m_classes.Parse(text.data()), nullptr);
    }

    void OnDeviceArrival(std::uint32_t, const std::string&) override { Note("arrival"); }
    void OnDeviceRemoval(std::uint32_t) override { Note("removal"); }
    void OnItemsChanged(std::uint32_t, const std::string& items) override
    {
        static const std::regex kNickname("<item id=\"2\" value=\"([^\"]*)\"/>");
        std::smatch found;
        Note(std::regex_search(items, found, kNickname) ? found[1].str() : "items");
    }
    std::string DeviceClassFor(const std::string& model) override
    {
        for (const auto& entry : m_classes.Classes())
            if (entry.Model() == model)
                return entry.Name();
        return {};
    }
    bool ShouldPoll() override { return false; }

    std::vector<std::string> Take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_log, {});
    }

private:
    void Note(std::string line)
    {
        std::lock_guard lock(m_mutex);
        m_log.push_back(std::move(line));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_log;
    XmlDeviceClasses m_classes;
};

enum : std::uint32_t
{
    idNickname = 2,
    idSnapshot = 4,
    idPreset = 6,
};

struct DeviceTurnsTest : ::testing::Test
{
    void SetUp() override
    {
        Plug(0x8200);
        manager.ProcessEvents(0);
        manager.ForEachDevice([&](Dice3Device& device) { deviceId = device.DeviceId(); });
        ASSERT_NE(deviceId, 0u);
        delegate.Take();
    }
    // A library device plugged in and started, as the library reports it.
    void Plug(std::uint32_t product)
    {
        auto pal = std::make_shared<FakePalDevice>(product, 8192);
        manager.deviceAdded(pal);
        pal->delegate->mount();
        plugged.push_back(pal);
    }
    void Queue(std::uint32_t client, std::uint32_t item, const std::string& value)
    {
        SetRequest request;
        request.deviceId = deviceId;
        request.items = {{item, value}};
        ASSERT_TRUE(manager.QueueSet(request, client));
    }
    void QueueNickname(std::uint32_t client, const std::string& nickname) { Queue(client, idNickname, nickname); }

    TurnsDelegate delegate;
    Pal2::DeviceManager manager{&delegate, [](Pal::SystemDelegate*) { return nullptr; }, fixtureFolder()};
    std::vector<std::shared_ptr<FakePalDevice>> plugged;
    std::uint32_t deviceId = 0;
};

} // namespace

TEST_F(DeviceTurnsTest, ClientsTakeTurnsOneSetEach)
{
    for (const char* nickname : {"a1", "a2", "a3"})
        QueueNickname(7, nickname);
    for (const char* nickname : {"b1", "b2"})
        QueueNickname(8, nickname);
    QueueNickname(9, "c1");
    manager.ProcessEvents(0);
    EXPECT_EQ(delegate.Take(), (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3"}));

    // A client whose sets ran out joins the turns again at the end.
    QueueNickname(8, "b3");
    QueueNickname(7, "a4");
    QueueNickname(8, "b4");
    manager.ProcessEvents(0);
    EXPECT_EQ(delegate.Take(), (std::vector<std::string>{"b3", "a4", "b4"}));
}

TEST_F(DeviceTurnsTest, APassEndsAtItsBudgetAndADeviceArrivesBeforeTheRest)
{
    constexpr std::size_t kPerClient = 20;
    static_assert(3 * kPerClient > Pal2::DeviceManager::kSetCostPerPass);
    for (std::uint32_t client = 0; client < 3; ++client)
        for (std::size_t i = 0; i < kPerClient; ++i)
            QueueNickname(client, std::to_string(client) + "-" + std::to_string(i));
    manager.ProcessEvents(0);
    EXPECT_EQ(delegate.Take().size(), Pal2::DeviceManager::kSetCostPerPass);
    EXPECT_EQ(manager.PendingSetCount(), 3 * kPerClient - Pal2::DeviceManager::kSetCostPerPass);

    // The device plugged meanwhile is mounted before the next budget.
    Plug(0x8202);
    manager.ProcessEvents(0);
    const auto log = delegate.Take();
    ASSERT_EQ(log.size(), 1 + 3 * kPerClient - Pal2::DeviceManager::kSetCostPerPass);
    EXPECT_EQ(log.front(), "arrival");
    EXPECT_EQ(manager.PendingSetCount(), 0u);
}

// A snapshot load or a preset costs a whole budget: the pass ends with it.
// Dearer than what is left, it is still applied, as the pass's last.
TEST_F(DeviceTurnsTest, ASnapshotLoadOrAPresetSpendsTheBudget)
{
    std::string snapshot;
    manager.ForEachDevice(
        [&](Dice3Device& device) { snapshot = dynamic_cast<Dice3DeviceImpl&>(device).Model().SaveSnapshot(); });
    struct Case
    {
        const char* name;
        std::uint32_t item;
        std::string value;
        std::string after, before; // nicknames (the fixture takes short ones)
    };
    for (const Case& c : {Case{"snapshot load", idSnapshot, snapshot, "A1", "B1"},
                          Case{"preset", idPreset, "Direct Routing", "A2", "B2"}})
    {
        SCOPED_TRACE(c.name);
        Queue(1, c.item, c.value);
        QueueNickname(2, c.after);
        manager.ProcessEvents(0);
        delegate.Take();
        EXPECT_EQ(manager.PendingSetCount(2), 1u) << "another set came in the same pass";
        manager.ProcessEvents(0);
        EXPECT_EQ(delegate.Take(), (std::vector<std::string>{c.after}));

        QueueNickname(2, c.before);
        Queue(1, c.item, c.value);
        manager.ProcessEvents(0);
        EXPECT_EQ(manager.PendingSetCount(), 0u);
        const auto log = delegate.Take();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front(), c.before);
    }
}
