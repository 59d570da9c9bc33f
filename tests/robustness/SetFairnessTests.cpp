// Several clients at once against the real server and emulator: however many
// local clients flood sets, another client's set waits one turn of each of
// them; a flood of snapshot saves sends the subscribers one snapshot a poll
// period, so a subscriber that reads nothing meanwhile stays connected.

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/robustness/DeviceClient.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/RepeatingThread.h"
#include "tests/support/ServerTest.h"

namespace robustness {
namespace {

using namespace testsupport;

constexpr const char* kSetModel = kQuindelQAUsb.name;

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

// The server traces lifecycle, connections and devices only: a trace of
// every set would cost it more than the sets.
class SetFairness : public EmulatorServerTest
{
protected:
    std::uint16_t startQuietServer()
    {
        StartOptions options;
        options.traceMask = 0x25;
        return startListening(options);
    }
};

// The ninth client's keep-alive, sent after its set, is answered once its set
// is queued; every flooder's set echoed after that answer and before the
// set's own echo was applied while the set waited. Each flooder has at most
// one turn before it, and one set may be in hand; a report the device held
// back goes out with a later pass, so the bound allows each a second turn.
// Without turns the set waited for hundreds (every set the flooders had
// queued).
TEST_F(SetFairness, ANinthClientsSetWaitsOneTurnOfEachFlooder)
{
    StartEmulator({kSetModel});
    const std::uint16_t port = startQuietServer();
    DeviceClient ninth(port);
    const auto id = ninth.waitForArrival(kSetModel);
    ASSERT_TRUE(id) << m_server->errors();
    ASSERT_TRUE(ninth.subscribe(*id));

    // Every flooder's set names a nickname of its own, so each is echoed.
    constexpr int kFlooders = 8;
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int f = 0; f < kFlooders; ++f)
    {
        std::vector<std::string> batches(2);
        for (int i = 0; i < 128; ++i)
            batches[std::size_t(i / 64)] += frame(nicknameSet(*id, "F" + std::to_string(f) + " " + std::to_string(i)));
        flooders.push_back(std::make_unique<Flooder>(port, "flood-host-" + std::to_string(f), std::move(batches)));
    }

    const std::string flooderEcho = "<item id=\"" + std::to_string(kNicknameItem) + "\" value=\"F";
    int mostWaited = 0;
    int floodEchoes = 0;
    for (int i = 0; i < 20; ++i)
    {
        const std::string mine = "Mine " + std::to_string(i);
        ninth.sendNickname(*id, mine);
        ninth.sendKeepAlive();
        bool queued = false;
        int waited = 0;
        bool matched = false;
        ninth.readUntil(
            [&](const std::string& message) {
                if (message == "<keep-alive/>")
                    queued = true;
                else if (reportsNickname(message, *id, mine))
                    return true;
                else if (message.find(flooderEcho) != std::string::npos)
                {
                    ++floodEchoes;
                    if (queued)
                        ++waited;
                }
                return false;
            },
            matched, 60s);
        ASSERT_TRUE(matched) << "set " << i << " was not echoed during the flood\n" << m_server->errors();
        EXPECT_LE(waited, 2 * (kFlooders + 1)) << "set " << i << " waited for " << waited << " of the flooders' sets\n"
                                               << m_server->errors();
        mostWaited = std::max(mostWaited, waited);
    }
    EXPECT_GT(floodEchoes, 0) << "the flooders' sets were not applied meanwhile";
    std::cout << "ninth client's set waited for at most " << mostWaited << " of the " << kFlooders
              << " flooders' sets; " << floodEchoes << " of theirs echoed meanwhile\n";
}

// One client's flood of save-snapshot sets: each subscriber receives one
// snapshot a poll period, not one a save, so a subscriber that reads nothing
// until the flood is over stays connected and still finds the saves
// answered.
TEST_F(SetFairness, ASubscriberThatReadsNothingDuringASaveFloodStaysConnected)
{
    StartEmulator({kSetModel});
    const std::uint16_t port = startQuietServer();
    DeviceClient stalled(port);
    const auto id = stalled.waitForArrival(kSetModel);
    ASSERT_TRUE(id) << m_server->errors();
    ASSERT_TRUE(stalled.subscribe(*id));
    const auto saveItem = itemIdIn(stalled.description(*id), "<device ", "save-snapshot");
    const auto snapshotItem = itemIdIn(stalled.description(*id), "<device ", "snapshot");
    ASSERT_TRUE(saveItem && snapshotItem);

    // A subscriber that reads all along sees when the flood's last set,
    // the saver's nickname set after its saves, has been applied.
    DeviceClient watcher(port);
    ASSERT_TRUE(watcher.waitForArrival(kSetModel));
    ASSERT_TRUE(watcher.subscribe(*id));

    constexpr int kBatches = 300;
    constexpr int kSavesPerBatch = 64;
    std::string batch;
    for (int i = 0; i < kSavesPerBatch; ++i)
        batch += frame("<set devid=\"" + std::to_string(*id) + "\"><item id=\"" + std::to_string(*saveItem) +
                       "\" value=\"true\"/></set>");
    ProtocolClient saver(port);
    saver.sendDetails("save-host", kServerMachineGuid);
    int sent = 0;
    RepeatingThread flood([&] {
        try
        {
            if (sent++ < kBatches)
                saver.sendRaw(batch);
            else
                saver.send(nicknameSet(*id, "Saved"));
        }
        catch (const std::runtime_error&)
        {
        }
        return sent <= kBatches;
    });

    const std::string snapshotEcho = "<item id=\"" + std::to_string(*snapshotItem) + "\" value=\"";
    const auto countSnapshots = [&](DeviceClient& client, int& snapshots) {
        bool matched = false;
        client.readUntil(
            [&](const std::string& message) {
                const auto at = message.find(snapshotEcho);
                if (at != std::string::npos && message.compare(at + snapshotEcho.size(), 1, "\"") != 0)
                    ++snapshots;
                return reportsNickname(message, *id, "Saved");
            },
            matched, 120s);
        return matched;
    };
    int watched = 0;
    ASSERT_TRUE(countSnapshots(watcher, watched)) << "the flood's end was not echoed\n" << m_server->errors();
    flood.stop();

    int stalledSaw = 0;
    EXPECT_TRUE(countSnapshots(stalled, stalledSaw)) << "the subscriber that read nothing was let go\n"
                                                     << m_server->errors();
    EXPECT_TRUE(stalled.served());
    EXPECT_GE(watched, 1) << "no save was answered";
    EXPECT_LT(watched, kBatches * kSavesPerBatch / 10) << "the subscribers got about one snapshot a save";
    EXPECT_EQ(stalledSaw, watched);
    std::cout << kBatches * kSavesPerBatch << " saves sent each subscriber " << watched << " snapshots\n";
}

} // namespace
} // namespace robustness
