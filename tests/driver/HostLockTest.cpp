// A host with a lock of its own, which its buffer switch takes around
// writing its outputs and its main thread holds while it reconfigures the
// driver: the driver's calls return while a switch waits for that lock,
// on both builds as hosts load them.

#include "tests/driver/DriverFixture.h"

#include "driver/asio/AsioInterface.h"
#include "driver/asio/BuildConfig.h"
#include "platform/Com.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drivertest {
namespace {

namespace com = platform::com;
using namespace asio;

constexpr auto kBound = std::chrono::seconds(10);
constexpr int32_t kFrames = 64;

// The host's own lock. Not owned by a thread, so that the test can let a
// switch through when a driver call never returns.
class HostLock
{
public:
    void lock(bool inSwitch)
    {
        std::unique_lock lock(m_mutex);
        if (inSwitch)
        {
            ++m_switchesWaiting;
            m_changed.notify_all();
        }
        m_changed.wait(lock, [&] { return !m_held; });
        if (inSwitch)
            --m_switchesWaiting;
        m_held = true;
    }
    void unlock()
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }
    bool waitForASwitch()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kBound, [&] { return m_switchesWaiting != 0; });
    }
    bool switchWaiting()
    {
        std::lock_guard lock(m_mutex);
        return m_switchesWaiting != 0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    int m_switchesWaiting = 0;
};

struct Build
{
    const char* library;
    com::Guid classId;
    const char* model;
    int interfaceClass;
};

const Build kBuilds[] = {
    {KESTROVAN_PCIE_DRIVER,
     {0x429A7462, 0xF176, 0x411E, {0x8D, 0xA9, 0xAE, 0x6C, 0x0A, 0x25, 0x80, 0x98}},
     kThunderboltModel,
     0},
    {KESTROVAN_USB_DRIVER,
     {0xAC4D0455, 0x50D7, 0x4498, {0xB3, 0xCD, 0x9A, 0x41, 0xD1, 0x30, 0xB7, 0x59}},
     "Moravel MH (3rd Gen)",
     1},
};

bool registerLibrary(const char* path)
{
    void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return false;
    auto registerServer = reinterpret_cast<com::DllRegisterServerFunction>(::dlsym(library, "DllRegisterServer"));
    const bool registered = registerServer != nullptr && registerServer() == 0;
    ::dlclose(library);
    return registered;
}

struct ReleaseDriver
{
    void operator()(IAsio* driver) const { driver->Release(); }
};

