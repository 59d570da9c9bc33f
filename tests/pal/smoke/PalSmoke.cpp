// A host process that links KestrovanPal32 (or KestrovanPal64) and uses it
// through its exported interface only. Without arguments it checks the
// library starts and stops on a machine without interfaces; given the
// emulator daemon, a model folder and a model, it also drives one device.
//
//   PalSmoke32|PalSmoke64 [<kestrovan-emulatord> <model folder> <model>]

#include "pal-impl/common/Pal.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Raised only by check(), which runs on main's thread, so a plain int is enough. main turns any
// count above zero into exit status 1; setup problems return 2 instead.
int g_failures = 0;

void check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++g_failures;
    }
}

// Receives the callbacks of both delegate interfaces and hands their result to the waiting main:
// m_device and m_mounted change only under m_mutex. The device holds a raw pointer to this object,
// so release() must run before it is destroyed.
class Host : public Pal::SystemDelegate, public Pal::DeviceDelegate
{
public:
    // The delegate is set before m_mutex is taken: mount() locks the same non-recursive mutex, so
    // a callback made from inside setDelegate would otherwise deadlock.
    void deviceAdded(std::shared_ptr<Pal::Device> device) override
    {
        device->setDelegate(this);
        std::lock_guard lock(m_mutex);
        m_device = std::move(device);
    }
    void mount() override
    {
        std::lock_guard lock(m_mutex);
        m_mounted = true;
        m_changed.notify_all();
    }
    // The predicate covers a mount that came before the wait began as well as spurious wakeups. On
    // timeout the result is null.
    std::shared_ptr<Pal::Device> waitForMount(std::chrono::seconds timeout)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout, [this] { return m_mounted; });
        return m_mounted ? m_device : nullptr;
    }
    // Detaches before dropping the reference, since another owner may keep the device alive beyond
    // this host.
    void release()
    {
        std::lock_guard lock(m_mutex);
        if (m_device)
            m_device->setDelegate(nullptr);
        m_device.reset();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::shared_ptr<Pal::Device> m_device;
    bool m_mounted = false;
};

void driveDevice(Pal::Device& device)
{
    check(device.productId() != 0, "product id read");
    check(!device.serialNumber().empty(), "serial number read");
    if (device.supportsPeak() && device.peakCount() > 0)
    {
        std::vector<uint32_t> meters(device.peakCount());
        device.getPeaks(0, meters.data(), static_cast<uint32_t>(meters.size()), true);
    }
    // A library error crosses into this process as std::runtime_error.
    bool caught = false;
    // Both branches ask for something that must fail: segment 65535 where there is NVM, the NVM
    // size where there is none. If nothing is thrown, caught stays false and the check below
    // fails; an exception of an unrelated type leaves the function.
    try
    {
        if (device.supportsNvm())
            device.nvmSegmentName(0xFFFF);
        else
            device.nvmSize();
    }
    catch (const std::runtime_error& e)
    {
        // The whole text is compared, so rewording either message in the library fails this check
        // even when the type is right.
        caught = std::string(e.what()) == "segmentIndex < m_segmentInfos.size()" ||
                 std::string(e.what()) == "NVM not supported for this device";
    }
    check(caught, "library error caught as std::runtime_error");
}

} // namespace

int main(int argc, char** argv)
{
    // With KESTROVAN_EXPECT_32 set to 1, an 8-byte pointer makes both sides false and stops the
    // build; with 0 either size passes.
    static_assert(sizeof(void*) == 4 || !KESTROVAN_EXPECT_32, "built for 32 bits");
    // mkdtemp fills in the X's in place, so this must be a writable array, and root points into
    // it.
    char rootTemplate[] = "/tmp/pal-smoke32-XXXXXX";
    const char* root = mkdtemp(rootTemplate);
    if (root == nullptr)
        return 2;
    // Must come before the spawn, which passes environ on to the daemon, so that both processes
    // get the same root.
    setenv("KESTROVAN_SYSROOT", root, 1);

    pid_t daemon = -1;
    if (argc >= 4)
    {
        // args points into these strings' buffers, so they must live until posix_spawn returns.
        // The one folder serves as both --devices and --profiles.
        std::string folder = argv[2];
        std::string plug = argv[3];
        std::vector<char*> args{
            argv[1],       const_cast<char*>("--devices"), folder.data(), const_cast<char*>("--profiles"),
            folder.data(), const_cast<char*>("--plug"),    plug.data(),   nullptr};
        if (posix_spawn(&daemon, argv[1], nullptr, nullptr, args.data(), environ) != 0)
        {
            std::fprintf(stderr, "cannot start %s\n", argv[1]);
            return 2;
        }
    }

    {
        Host host;
        check(host.supportsUsbDevice(0x8006) && !host.supportsUsbDevice(0x8302), "default USB ids");
        auto system = Pal::System::createSystem(&host);
        check(system != nullptr, "system created");
        check(Pal::System::createSystem(&host) == system, "single instance");
        if (daemon > 0)
        {
            auto device = host.waitForMount(std::chrono::seconds(20));
            check(device != nullptr, "emulated device mounted");
            if (device)
                driveDevice(*device);
        }
        // The library is stopped first, then the host lets go of its device, then the last system
        // reference here goes. host is declared before system, so it is also destroyed after it.
        system->shutdown();
        host.release();
        system.reset();
    }

    if (daemon > 0)
    {
        // The daemon is stopped only after the library has shut down; waitpid then reaps it, so no
        // zombie remains.
        kill(daemon, SIGTERM);
        int status = 0;
        waitpid(daemon, &status, 0);
    }
    // The error_code overload keeps a failed cleanup from throwing and hiding the test's result.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::printf("%s: %d failure(s)\n", sizeof(void*) == 4 ? "32-bit" : "64-bit", g_failures);
    return g_failures == 0 ? 0 : 1;
}
