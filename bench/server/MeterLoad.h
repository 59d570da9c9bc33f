#pragma once

// The load of a studio in use: the interfaces' meters move all the time and
// several clients, each subscribed to every interface, take the changes.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/BenchSupport.h"

namespace serverbench {

// Moves every meter of the emulated devices through the emulator's control
// socket: a decaying peak that starts again near full scale, a new level
// every `period`, so each reading of the server differs from the last.
class MeterDriver
{
public:
    MeterDriver(BenchRig& rig, std::chrono::milliseconds period = 10ms);
    ~MeterDriver();
    MeterDriver(const MeterDriver&) = delete;
    MeterDriver& operator=(const MeterDriver&) = delete;
    // Control requests that failed (the emulator busy or gone).
    std::size_t failures() const { return m_failures; }
    // Steps that started more than 30 ms (or one and a half periods, when
    // that is longer) after the one before: the levels then stood still for
    // most of a poll period, and an unchanged meter sends nothing.
    std::size_t lateSteps() const { return m_lateSteps; }

private:
    void run();

    BenchRig& m_rig;
    std::vector<std::string> m_handles;
    std::chrono::milliseconds m_period;
    std::atomic<bool> m_running{true};
    std::atomic<std::size_t> m_failures{0};
    std::atomic<std::size_t> m_lateSteps{0};
    std::thread m_thread;
};

// Clients connected, each subscribed to every device, each read by a thread
// of its own that notes when a device's value bundle arrives and sends a
// keep-alive every 5 s as the GUI does.
class ClientFleet
{
public:
    ClientFleet(std::uint16_t port, std::size_t clients, std::size_t devices);
    ~ClientFleet();
    ClientFleet(const ClientFleet&) = delete;
    ClientFleet& operator=(const ClientFleet&) = delete;

    // Starts noting arrivals afresh; stop ends noting (clients stay connected).
    void startRecording();
    void stopRecording();

    // Gaps (microseconds) between consecutive bundles that carry meter
    // values, of one device at one client, over every client and device.
    std::vector<double> gaps() const;
    // Bundles noted: those with meter values, and all.
    std::size_t meterBundles() const;
    std::size_t bundles() const;
    // Bytes of every message noted, with their frame headers.
    std::size_t bytes() const;
    // Meter controls in the devices' descriptions.
    std::size_t meterItems() const;
    // Clients whose connection closed.
    std::size_t closedClients() const;

    const std::vector<std::uint32_t>& deviceIds() const { return m_deviceIds; }

private:
    struct Member
    {
        std::unique_ptr<BenchClient> client;
        std::thread reader;
        mutable std::mutex mutex;
        std::vector<std::pair<std::uint32_t, Clock::time_point>> arrivals; // with meter values
        std::size_t bundles = 0;
        std::size_t bytes = 0;
        std::atomic<bool> closed{false};
    };
    void read(Member& member);
    // A count added up over the clients, each under its mutex.
    std::size_t sumOverMembers(std::size_t (*count)(const Member&)) const;
    bool carriesMeters(std::uint32_t device, const std::string& bundle) const;

    std::vector<std::unique_ptr<Member>> m_members;
    std::vector<std::uint32_t> m_deviceIds;
    std::map<std::uint32_t, std::set<std::string>> m_meterIds; // per device
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_recording{false};
};

} // namespace serverbench
