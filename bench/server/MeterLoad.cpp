/*
 * Produces a steady meter load on the emulated devices and records how its changes reach a set of
 * clients. One thread steps the levels and sends them through the rig, while each client has a
 * reader thread that notes what arrives. Readers write their counts under their member's mutex,
 * and the sums and gaps are taken under the same mutex. The table of meter ids is filled before
 * the readers start and then only read, so it needs no lock. Both destructors clear a running flag
 * and then join.
 */
#include "bench/server/MeterLoad.h"

#include "common/Framing.h"
#include "platform/ThreadName.h"

#include <algorithm>

namespace serverbench {

// ---- MeterDriver ----

MeterDriver::MeterDriver(BenchRig& rig, std::chrono::milliseconds period)
    : m_rig(rig)
    , m_handles(rig.deviceHandles())
    , m_period(period)
{
    // Started in the body, when the handles and period that run() uses are already set.
    m_thread = std::thread([this] {
        platform::setCurrentThreadName("bench-meter");
        run();
    });
}

MeterDriver::~MeterDriver()
{
    // run() tests this flag before each request and each step, so the join waits for at most one
    // request and one sleep.
    m_running = false;
    m_thread.join();
}

void MeterDriver::run()
{
    constexpr double kFullScale = 0x7FFFFF; // 24-bit meters
    constexpr double kDecay = 0.93;         // per step: about 60 dB in a second at 10 ms
    std::vector<double> levels;
    for (std::size_t i = 0; i < m_handles.size(); ++i)
        levels.push_back(kFullScale * (1.0 - 0.1 * double(i))); // the devices out of step
    // Late: the levels stood still for most of a 40 ms poll period, or
    // half a period more than asked when the steps are slower than that.
    const auto late = std::max<std::chrono::milliseconds>(30ms, m_period + m_period / 2);
    auto next = Clock::now();
    auto last = next;
    while (m_running)
    {
        const auto now = Clock::now();
        // At a period of 10 ms the limit is 30 ms, at 40 ms it is 60 ms. The first step compares
        // with a time taken just before the loop.
        if (now - last > late)
            ++m_lateSteps;
        last = now;
        for (std::size_t i = 0; i < m_handles.size() && m_running; ++i)
        {
            // From 8388607 a level stays above 0x2000 for 95 steps; the 96th would fall below it
            // and goes back to full scale instead.
            levels[i] *= kDecay;
            if (levels[i] < 0x2000)
                levels[i] = kFullScale;
            try
            {
                m_rig.control({"meter", m_handles[i], "all", std::to_string(static_cast<long>(levels[i]))});
            }
            catch (const std::exception&)
            {
                // A failed request is counted and the loop goes on; the level has already moved,
                // so the next request carries a new value.
                ++m_failures;
            }
        }
        // Paced, not synchronised: the level steps at its own rate whatever
        // the server does.
        next += m_period;
        // The next time is counted from the schedule, not from now: after an overrun the sleep
        // returns at once until the steps have caught up.
        std::this_thread::sleep_until(next);
    }
}

// ---- ClientFleet ----

ClientFleet::ClientFleet(std::uint16_t port, std::size_t clients, std::size_t devices)
{
    for (std::size_t i = 0; i < clients; ++i)
    {
        auto member = std::make_unique<Member>();
        member->client = std::make_unique<BenchClient>(port, "bench-client-" + std::to_string(i));
        member->client->waitForDevices(devices);
        for (const auto id : member->client->deviceIds())
            member->client->subscribe(id);
        // The first client's device and meter ids serve for the bundles of all clients.
        if (m_deviceIds.empty())
        {
            m_deviceIds = member->client->deviceIds();
            for (const auto id : m_deviceIds)
                m_meterIds[id] = member->client->itemIds(id, "meter");
        }
        m_members.push_back(std::move(member));
    }
    // Readers start only when every client is set up, since they use m_meterIds without a lock.
    // Each Member lives on the heap, so the raw pointer holds however the vector grows.
    for (auto& member : m_members)
        member->reader = std::thread([this, raw = member.get()] {
            platform::setCurrentThreadName("bench-reader");
            read(*raw);
        });
}

ClientFleet::~ClientFleet()
{
    // A reader sees the flag after its current receive, which is asked to wait 200 ms at most.
    m_running = false;
    for (auto& member : m_members)
        member->reader.join();
}

void ClientFleet::read(Member& member)
{
    constexpr auto kSlice = 200ms;
    const std::string prefix = "<set devid=\"";
    auto& connection = member.client->connection();
    auto lastKeepAlive = Clock::now();
    try
    {
        while (m_running && !member.closed)
        {
            // Tells silence from a closed connection: nothing after the full 200 ms slice is
            // silence, nothing after less than 100 ms counts as closed.
            const auto asked = Clock::now();
            const auto message = connection.receive(std::chrono::duration_cast<std::chrono::milliseconds>(kSlice));
            const auto now = Clock::now();
            if (message)
            {
                if (m_recording)
                {
                    // In a message starting <set devid="7"> the number begins right after the
                    // prefix, and stoul stops at the quote.
                    const bool bundle = message->starts_with(prefix);
                    const auto id =
                        bundle ? static_cast<std::uint32_t>(std::stoul(message->substr(prefix.size()))) : 0u;
                    const bool meters = bundle && carriesMeters(id, *message);
                    // Taken after the parsing, to hold it briefly. The arrival time was read
                    // before it, so waiting here does not shift it.
                    std::lock_guard lock(member.mutex);
                    member.bytes += kNetworkHeaderSize + message->size();
                    if (bundle)
                        ++member.bundles;
                    if (meters)
                        member.arrivals.emplace_back(id, now);
                }
            }
            else if (now - asked < kSlice / 2)
                member.closed = true; // nothing, and at once: the server closed the connection
            // Checked after every receive, so a quiet connection sends it up to about one slice
            // late.
            if (now - lastKeepAlive >= 5s)
            {
                connection.send("<keep-alive/>");
                lastKeepAlive = now;
            }
        }
    }
    catch (const std::exception&)
    {
        // An exception from receive, send or stoul ends this reader alone; leaving the thread
        // function, it would end the program.
        member.closed = true;
    }
}

bool ClientFleet::carriesMeters(std::uint32_t device, const std::string& bundle) const
{
    const auto found = m_meterIds.find(device);
    if (found == m_meterIds.end() || found->second.empty())
        return false;
    const std::string item = "<item id=\"";
    for (auto at = bundle.find(item); at != std::string::npos; at = bundle.find(item, at + 1))
    {
        const auto start = at + item.size();
        // Compares the whole id up to its closing quote, so item 12 does not pass for meter 1.
        if (found->second.contains(bundle.substr(start, bundle.find('"', start) - start)))
            return true;
    }
    return false;
}

void ClientFleet::startRecording()
{
    for (auto& member : m_members)
    {
        std::lock_guard lock(member->mutex);
        member->arrivals.clear();
        member->bundles = 0;
        member->bytes = 0;
    }
    // Raised after the clearing, so that a message noted for one member is not wiped when its turn
    // comes.
    m_recording = true;
}

void ClientFleet::stopRecording()
{
    m_recording = false;
}

std::vector<double> ClientFleet::gaps() const
{
    std::vector<double> out;
    for (const auto& member : m_members)
    {
        std::lock_guard lock(member->mutex);
        // Made anew for each member, so no gap spans two clients.
        std::map<std::uint32_t, Clock::time_point> last;
        for (const auto& [device, when] : member->arrivals)
        {
            // A device's first arrival only sets the start: arrivals at 0, 40 and 85 ms give gaps
            // of 40000 and 45000.
            if (const auto found = last.find(device); found != last.end())
                out.push_back(std::chrono::duration<double, std::micro>(when - found->second).count());
            last[device] = when;
        }
    }
    return out;
}

// Takes a plain function pointer, so the lambdas passed in cannot capture; all they need is in the
// Member.
std::size_t ClientFleet::sumOverMembers(std::size_t (*count)(const Member&)) const
{
    std::size_t sum = 0;
    for (const auto& member : m_members)
    {
        std::lock_guard lock(member->mutex);
        sum += count(*member);
    }
    return sum;
}

std::size_t ClientFleet::meterBundles() const
{
    return sumOverMembers([](const Member& member) { return member.arrivals.size(); });
}

std::size_t ClientFleet::bundles() const
{
    return sumOverMembers([](const Member& member) { return member.bundles; });
}

std::size_t ClientFleet::bytes() const
{
    return sumOverMembers([](const Member& member) { return member.bytes; });
}

std::size_t ClientFleet::meterItems() const
{
    std::size_t count = 0;
    for (const auto& [device, ids] : m_meterIds)
        count += ids.size();
    return count;
}

std::size_t ClientFleet::closedClients() const
{
    std::size_t count = 0;
    // The flag is atomic, so it is read without the member's mutex.
    for (const auto& member : m_members)
        count += member->closed ? 1 : 0;
    return count;
}

} // namespace serverbench
