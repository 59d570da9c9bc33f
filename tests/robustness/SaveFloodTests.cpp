// One client's flood of snapshot saves against the real server and emulator:
// the subscribers receive one snapshot a poll period, so a subscriber that
// reads nothing meanwhile stays connected.

#include <iostream>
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

using SaveFlood = QuietServerTest;

// One client's flood of save-snapshot sets: each subscriber receives one
// snapshot a poll period, not one a save, so a subscriber that reads nothing
// until the flood is over stays connected and still finds the saves
// answered.
TEST_F(SaveFlood, ASubscriberThatReadsNothingDuringASaveFloodStaysConnected)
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
