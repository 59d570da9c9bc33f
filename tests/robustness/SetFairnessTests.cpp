// Several local clients flood sets at once against the real server and
// emulator: another client's sets are served between the flooders' turns,
// and an interface plugged during the flood arrives while it goes on.

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/robustness/DeviceClient.h"
#include "tests/robustness/QuietServerTest.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/RepeatingThread.h"
#include "tests/support/ServerTest.h"

namespace robustness {
namespace {

using namespace testsupport;

constexpr const char* kSetModel = kQuindelQAUsb.name;
constexpr const char* kPluggedModel = kQuindelQB.name;
constexpr int kFlooders = 8;

// A local client, subscribed to nothing, that sends its batches in turn, back
// to back, until stopped; its sends wait whenever the server reads no more.
class Flooder
{
public:
    Flooder(std::uint16_t port, const std::string& hostname, std::vector<std::string> batches)
        : m_client(port)
        , m_batches(std::move(batches))
    {
        m_client.sendDetails(hostname, kServerMachineGuid);
        m_thread = std::make_unique<RepeatingThread>([this] {
            try
            {
                m_client.sendRaw(m_batches[m_next++ % m_batches.size()]);
            }
            catch (const std::runtime_error&)
            {
                return false; // the server has gone
            }
            return true;
        });
    }

    // Ends the flood at once, whatever its connection still holds.
    ~Flooder()
    {
        m_client.shutdownBoth();
        m_thread.reset();
    }

private:
    ProtocolClient m_client;
    std::vector<std::string> m_batches;
    std::size_t m_next = 0;
    std::unique_ptr<RepeatingThread> m_thread;
};

// The nickname values a value report gives device `id`, in the order the
// server applied them (a report may carry several).
std::vector<std::string> nicknamesIn(const std::string& message, std::uint32_t id)
{
    std::vector<std::string> values;
    if (!message.starts_with("<set devid=\"" + std::to_string(id) + "\">"))
        return values;
    const std::string item = "<item id=\"" + std::to_string(kNicknameItem) + "\" value=\"";
    for (auto at = message.find(item); at != std::string::npos; at = message.find(item, at))
    {
        at += item.size();
        const auto end = message.find('"', at);
        if (end == std::string::npos)
            break;
        values.push_back(message.substr(at, end - at));
    }
    return values;
}

// The flooder a nickname value came from ("F<flooder> <n>"); nothing for
// any other.
std::optional<int> flooderOf(const std::string& nickname)
{
    if (nickname.size() < 4 || nickname[0] != 'F')
        return std::nullopt;
    const auto space = nickname.find(' ');
    if (space == std::string::npos || space < 2)
        return std::nullopt;
    return std::stoi(nickname.substr(1, space - 1));
}

using SetFairness = QuietServerTest;

// The ninth client's keep-alive, sent after its set, is answered once the
// server has queued the set. The flooders' sets applied from then on, up to
// the set's own, are those it waited for: one turn of each flooder, and the
// one set the server may have had in hand. The keep-alives are counted, not
// merely seen: a set served at once is echoed before its keep-alive, which
// then comes while the next set is still being sent and marks nothing.
// Without turns a set waited for every set the flooders had queued, hundreds.
TEST_F(SetFairness, ANinthClientsSetsAreServedBetweenTheFloodersTurnsAndAPlugArrives)
{
    StartEmulator({kSetModel, kPluggedModel});
    const std::uint16_t port = startQuietServer();
    DeviceClient ninth(port);
    const auto id = ninth.waitForArrival(kSetModel);
    const auto pluggedId = ninth.waitForArrival(kPluggedModel);
    ASSERT_TRUE(id && pluggedId) << m_server->errors();
    ASSERT_TRUE(ninth.subscribe(*id));

    // Every flooder's set names a nickname of its own, so each is echoed.
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int f = 0; f < kFlooders; ++f)
    {
        std::vector<std::string> batches(2);
        for (int i = 0; i < 128; ++i)
            batches[std::size_t(i / 64)] += frame(nicknameSet(*id, "F" + std::to_string(f) + " " + std::to_string(i)));
        flooders.push_back(std::make_unique<Flooder>(port, "flood-host-" + std::to_string(f), std::move(batches)));
    }

    // The ninth client's sets start once every flooder's sets are applied.
    std::vector<bool> flooding(kFlooders, false);
    bool allFlooding = false;
    ninth.readUntil(
        [&](const std::string& message) {
            for (const std::string& nickname : nicknamesIn(message, *id))
                if (const auto flooder = flooderOf(nickname))
                    flooding[std::size_t(*flooder)] = true;
            return std::find(flooding.begin(), flooding.end(), false) == flooding.end();
        },
        allFlooding, 60s);
    ASSERT_TRUE(allFlooding) << "not every flooder's sets were applied\n" << m_server->errors();

    int keepAlives = 0;
    int floodEchoes = 0;
    int mostWaited = 0;
    for (int i = 0; i < 20; ++i)
    {
        const std::string mine = "Mine " + std::to_string(i);
        ninth.sendNickname(*id, mine);
        ninth.sendKeepAlive();
        std::vector<int> waited(kFlooders, 0);
        bool matched = false;
        ninth.readUntil(
            [&](const std::string& message) {
                if (message == "<keep-alive/>")
                {
                    ++keepAlives;
                    return false;
                }
                for (const std::string& nickname : nicknamesIn(message, *id))
                {
                    if (nickname == mine)
                        return true;
                    const auto flooder = flooderOf(nickname);
                    if (!flooder)
                        continue;
                    ++floodEchoes;
                    if (keepAlives > i)
                        ++waited[std::size_t(*flooder)];
                }
                return false;
            },
            matched, 60s);
        ASSERT_TRUE(matched) << "set " << i << " was not echoed during the flood\n" << m_server->errors();
        int all = 0;
        for (int f = 0; f < kFlooders; ++f)
        {
            // Its set in hand, then its turn.
            EXPECT_LE(waited[std::size_t(f)], 2)
                << "set " << i << " waited for " << waited[std::size_t(f)] << " sets of flooder " << f << "\n"
                << m_server->errors();
            all += waited[std::size_t(f)];
        }
        EXPECT_LE(all, kFlooders + 1) << "set " << i << " waited for " << all << " of the flooders' sets\n"
                                      << m_server->errors();
        mostWaited = std::max(mostWaited, all);
    }
    EXPECT_GT(floodEchoes, 0) << "the flooders' sets were not applied meanwhile";

    // An interface plugged during the flood arrives, and the flooders' sets
    // are still applied after it.
    ASSERT_TRUE(m_emulator->control({"unplug", kPluggedModel}).ok());
    ASSERT_TRUE(ninth.waitForRemoval(*pluggedId, 60s)) << m_server->errors();
    ASSERT_TRUE(m_emulator->control({"plug", kPluggedModel}).ok());
    ASSERT_TRUE(ninth.waitForArrival(kPluggedModel, *pluggedId, 60s)) << "no arrival during the flood\n"
                                                                      << m_server->errors();
    bool floodGoesOn = false;
    ninth.readUntil(
        [&](const std::string& message) {
            for (const std::string& nickname : nicknamesIn(message, *id))
                if (flooderOf(nickname))
                    return true;
            return false;
        },
        floodGoesOn, 60s);
    EXPECT_TRUE(floodGoesOn) << "the flood had ended before the arrival\n" << m_server->errors();
    std::cout << "ninth client's set waited for at most " << mostWaited << " of the " << kFlooders
              << " flooders' sets; " << floodEchoes << " of theirs echoed meanwhile\n";
}

} // namespace
} // namespace robustness
