// The abuse benchmark's cases of several clients at once, each run twice on a
// rig of its own: with nobody attacking, then attacked.
//
// SETS: "Quindel QA USB" and "Quindel QB" plugged; N local clients (8) send
// nickname sets to the first, back to back, as fast as their connections
// take them; a ninth client, subscribed to it, sets its nickname and waits
// for the echo, again and again; the "Quindel QB" is unplugged and plugged
// again every cycle (half a cycle away), and a tenth client that only
// listens notes when each plug arrives. Prints the ninth client's echo times
// (p50, p99, max), the plugs made and the arrivals seen, and the time from
// each plug to its arrival (p50, max).
//
// HEAVY: "Quindel QA USB" and "Quindel QB" plugged; one local client loads
// two snapshots of the first and applies two of its presets in turn, back
// to back; a second client sets the nickname of each interface in turn and
// waits for the echo. Prints its echo times on the flooded interface and on
// the other one.
//
// SAVE: "Quindel QA USB" plugged; one local client sends save-snapshot sets
// back to back; a subscriber of that interface reads at 10 MB/s (it takes
// at most that many bytes a second, as a slow link or a busy program does).
// Prints whether the subscriber stayed connected, the bytes it read a
// second and the snapshots it received.

#include "bench/server/AbuseFairness.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/ThreadName.h"

namespace serverbench {
namespace {

using testsupport::frame;

const std::string kSetModel = testsupport::kQuindelQAUsb.name;
const std::string kOtherModel = testsupport::kQuindelQB.name;

std::string setOf(std::uint32_t device, const std::string& item, const std::string& value)
{
    return "<set devid=\"" + std::to_string(device) + "\"><item id=\"" + item + "\" value=\"" + value + "\"/></set>";
}

// The value a message gives an item, when it gives one.
std::optional<std::string> valueIn(const std::string& message, const std::string& item)
{
    const std::string head = "<item id=\"" + item + "\" value=\"";
    const auto begin = message.find(head);
    if (begin == std::string::npos)
        return std::nullopt;
    const auto from = begin + head.size();
    return message.substr(from, message.find('"', from) - from);
}

double microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::string distributionText(const std::vector<double>& samples)
{
    const Distribution d = distributionOf(samples);
    return std::to_string(d.count) + " samples, p50 " + durationText(d.p50) + ", p99 " + durationText(d.p99) +
           ", max " + durationText(d.max);
}

const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// A local client that sends its batches of sets in turn, back to back, on a
// thread of its own, and throws away what the server sends it between
// batches (arrivals and removals go to every client).
class Flooder
{
public:
    Flooder(std::uint16_t port, const std::string& name, std::vector<std::string> batches, long long setsPerBatch)
        : m_client(port, name)
        , m_batches(std::move(batches))
        , m_setsPerBatch(setsPerBatch)
    {
    }
    ~Flooder() { stop(); }

    void start()
    {
        m_thread = std::thread([this] {
            platform::setCurrentThreadName("bench-flood");
            try
            {
                for (std::size_t i = 0; m_running; ++i)
                {
                    m_client.connection().sendRaw(m_batches[i % m_batches.size()]);
                    m_sent += m_setsPerBatch;
                    while (m_client.connection().receive(0ms))
                    {
                    }
                }
            }
            catch (const std::exception&)
            {
                // the server has gone, or let this client go
            }
        });
    }
    // Ends the flood at once: what its connection still holds is dropped.
    void stop()
    {
        m_running = false;
        m_client.connection().shutdownBoth();
        if (m_thread.joinable())
            m_thread.join();
    }
    long long sent() const { return m_sent; }

private:
    BenchClient m_client;
    std::vector<std::string> m_batches;
    long long m_setsPerBatch;
    std::atomic<bool> m_running{true};
    std::atomic<long long> m_sent{0};
    std::thread m_thread;
};

// Sets an item to values of its own, one at a time, and times each echo.
class Echoer
{
public:
    Echoer(BenchClient& client, std::string name) : m_client(client), m_name(std::move(name)) {}

