// Snapshot loads against the real server and emulator: a text far larger
// than any device's snapshot is refused before it is parsed, costs the
// server little memory, which it gives back, and holds nobody up; a
// snapshot the server saved still loads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "common/Base64.h"
#include "tests/robustness/DeviceClient.h"
#include "tests/robustness/QuietServerTest.h"
#include "tests/support/ReferenceModels.h"
#include "tests/support/TempDir.h"

namespace robustness {
namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr const char* kModel = kQuindelQAUsb.name;
constexpr long kMiBInKb = 1024;

class SnapshotLoads : public QuietServerTest
{
protected:
    // A figure of the server's /proc status, in kB (VmHWM, VmRSS).
    long serverKb(const std::string& field)
    {
        const long kb = m_server->statusKb(field);
        EXPECT_GE(kb, 0) << "no " << field << " for the server";
        return kb;
    }

    // Saves a snapshot of the device and returns its text from the echo.
    static std::string saveSnapshot(DeviceClient& client, std::uint32_t id, std::uint32_t saveItem,
                                    std::uint32_t snapshotItem)
    {
        client.sendSet(id, saveItem, "true");
        const std::string echo = "<item id=\"" + std::to_string(snapshotItem) + "\" value=\"";
        std::string text;
        bool matched = false;
        client.readUntil(
            [&](const std::string& message) {
                const auto at = message.find(echo);
                if (at == std::string::npos || message.compare(at + echo.size(), 1, "\"") == 0)
                    return false;
                const auto start = at + echo.size();
                text = message.substr(start, message.find('"', start) - start);
                return true;
            },
            matched);
        return text;
    }
};

// The attack: one approved client sends eight loads of a 14 MB text, a
// document of a million unknown elements (a saved snapshot is a few kB).
// Each is refused unparsed with the line that says why, the server's peak
// resident size stays under 128 MB and what they took goes back; another
// client's nickname echoes keep coming all along; and a snapshot the server
// saved loads as before.
TEST_F(SnapshotLoads, ATextLargerThanAnySnapshotIsRefusedUnparsed)
{
    StartEmulator({kModel});
    const std::uint16_t port = startQuietServer();
    DeviceClient loader(port);
    const auto id = loader.waitForArrival(kModel);
    ASSERT_TRUE(id) << m_server->errors();
    ASSERT_TRUE(loader.subscribe(*id));
    const auto saveItem = itemIdIn(loader.description(*id), "<device ", "save-snapshot");
    const auto snapshotItem = itemIdIn(loader.description(*id), "<device ", "snapshot");
    ASSERT_TRUE(saveItem && snapshotItem);
    DeviceClient other(port);
    ASSERT_TRUE(other.waitForArrival(kModel));
    ASSERT_TRUE(other.subscribe(*id));
    ASSERT_TRUE(other.setNickname(*id, "Before"));
    const long residentBefore = serverKb("VmRSS");

    std::string document = "<device timestamp=\"1\">\n";
    for (int i = 0; i < 1000000; ++i)
        document += "<e a=\"1\"/>\n";
    document += "</device>";
    document.push_back('\0');
    const std::string text = Base64Encode(document.data(), document.size());
    ASSERT_GT(text.size(), 14u * 1000 * 1000);

    constexpr int kLoads = 8;
    std::atomic<bool> sent{false};
    std::thread attacker([&] {
        for (int i = 0; i < kLoads; ++i)
            loader.sendSet(*id, *snapshotItem, text);
        sent = true;
    });
    const std::string refusal = "Unable to load snapshot: " + std::to_string(text.size()) + " bytes of snapshot text";
    Clock::duration slowest{};
    int echoes = 0;
    bool allEchoed = true;
    const auto answered = [&] { return sent && occurrences(m_server->errors(), refusal) >= kLoads; };
    const auto deadline = Clock::now() + 90s;
    while (allEchoed && !answered() && Clock::now() < deadline)
    {
        const auto start = Clock::now();
        allEchoed = other.setNickname(*id, "Echo " + std::to_string(echoes++ % 2));
        slowest = std::max(slowest, Clock::now() - start);
    }
    attacker.join();
    EXPECT_TRUE(allEchoed) << m_server->errors();
    EXPECT_TRUE(answered()) << m_server->errors();
    const auto slowestMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    const long peak = serverKb("VmHWM");
    std::cout << kLoads << " loads of " << text.size() << " bytes: " << echoes
              << " echoes of another client meanwhile, the slowest " << slowestMs << " ms; server peak " << peak
              << " kB, resident before " << residentBefore << " kB\n";
    // A one-second echo is the stall itself (the figures against a goal are
    // the benchmark's).
    EXPECT_LT(slowestMs, 1000);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer's allocator keeps what is freed for a while, and its
    // shadow takes more.)
    EXPECT_LT(peak, 128 * kMiBInKb);
    EXPECT_TRUE(waitUntil([&] { return serverKb("VmRSS") - residentBefore < 16 * kMiBInKb; }, 30s))
        << serverKb("VmRSS") - residentBefore << " kB still held";
#endif

    // A snapshot the server saved still loads: an input's name saved in it
    // comes back.
    const auto inputName = itemIdIn(loader.description(*id), "<inputs", "nickname");
    ASSERT_TRUE(inputName) << loader.description(*id);
    const auto setInputName = [&](const std::string& name) {
        other.sendSet(*id, *inputName, name);
        bool echoed = false;
        other.readUntil([&](const std::string& message) { return reportsItem(message, *id, *inputName, name); },
                        echoed);
        return echoed;
    };
    ASSERT_TRUE(setInputName("Saved"));
    const std::string saved = saveSnapshot(loader, *id, *saveItem, *snapshotItem);
    ASSERT_FALSE(saved.empty()) << m_server->errors();
    ASSERT_TRUE(setInputName("Changed"));
    loader.sendSet(*id, *snapshotItem, saved);
    bool matched = false;
    other.readUntil([&](const std::string& message) { return reportsItem(message, *id, *inputName, "Saved"); },
                    matched);
    EXPECT_TRUE(matched) << "the saved snapshot's input name did not come back\n" << m_server->errors();
    EXPECT_EQ(occurrences(m_server->errors(), "Unable to load snapshot"), static_cast<std::size_t>(kLoads))
        << m_server->errors();
}

} // namespace
} // namespace robustness