// A host streaming 64-frame buffers holds its lock while its main thread
// makes every driver call but stop and disposeBuffers (which end the stream
// and so wait for the switch in progress), the rate back and forth among
// them, while a buffer switch waits for that lock. Every call returns with
// the switch still waiting. The last rate change leaves the device fewer
// channels: the host hears one reset request, once the switch is over.
TEST_F(DriverTest, HostCallsReturnWhileABufferSwitchWaitsForTheHostsOwnLock)
{
    for (const auto& build : kBuilds)
    {
        SCOPED_TRACE(build.model);
        const std::string deviceClass = std::to_string(build.interfaceClass);
        control({"rate", deviceClass, "48000"});
        control({"plug", build.model});
        control({"stream", "period", std::to_string(kFrames)});
        ASSERT_TRUE(registerLibrary(build.library)) << ::dlerror();
        TestHost host; // outlives the driver, which calls it
        void* object = nullptr;
        std::string error;
        ASSERT_EQ(com::createInstance(build.classId, nullptr, build.classId, &object, &error), com::kSOk) << error;
        std::unique_ptr<IAsio, ReleaseDriver> driver(static_cast<IAsio*>(object));
        HostLock hostLock;
        host.onSwitch = [&](int32_t) {
            hostLock.lock(true);
            hostLock.unlock();
        };
        ASSERT_NO_FATAL_FAILURE(startStreaming(*driver, host, kFrames));

        AsioSampleRate rate = 0;
        int32_t a = 0, b = 0, c = 0, d = 0;
        char text[128] = {};
        AsioChannelInfo channel{};
        AsioClockSource clocks[2] = {};
        AsioSamples position{};
        AsioTimeStamp stamp{};
        auto again = host.buffers;
        struct Call
        {
            const char* what;
            std::function<int32_t()> call;
            int32_t expected;
        };
        const std::vector<Call> calls = {
            {"setSampleRate 96000", [&] { return driver->setSampleRate(96000); }, ASE_OK},
            {"setSampleRate 48000", [&] { return driver->setSampleRate(48000); }, ASE_OK},
            {"getSampleRate", [&] { return driver->getSampleRate(&rate); }, ASE_OK},
            {"canSampleRate", [&] { return driver->canSampleRate(96000); }, ASE_OK},
            {"getChannels", [&] { return driver->getChannels(&a, &b); }, ASE_OK},
            {"getLatencies", [&] { return driver->getLatencies(&a, &b); }, ASE_OK},
            {"getBufferSize", [&] { return driver->getBufferSize(&a, &b, &c, &d); }, ASE_OK},
            {"getChannelInfo", [&] { return driver->getChannelInfo(&channel); }, ASE_OK},
            {"getClockSources", [&] { return (a = 2, driver->getClockSources(clocks, &a)); }, ASE_OK},
            {"setClockSource", [&] { return driver->setClockSource(0); }, ASE_OK},
            {"getSamplePosition", [&] { return driver->getSamplePosition(&position, &stamp); }, ASE_OK},
            {"future", [&] { return driver->future(kAsioCanTimeInfo, nullptr); }, ASE_SUCCESS},
            {"outputReady", [&] { return driver->outputReady(); }, ASE_NotPresent},
            {"getDriverName", [&] { return (driver->getDriverName(text), ASE_OK); }, ASE_OK},
            {"getDriverVersion", [&] { return driver->getDriverVersion(); }, kDriverVersion},
            {"getErrorMessage", [&] { return (driver->getErrorMessage(text), ASE_OK); }, ASE_OK},
            {"init", [&] { return driver->init(nullptr); }, kAsioTrue},
            {"start", [&] { return driver->start(); }, ASE_OK},
            {"createBuffers",
             [&] { return driver->createBuffers(again.data(), int32_t(again.size()), kFrames, host.callbacks()); },
             ASE_InvalidParameter},
            // The device has fewer channels at the new rate.
            {"setSampleRate 96000 with fewer channels",
             [&] {
                 control({"stream", "channels", deviceClass, "4", "4"});
                 return driver->setSampleRate(96000);
             },
             ASE_OK},
        };

        std::vector<int32_t> results;
        bool stillWaiting = false;
        std::promise<void> returned;
        auto allReturned = returned.get_future();
        std::thread mainThread([&] {
            hostLock.lock(false);
            control({"stream", "step"});
            if (hostLock.waitForASwitch())
            {
                for (const auto& call : calls)
                    results.push_back(call.call());
                stillWaiting = hostLock.switchWaiting();
            }
            hostLock.unlock();
            returned.set_value();
        });
        if (allReturned.wait_for(kBound) != std::future_status::ready)
        {
            ADD_FAILURE() << "a call waits for the switch, which waits for the host's lock: let through";
            hostLock.unlock();
        }
        mainThread.join();
        ASSERT_EQ(results.size(), calls.size()) << "no switch waited for the host's lock";
        EXPECT_TRUE(stillWaiting);
        for (size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(results[i], calls[i].expected) << calls[i].what;
        EXPECT_EQ(rate, 48000.0);
        EXPECT_EQ(host.count(-1), 3u); // sampleRateDidChange, on the main thread

        // The switch goes on; the reset request for the channels follows it, once.
        ASSERT_TRUE(host.waitForSwitches(1));
        ASSERT_TRUE(host.waitForMessage(kAsioResetRequest));
        control({"stream", "step", "2"});
        ASSERT_TRUE(host.waitForSwitches(3));
        EXPECT_EQ(host.count(kAsioResetRequest), 1u);
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        driver.reset();
        control({"unplug", build.model});
    }
    com::freeUnusedLibraries();
}

} // namespace
} // namespace drivertest