    // One set of `item` on `device`, timed to its echo; false when none came
    // within 30 s.
    bool once(std::uint32_t device, const std::string& item, std::vector<double>& samples)
    {
        const std::string value = m_name + " " + std::to_string(m_count++);
        const std::string bundle = "<set devid=\"" + std::to_string(device) + "\">";
        const std::string echo = "<item id=\"" + item + "\" value=\"" + value + "\"/>";
        const auto sent = Clock::now();
        m_client.connection().send(setOf(device, item, value));
        const auto answer = m_client.connection().receiveMatching(
            [&](const std::string& message) {
                return message.starts_with(bundle) && message.find(echo) != std::string::npos;
            },
            30s);
        if (!answer)
            return false;
        samples.push_back(microsecondsSince(sent));
        return true;
    }

private:
    BenchClient& m_client;
    std::string m_name;
    long long m_count = 0;
};

// Unplugs and plugs an interface every cycle on a thread of its own; a
// client that only listens notes each arrival of it, timed from its plug.
class Replugger
{
public:
    Replugger(BenchRig& rig, std::string model, std::chrono::milliseconds cycle)
        : m_rig(rig)
        , m_model(std::move(model))
        , m_cycle(cycle)
        , m_watcher(rig.port(), "bench-watch")
    {
        m_watcher.waitForDevices(2);
        m_plugger = std::thread([this] { plug(); });
        m_listener = std::thread([this] { listen(); });
    }
    ~Replugger() { stop(); }

    void stop()
    {
        m_running = false;
        if (m_plugger.joinable())
            m_plugger.join();
        if (m_listener.joinable())
            m_listener.join();
    }
    int plugs() const { return m_plugs; }
    int arrivals() const { return static_cast<int>(m_arrivalUs.size()); }
    const std::vector<double>& arrivalTimes() const { return m_arrivalUs; }

private:
    void plug()
    {
        platform::setCurrentThreadName("bench-plug");
        while (m_running)
        {
            std::this_thread::sleep_for(m_cycle / 2); // the plugging's pace, not a wait
            m_rig.control({"unplug", m_model});
            std::this_thread::sleep_for(m_cycle / 2);
            {
                std::lock_guard lock(m_mutex);
                m_lastPlug = Clock::now();
            }
            m_rig.control({"plug", m_model});
            ++m_plugs;
        }
    }

    void listen()
    {
        platform::setCurrentThreadName("bench-watch");
        auto lastKeepAlive = Clock::now();
        while (m_running && !m_watcher.connection().closed())
        {
            if (Clock::now() - lastKeepAlive > 2s)
            {
                m_watcher.connection().send("<keep-alive/>");
                lastKeepAlive = Clock::now();
            }
            const auto message = m_watcher.connection().receive(200ms);
            if (!message || !message->starts_with("<device-arrival>"))
                continue;
            const auto models = m_watcher.noteArrival(*message);
            if (std::find(models.begin(), models.end(), m_model) == models.end())
                continue;
            std::lock_guard lock(m_mutex);
            if (m_lastPlug)
                m_arrivalUs.push_back(microsecondsSince(*m_lastPlug));
            m_lastPlug.reset();
        }
    }

    BenchRig& m_rig;
    std::string m_model;
    std::chrono::milliseconds m_cycle;
    BenchClient m_watcher;
    std::atomic<bool> m_running{true};
    std::atomic<int> m_plugs{0};
    std::mutex m_mutex;
    std::optional<Clock::time_point> m_lastPlug; // guarded by m_mutex
    std::vector<double> m_arrivalUs;             // guarded by m_mutex; read after stop
    std::thread m_plugger;
    std::thread m_listener;
};

// ---- SETS ----

void setsCase(double seconds, int flooders, std::chrono::milliseconds cycle)
{
    BenchRig rig("fair-sets");
    rig.startEmulator({kSetModel, kOtherModel});
    rig.startServer();

    BenchClient ninth(rig.port(), "bench-ninth");
    ninth.waitForDevices(2);
    const std::uint32_t device = ninth.deviceOf(kSetModel);
    const std::string nickname = ninth.itemId(device, "nickname");
    ninth.subscribe(device);

    std::vector<std::unique_ptr<Flooder>> floods;
    for (int f = 0; f < flooders; ++f)
    {
        std::vector<std::string> batches(2);
        for (int i = 0; i < 128; ++i)
            batches[std::size_t(i / 64)] +=
                frame(setOf(device, nickname, "F" + std::to_string(f) + " " + std::to_string(i)));
        floods.push_back(
            std::make_unique<Flooder>(rig.port(), "bench-flood-" + std::to_string(f), std::move(batches), 64));
    }
    Replugger replug(rig, kOtherModel, cycle);
    for (auto& flood : floods)
        flood->start();

    Echoer echoer(ninth, "Mine");
    std::vector<double> echoes;
    int missed = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end)
        if (!echoer.once(device, nickname, echoes))
            ++missed;
    replug.stop();
    long long sent = 0;
    for (auto& flood : floods)
    {
        flood->stop();
        sent += flood->sent();
    }

    const Distribution echo = distributionOf(echoes);
    const Distribution arrival = distributionOf(replug.arrivalTimes());
    std::printf("sets, %.0f s, %s:", seconds,
                flooders == 0 ? "nobody attacking" : (std::to_string(flooders) + " local clients flooding").c_str());
    if (flooders != 0)
        std::printf(" %lld sets sent by them", sent);
    std::printf("\n  ninth client's echo: %s (target p99 < 50 ms: %s); %d not echoed within 30 s\n",
                distributionText(echoes).c_str(), verdict(echo.p99 < 50000), missed);
    std::printf("  \"%s\" re-plugged every %lld ms: %d plugs, %d arrivals; plug to arrival %s (target p50 < 100 ms: "
                "%s)   [%s]\n",
                kOtherModel.c_str(), static_cast<long long>(cycle.count()), replug.plugs(), replug.arrivals(),
                distributionText(replug.arrivalTimes()).c_str(), verdict(arrival.count > 0 && arrival.p50 < 100000),
                loadText().c_str());
}

// ---- HEAVY ----

// The snapshot the server hands back after a save-snapshot set.
std::string savedSnapshot(BenchClient& client, std::uint32_t device)
{
    const std::string snapshot = client.itemId(device, "snapshot");
    client.connection().send(setOf(device, client.itemId(device, "save-snapshot"), "true"));
    std::string text;
    const auto found = client.connection().receiveMatching(
        [&](const std::string& message) {
            text = valueIn(message, snapshot).value_or("");
            return !text.empty();
        },
        30s);
    if (!found)
        throw std::runtime_error("no snapshot came after a save");
    return text;
}

void heavyCase(double seconds, bool attacked)
{
    BenchRig rig("fair-heavy");
    rig.startEmulator({kSetModel, kOtherModel});
    rig.startServer();

    BenchClient second(rig.port(), "bench-second");
    second.waitForDevices(2);
    const std::uint32_t device = second.deviceOf(kSetModel);
    const std::uint32_t other = second.deviceOf(kOtherModel);
    second.subscribe(device);
    second.subscribe(other);

    std::unique_ptr<Flooder> flood;
    if (attacked)
    {
        // Two snapshots that differ, each taken after one of two presets of
        // the model (its description file's preset list).
        const std::string presetItem = second.itemId(device, "preset");
        const std::vector<std::string> presets{"Direct Routing", "Clear Custom Mix"};
        std::vector<std::string> snapshots;
        for (const auto& preset : presets)
        {
            second.connection().send(setOf(device, presetItem, preset));
            snapshots.push_back(savedSnapshot(second, device));
        }
        const std::string snapshotItem = second.itemId(device, "snapshot");
        std::string batch;
        for (int i = 0; i < 8; ++i)
            batch += frame(setOf(device, snapshotItem, snapshots[std::size_t(i % 2)])) +
                     frame(setOf(device, presetItem, presets[std::size_t(i % 2)]));
        flood = std::make_unique<Flooder>(rig.port(), "bench-heavy", std::vector<std::string>{batch}, 16);
        flood->start();
    }

    Echoer echoer(second, "Mine");
    std::vector<double> flooded, untouched;
    int missed = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end)
    {
        const std::string nickname = second.itemId(device, "nickname");
        if (!echoer.once(device, nickname, flooded))
            ++missed;
        if (!echoer.once(other, second.itemId(other, "nickname"), untouched))
            ++missed;
    }
    const long long sent = flood ? flood->sent() : 0;
    if (flood)
        flood->stop();

    const Distribution onFlooded = distributionOf(flooded);
    const Distribution onOther = distributionOf(untouched);
    if (attacked)
        std::printf("heavy, %.0f s, one local client loading snapshots and applying presets: %lld sent\n", seconds,
                    sent);
    else
        std::printf("heavy, %.0f s, nobody attacking\n", seconds);
    std::printf("  second client's echo on \"%s\": %s (target p99 < 50 ms: %s)\n", kSetModel.c_str(),
                distributionText(flooded).c_str(), verdict(onFlooded.p99 < 50000));
    std::printf("  second client's echo on \"%s\": %s (target p99 < 50 ms: %s); %d not echoed within 30 s   [%s]\n",
                kOtherModel.c_str(), distributionText(untouched).c_str(), verdict(onOther.p99 < 50000), missed,
                loadText().c_str());
}

// ---- SAVE ----

void saveCase(double seconds, bool attacked, double readerMBps)
{
    BenchRig rig("fair-save");
    rig.startEmulator({kSetModel});
    rig.startServer();

    BenchClient reader(rig.port(), "bench-slow-reader");
    reader.waitForDevices(1);
    const std::uint32_t device = reader.deviceOf(kSetModel);
    const std::string snapshotItem = reader.itemId(device, "snapshot");
    reader.subscribe(device);

    std::unique_ptr<Flooder> flood;
    if (attacked)
    {
        std::string batch;
        for (int i = 0; i < 64; ++i)
            batch += frame(setOf(device, reader.itemId(device, "save-snapshot"), "true"));
        flood = std::make_unique<Flooder>(rig.port(), "bench-saver", std::vector<std::string>{batch}, 64);
        flood->start();
    }

    // Takes at most readerMBps a second: after each frame, waits until the
    // bytes read so far are due.
    const double bytesPerSecond = readerMBps * 1e6;
    double bytes = 0;
    long long snapshots = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    auto lastKeepAlive = start;
    bool closed = false;
    while (Clock::now() < end)
    {
        if (Clock::now() - lastKeepAlive > 2s)
        {
            reader.connection().send("<keep-alive/>");
            lastKeepAlive = Clock::now();
        }
        const auto message = reader.connection().receive(200ms);
        if (reader.connection().closed())
        {
            closed = true;
            break;
        }
        if (!message)
            continue;
        bytes += double(message->size() + 14);
        if (const auto value = valueIn(*message, snapshotItem); value && !value->empty())
            ++snapshots;
        const auto due =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bytes / bytesPerSecond));
        std::this_thread::sleep_until(due); // the reader's pace, not a wait for the server
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const long long sent = flood ? flood->sent() : 0;
    if (flood)
        flood->stop();

    if (attacked)
        std::printf("save, %.0f s, one local client sending save-snapshot sets: %lld sent\n", seconds, sent);
    else
        std::printf("save, %.0f s, nobody attacking\n", seconds);
    std::printf("  subscriber reading at most %.0f MB/s: %s after %.1f s (target: stays connected: %s); read %.2f "
                "MB/s, %lld snapshots (%.1f a second)   [%s]\n",
                readerMBps, closed ? "DISCONNECTED" : "connected", elapsed, verdict(!closed), bytes / elapsed / 1e6,
                snapshots, double(snapshots) / elapsed, loadText().c_str());
}

} // namespace

std::vector<std::pair<std::string, std::pair<std::string, std::string>>> fairnessOptions()
{
    return {{"fair-cases", {"sets,heavy,save", "the several-client cases to run (sets, heavy, save), or none"}},
            {"fair-seconds", {"60", "length of each several-client case, unattacked and attacked"}},
            {"fair-flooders", {"8", "clients flooding sets in the sets case"}},
            {"fair-cycle-ms", {"1000", "period of the unplug and plug in the sets case"}},
            {"fair-reader-mbps", {"10", "what the subscriber of the save case reads a second, in MB"}}};
}

void fairness(const Options& options)
{
    const std::string cases = "," + options.text("fair-cases") + ",";
    const double seconds = std::max(1.0, options.real("fair-seconds"));
    if (cases.find(",sets,") != std::string::npos)
    {
        const auto cycle = std::chrono::milliseconds(std::max(100L, options.number("fair-cycle-ms")));
        setsCase(seconds, 0, cycle);
        setsCase(seconds, static_cast<int>(std::max(1L, options.number("fair-flooders"))), cycle);
    }
    if (cases.find(",heavy,") != std::string::npos)
    {
        heavyCase(seconds, false);
        heavyCase(seconds, true);
    }
    if (cases.find(",save,") != std::string::npos)
    {
        const double rate = std::max(0.1, options.real("fair-reader-mbps"));
        saveCase(seconds, false, rate);
        saveCase(seconds, true, rate);
    }
}

} // namespace serverbench
