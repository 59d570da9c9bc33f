// The device I/O stand-in itself: enumeration, change notifications, open
// errors, pending requests, cancellation and close.

#include "tests/emulator/EmulatorTest.h"

#include "platform/DeviceIoProtocol.h"
#include "tests/support/DescriptorLimit.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace emutest;
using emulator::kCategoryRoot;

namespace {

// Exercises the device file layer from both ends: interfaces are published into a class folder and
// seen through snapshots and change messages, then paths are opened and sent requests that
// complete at once, stay pending, are cancelled or lose their driver. Tests that need a served
// file start the emulator, except the last, which puts AttachHoldingDriver behind the socket to
// control when a thread's own connection is accepted. A failed call leaves its reason in
// dio::lastError(), which has to be read before the next dio call. m_files keeps the handles still
// open, so a test that closes one itself empties the list.
const dio::Guid kClass = *dio::parseGuid("{429A7462-F176-411E-8DA9-AE6C0A258098}");

// A driver that opens files and answers every request on whichever
// connection it came, with the connection's number (0 for the one that
// opened the file, 1 and on for the connections attached to it), but
// leaves attaches unanswered until told to answer them: a driver that
// stopped answering while a thread of its host was new to the handle.
class AttachHoldingDriver
{
public:
    // Listens on a Unix packet socket, which keeps each send a separate packet, so one recv yields
    // one whole request. The thread starts last because serve() uses the socket and the pipe from
    // its first turn.
    explicit AttachHoldingDriver(const std::filesystem::path& socketPath)
    {
        m_listen = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf keeps the path terminated but cuts it if it is longer than sun_path, so the
        // caller has to pass one that fits.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listen, 4), 0);
        EXPECT_EQ(::pipe2(m_wake, O_CLOEXEC), 0);
        m_thread = std::thread([this] { serve(); });
    }
    // Sets the flag under the mutex, wakes the poll and joins before closing descriptors, because
    // the thread polls them until it ends. The wake is needed: the poll has no timeout and
    // wouldn't notice the flag by itself.
    ~AttachHoldingDriver()
    {
        {
            std::lock_guard lock(m_mutex);
            m_ending = true;
        }
        wake();
        m_thread.join();
        for (int fd : m_connections)
            ::close(fd);
        ::close(m_listen);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    // Answers the attaches held, and returns once they are sent.
    void answerAttaches()
    {
        // Wakes the thread with the lock still held; it gets past its own lock only when the wait
        // below releases this one. Replies are sent under that lock, so an empty m_held means they
        // are out. The flag stays set, so later attaches are answered as they come.
        std::unique_lock lock(m_mutex);
        m_answerAttaches = true;
        wake();
        m_changed.wait(lock, [this] { return m_held.empty(); });
    }
    // Waits until an attach is held.
    bool waitForAttach()
    {
        std::unique_lock lock(m_mutex);
        // True at once if an attach is already held, so it may come before or after the call;
        // false after 10 seconds without one.
        return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return !m_held.empty(); });
    }

private:
    // One byte makes the pipe readable and so ends the poll in serve().
    void wake() { [[maybe_unused]] auto n = ::write(m_wake[1], "x", 1); }

    // MSG_NOSIGNAL turns a write to a closed connection into an error, which is ignored here, and
    // not a signal that would end the test process.
    void send(int fd, const platform::deviceio::protocol::Header& header, const void* body, size_t size)
    {
        const auto packet = platform::deviceio::protocol::makePacket(header, body, size);
        ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    }

    // Polls without the lock, so other threads can take it meanwhile, and handles what is ready
    // with the lock held. m_connections can be read outside it because this thread alone changes
    // the list while running.
    void serve()
    {
        namespace proto = platform::deviceio::protocol;
        std::vector<uint8_t> packet(proto::kMaxPacket);
        for (;;)
        {
            // Built anew each turn so that accepted connections join it: entry 0 is the listening
            // socket, entry 1 the pipe, and the connections follow from 2 in the order they came.
            std::vector<pollfd> polled{{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            for (int fd : m_connections)
                polled.push_back({fd, POLLIN, 0});
            ::poll(polled.data(), polled.size(), -1);
            std::unique_lock lock(m_mutex);
            if (m_ending)
                return;
            if (polled[1].revents & POLLIN)
            {
                // Takes up to 16 wake bytes at once; any left over only cause another turn.
                char drained[16];
                [[maybe_unused]] auto n = ::read(m_wake[0], drained, sizeof drained);
            }
            // Attaches held before the flag was set get their reply here, and the notify then
            // releases answerAttaches().
            if (m_answerAttaches)
            {
                for (int fd : m_held)
                    send(fd, {proto::kReply, 0, 0, 0}, nullptr, 0);
                m_held.clear();
                m_changed.notify_all();
            }
            if (polled[0].revents & POLLIN)
            {
                // The new connection isn't in this turn's poll list, so its first request is read
                // on the next turn.
                const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    m_connections.push_back(fd);
            }
            for (size_t i = 2; i < polled.size(); ++i)
            {
                if (!(polled[i].revents & POLLIN))
                    continue;
                const int fd = polled[i].fd;
                // MSG_DONTWAIT keeps the thread from blocking with the mutex held.
                const ssize_t size = ::recv(fd, packet.data(), packet.size(), MSG_DONTWAIT);
                proto::Header header;
                // The size is tested before the cast: a -1 from recv would become a huge size_t.
                if (size <= 0 || !proto::readHeader(packet.data(), size_t(size), header))
                    continue;
                // Two entries precede the connections, so entry 2 is connection 0, the one that
                // opened the file.
                const uint32_t number = uint32_t(i - 2);
                uint8_t body[8] = {};
                switch (header.type)
                {
                case proto::kOpen:
                    proto::putU64(body, 0x5eed);
                    send(fd, {proto::kReply, 0, 0, 8}, body, 8);
                    break;
                case proto::kAttach:
                    // A held connection gets no reply until answerAttaches(); the notify below
                    // wakes waitForAttach().
                    if (m_answerAttaches)
                        send(fd, {proto::kReply, 0, 0, 0}, nullptr, 0);
                    else
                        m_held.push_back(fd);
                    m_changed.notify_all();
                    break;
                case proto::kIoctl:
                    // The body names the connection the request came on, which the test reads
                    // back. Unlike the replies to open and attach, this one repeats the request's
                    // id.
                    proto::putU32(body, number);
                    send(fd, {proto::kReply, header.id, 0, 4}, body, 4);
                    break;
                case proto::kClose:
                    send(fd, {proto::kReply, header.id, 0, 0}, nullptr, 0);
                    break;
                default:
                    break;
                }
            }
        }
    }

    int m_listen = -1;
    // The thread polls and reads [0]; wake() writes to [1].
    int m_wake[2] = {-1, -1};
    std::vector<int> m_connections; // in the order they came; only the serving thread changes it
    // Guards m_held, m_answerAttaches and m_ending.
    std::mutex m_mutex;
    // Signalled when an attach arrives and when held ones are answered; both waits share it and
    // check m_held to see which happened.
    std::condition_variable m_changed;
    std::vector<int> m_held; // connections whose attach is unanswered
    bool m_answerAttaches = false;
    bool m_ending = false;
    std::thread m_thread;
};

} // namespace

TEST(DeviceInterfaceGuid, FormatsAndParses)
{
    const auto guid = dio::parseGuid("{ac4d0455-50d7-4498-b3cd-9a41d130b759}");
    ASSERT_TRUE(guid);
    EXPECT_EQ(guid->data1, 0xAC4D0455u);
    EXPECT_EQ(guid->data4[7], 0x59);
    EXPECT_EQ(dio::guidToString(*guid), "{AC4D0455-50D7-4498-B3CD-9A41D130B759}");
    // Braces and letter case make no difference to the parser, so both texts give the same value.
    EXPECT_EQ(dio::parseGuid("AC4D0455-50D7-4498-B3CD-9A41D130B759"), guid);
    // In turn: empty, one digit short, an underscore in place of a hyphen, and a G, which is no
    // hex digit.
    for (const char* bad : {"", "{AC4D0455-50D7-4498-B3CD-9A41D130B75}", "{AC4D0455_50D7-4498-B3CD-9A41D130B759}",
                            "{AC4D0455-50D7-4498-B3CD-9A41D130B75G}"})
        EXPECT_FALSE(dio::parseGuid(bad)) << bad;
}

// These tests publish entries themselves and don't start the emulator, so nothing answers behind
// the paths they name.
class DeviceInterfaceTest : public EmulatorTest
{};

TEST_F(DeviceInterfaceTest, EnumeratesMembersInNameOrderWithTheirPaths)
{
    // Published out of order; a "." file being written is not a member.
    for (const char* name : {"0003-d", "0001-b", "0000-a", "0004-e", "0002-c"})
        ASSERT_TRUE(dio::publishDeviceInterface(kClass, name, std::string("\\\\?\\X#") + name + "\\pal", "/nowhere"));
    testsupport::writeFile(dio::interfaceClassFolder(kClass) / ".0005-f.new", "path=hidden\n");

    const auto set = dio::DeviceInterfaceSet::present(kClass);
    ASSERT_EQ(set.size(), 5u);
    dio::DeviceInterfaceData data;
    char path[256];
    const char* expected[] = {"0000-a", "0001-b", "0002-c", "0003-d", "0004-e"};
    for (uint32_t i = 0; i < 5; ++i)
    {
        ASSERT_TRUE(set.enumInterface(i, data));
        ASSERT_TRUE(set.interfaceDetail(data, path, sizeof path));
        EXPECT_EQ(std::string(path), std::string("\\\\?\\X#") + expected[i] + "\\pal");
    }
    // Index 5 is one past the last entry; kErrorNoMoreItems lets a caller's loop tell the end from
    // a failure.
    EXPECT_FALSE(set.enumInterface(5, data));
    EXPECT_EQ(dio::lastError(), dio::kErrorNoMoreItems);

    // A buffer too small reports the size it needs and copies nothing.
    ASSERT_TRUE(set.enumInterface(0, data));
    size_t required = 0;
    char small[8] = "unset";
    EXPECT_FALSE(set.interfaceDetail(data, small, sizeof small, &required));
    EXPECT_EQ(dio::lastError(), dio::kErrorInsufficientBuffer);
    // 16 characters of path and the terminating zero make 17, so the reported size can be used for
    // the next buffer as it is.
    EXPECT_EQ(required, std::string("\\\\?\\X#0000-a\\pal").size() + 1);
    EXPECT_STREQ(small, "unset");

    // The snapshot does not change with the folder.
    ASSERT_TRUE(dio::withdrawDeviceInterface(kClass, "0000-a"));
    EXPECT_EQ(set.size(), 5u);
    // Only a new snapshot sees the withdrawal: four entries, while the old set still has five.
    EXPECT_EQ(dio::DeviceInterfaceSet::present(kClass).size(), 4u);
    EXPECT_EQ(dio::DeviceInterfaceSet::present(*dio::parseGuid("{00000000-0000-0000-0000-000000000001}")).size(), 0u);
}

TEST_F(DeviceInterfaceTest, NotifiesArrivalAndRemovalOfRegisteredClassesOnly)
{
    dio::DeviceChangeNotifier notifier;
    ASSERT_TRUE(notifier.valid());
    const auto registration = notifier.registerClass(kClass);
    ASSERT_NE(registration, 0u);
    const auto other = *dio::parseGuid("{AC4D0455-50D7-4498-B3CD-9A41D130B759}");

    ASSERT_TRUE(dio::publishDeviceInterface(other, "0000-x", "\\\\?\\other\\pal", "/nowhere")); // not registered
    ASSERT_TRUE(dio::publishDeviceInterface(kClass, "0000-pal", "\\\\?\\one\\pal", "/nowhere"));
    // The unregistered class was published first, so if it were reported, its message would turn
    // up here.
    auto message = notifier.waitMessage(std::chrono::seconds(5));
    ASSERT_EQ(message.kind, dio::DeviceChangeMessage::Kind::DeviceChange);
    EXPECT_EQ(message.event, dio::kDbtDeviceArrival);
    EXPECT_EQ(message.classGuid, kClass);
    EXPECT_EQ(message.devicePath, "\\\\?\\one\\pal");

    // An entry that now names another interface: the old one leaves, the new one arrives.
    ASSERT_TRUE(dio::publishDeviceInterface(kClass, "0000-pal", "\\\\?\\one-b\\pal", "/nowhere"));
    // One change of the entry gives two messages, the removal of the old path before the arrival
    // of the new one.
    message = notifier.waitMessage(std::chrono::seconds(5));
    EXPECT_EQ(message.event, dio::kDbtDeviceRemoveComplete);
    EXPECT_EQ(message.devicePath, "\\\\?\\one\\pal");
    message = notifier.waitMessage(std::chrono::seconds(5));
    EXPECT_EQ(message.event, dio::kDbtDeviceArrival);
    EXPECT_EQ(message.devicePath, "\\\\?\\one-b\\pal");

    ASSERT_TRUE(dio::withdrawDeviceInterface(kClass, "0000-pal"));
    message = notifier.waitMessage(std::chrono::seconds(5));
    ASSERT_EQ(message.kind, dio::DeviceChangeMessage::Kind::DeviceChange);
    EXPECT_EQ(message.event, dio::kDbtDeviceRemoveComplete);
    // The entry is already withdrawn, so this path has to be one the notifier kept from before.
    EXPECT_EQ(message.devicePath, "\\\\?\\one-b\\pal");

    // A wait that runs out shows that nothing is left over and no change was reported twice.
    EXPECT_EQ(notifier.waitMessage(std::chrono::milliseconds(50)).kind, dio::DeviceChangeMessage::Kind::Timeout);

    // After unregistering, changes of the class are no longer reported.
    ASSERT_TRUE(notifier.unregisterClass(registration));
    EXPECT_FALSE(notifier.unregisterClass(registration));
    ASSERT_TRUE(dio::publishDeviceInterface(kClass, "0000-pal", "\\\\?\\two\\pal", "/nowhere"));
    EXPECT_EQ(notifier.waitMessage(std::chrono::milliseconds(100)).kind, dio::DeviceChangeMessage::Kind::Timeout);
}

// Out of descriptors, an interface does not read as missing: its arrival
// still comes (without the path it could not read), and enumeration and open
// tell the shortage; once a descriptor is free all work as before.
TEST_F(DeviceInterfaceTest, WithoutAFreeDescriptorTheShortageIsToldNotAMissingInterface)
{
    dio::DeviceChangeNotifier notifier;
    ASSERT_NE(notifier.registerClass(kClass), 0u);
    // Its change waits in the notifier, unread until the shortage.
    ASSERT_TRUE(dio::publishDeviceInterface(kClass, "0000-pal", "\\\\?\\short\\pal", "/nowhere"));

    // Limits this very process, so the notifier, the listing and the open below all run without a
    // free descriptor.
    testsupport::DescriptorLimit limit(::getpid());
    limit.exhaust();
    // From here to restore() the results are only stored. Each last error is copied before the
    // next dio call can replace it, and the checks wait until descriptors are free again.
    const auto message = notifier.waitMessage(std::chrono::seconds(5));
    const auto set = dio::DeviceInterfaceSet::present(kClass);
    const uint32_t listError = dio::lastError();
    const auto file =
        dio::createFile("\\\\?\\short\\pal", dio::kGenericRead, 0, dio::kOpenAlways, dio::kFileFlagOverlapped);
    const uint32_t openError = dio::lastError();
    limit.restore();

    ASSERT_EQ(message.kind, dio::DeviceChangeMessage::Kind::DeviceChange);
    EXPECT_EQ(message.event, dio::kDbtDeviceArrival);
    EXPECT_EQ(message.classGuid, kClass);
    EXPECT_EQ(message.devicePath, "");
    // An empty set alone would look like no device; the last error is what tells the shortage.
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(listError, dio::kErrorTooManyOpenFiles);
    EXPECT_EQ(file, dio::kInvalidDeviceHandle);
    EXPECT_EQ(openError, dio::kErrorTooManyOpenFiles);
    EXPECT_TRUE(dio::isShortageError(openError));
    EXPECT_FALSE(dio::isShortageError(dio::kErrorFileNotFound));

    EXPECT_EQ(dio::DeviceInterfaceSet::present(kClass).size(), 1u);
    // A successful listing resets the last error, so the earlier shortage isn't taken for a new
    // one.
    EXPECT_EQ(dio::lastError(), dio::kErrorSuccess);
    EXPECT_EQ(dio::createFile("\\\\?\\short\\pal", dio::kGenericRead, 0, dio::kOpenAlways, dio::kFileFlagOverlapped),
              dio::kInvalidDeviceHandle);
    EXPECT_EQ(dio::lastError(), dio::kErrorFileNotFound); // nobody serves it
}

// Changes beyond what the kernel queues for a notifier nobody reads are not
// lost: it looks at the folders again and reports what it missed, once.
TEST_F(DeviceInterfaceTest, ChangesBeyondTheKernelsQueueAreNotLost)
{
    dio::DeviceChangeNotifier notifier;
    ASSERT_NE(notifier.registerClass(kClass), 0u);
    ASSERT_TRUE(dio::publishDeviceInterface(kClass, "0000-pal", "\\\\?\\kept\\pal", "/nowhere"));
    ASSERT_TRUE(dio::publishDeviceInterface(kClass, "0001-pal", "\\\\?\\gone\\pal", "/nowhere"));
    // Taking both arrivals first means the notifier already knows these two entries when the
    // overflow comes, and can tell later what changed.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(notifier.waitMessage(std::chrono::seconds(5)).event, dio::kDbtDeviceArrival);

    // More changes than the kernel queues (files that are no entry, two in
    // turn), then a removal and an arrival, all unread.
    int limit = 16384;
    if (FILE* file = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r"))
    {
        // The kernel's own limit decides how many changes are needed; 16384 is used if it can't be
        // read.
        if (std::fscanf(file, "%d", &limit) != 1)
            limit = 16384;
        std::fclose(file);
    }
    const auto folder = dio::interfaceClassFolder(kClass);
    // Opens limit + 1 files, more than the queue can hold. The two names take turns because
    // inotify merges an event with an identical unread one just before it, so a single file could
    // leave the queue short. The leading dot keeps them from counting as entries.
    for (int i = 0; i <= limit; ++i)
    {
        const int fd =
            ::open((folder / (i % 2 == 0 ? ".noise-a" : ".noise-b")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // By now the queue is full, so the events of these two changes are lost and only a fresh look
    // at the folder can find them.
    ASSERT_TRUE(dio::withdrawDeviceInterface(kClass, "0001-pal"));
    ASSERT_TRUE(dio::publishDeviceInterface(kClass, "0002-pal", "\\\\?\\new\\pal", "/nowhere"));

    auto message = notifier.waitMessage(std::chrono::seconds(5));
    ASSERT_EQ(message.kind, dio::DeviceChangeMessage::Kind::DeviceChange);
    EXPECT_EQ(message.event, dio::kDbtDeviceRemoveComplete);
    EXPECT_EQ(message.classGuid, kClass);
    EXPECT_EQ(message.devicePath, "\\\\?\\gone\\pal");
    message = notifier.waitMessage(std::chrono::seconds(5));
    ASSERT_EQ(message.kind, dio::DeviceChangeMessage::Kind::DeviceChange);
    EXPECT_EQ(message.event, dio::kDbtDeviceArrival);
    EXPECT_EQ(message.devicePath, "\\\\?\\new\\pal");
    // The entry that stayed, 0000-pal, is not announced again.
    EXPECT_EQ(notifier.waitMessage(std::chrono::milliseconds(50)).kind, dio::DeviceChangeMessage::Kind::Timeout);
}

TEST_F(DeviceInterfaceTest, QuitFromAnotherThreadEndsTheWait)
{
    dio::DeviceChangeNotifier notifier;
    ASSERT_NE(notifier.registerClass(kClass), 0u);
    std::atomic<bool> ended{false};
    // Without an argument the wait has no limit, so the quit is what has to end it. It may be
    // posted before the thread starts waiting; the result must be the same.
    std::thread pump([&] {
        EXPECT_EQ(notifier.waitMessage().kind, dio::DeviceChangeMessage::Kind::Quit);
        ended = true;
    });
    notifier.postQuit();
    pump.join();
    EXPECT_TRUE(ended);
    // The quit isn't used up by one wait: a later wait ends with it too.
    EXPECT_EQ(notifier.waitMessage().kind, dio::DeviceChangeMessage::Kind::Quit);
}

class DeviceFileTest : public EmulatorTest
{};

TEST_F(DeviceFileTest, OpenFailuresCarryTheirWindowsErrors)
{
    EXPECT_EQ(dio::createFile("\\\\?\\nothing\\pal", dio::kGenericRead, 0, dio::kOpenAlways, dio::kFileFlagOverlapped),
              dio::kInvalidDeviceHandle);
    EXPECT_EQ(dio::lastError(), dio::kErrorFileNotFound);

    // Published, but nobody serves the socket.
    ASSERT_TRUE(dio::publishDeviceInterface(kClass, "0000-pal", "\\\\?\\stale\\pal", m_root / "run" / "none.sock"));
    // A leftover entry without a driver gives the same error as a path that was never published.
    EXPECT_EQ(dio::createFile("\\\\?\\stale\\pal", dio::kGenericRead, 0, dio::kOpenAlways, dio::kFileFlagOverlapped),
              dio::kInvalidDeviceHandle);
    EXPECT_EQ(dio::lastError(), dio::kErrorFileNotFound);

    // No open returned 12345, so closing it and sending a request on it both fail as an invalid
    // handle.
    EXPECT_FALSE(dio::closeHandle(12345));
    EXPECT_EQ(dio::lastError(), dio::kErrorInvalidHandle);
    uint32_t bytes = 0;
    EXPECT_FALSE(dio::deviceIoControl(12345, emulator::kIoctlDriverVersion, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(dio::lastError(), dio::kErrorInvalidHandle);
}

TEST_F(DeviceFileTest, BusyWhileTheDriverStartsThenOpensWithLastErrorZero)
{
    auto opts = options();
    opts.busyAtStart = std::chrono::milliseconds(300);
    startEmulator(opts);
    m_emulator->plug(kUsbModel);
    const auto path = palPath(1);
    ASSERT_FALSE(path.empty());

    // Tried right after the start, within the 300 ms in which opening is answered with busy.
    EXPECT_EQ(
        dio::createFile(path, dio::kGenericRead | dio::kGenericWrite, 0, dio::kOpenAlways, dio::kFileFlagOverlapped),
        dio::kInvalidDeviceHandle);
    EXPECT_EQ(dio::lastError(), dio::kErrorBusy);

    dio::DeviceHandle file = dio::kInvalidDeviceHandle;
    // Ends on success and also on an error other than busy, so a real failure shows at once with
    // its own code and not as a timeout.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        file = dio::createFile(path, dio::kGenericRead | dio::kGenericWrite, 0, dio::kOpenAlways,
                               dio::kFileFlagOverlapped);
        return file != dio::kInvalidDeviceHandle || dio::lastError() != dio::kErrorBusy;
    }));
    ASSERT_NE(file, dio::kInvalidDeviceHandle) << dio::lastError();
    // The busy error of the earlier attempts must not remain after a success.
    EXPECT_EQ(dio::lastError(), 0u);
    m_files.push_back(file);
}

TEST_F(DeviceFileTest, SecondOpenWithoutSharingIsRefusedUntilTheFirstCloses)
{
    startEmulator();
    m_emulator->plug(kUsbModel);
    const auto first = openRoot(1, false);
    const auto path = palPath(1);
    EXPECT_EQ(dio::createFile(path, dio::kGenericRead, 0, dio::kOpenAlways, dio::kFileFlagOverlapped),
              dio::kInvalidDeviceHandle);
    EXPECT_EQ(dio::lastError(), dio::kErrorSharingViolation);

    // Closing releases the file at once: reopening right away succeeds.
    ASSERT_TRUE(dio::closeHandle(first));
    // The handle is already closed and must not be closed again through the list.
    m_files.clear();
    // A single attempt without a retry: the file has to be released by the time closeHandle()
    // returns.
    const auto again = dio::createFile(path, dio::kGenericRead, 0, dio::kOpenAlways, dio::kFileFlagOverlapped);
    ASSERT_NE(again, dio::kInvalidDeviceHandle) << dio::lastError();
    m_files.push_back(again);
}

TEST_F(DeviceFileTest, VersionRequestCompletesSynchronously)
{
    startEmulator();
    m_emulator->plug(kUsbModel);
    const auto file = openRoot(1, false);
    uint8_t version[16] = {};
    uint32_t bytes = 0;
    // Without an Overlapped the call returns only when the request is done, so the byte count and
    // the buffer can be read right away.
    ASSERT_TRUE(dio::deviceIoControl(file, emulator::kIoctlDriverVersion, nullptr, 0, version, sizeof version, &bytes,
                                     nullptr));
    EXPECT_EQ(bytes, 16u);
    const std::vector<uint8_t> record(version, version + 16);
    EXPECT_EQ(le32(record, 4), 0x7000u);

    // Too small an output buffer is refused.
    EXPECT_FALSE(dio::deviceIoControl(file, emulator::kIoctlDriverVersion, nullptr, 0, version, 8, &bytes, nullptr));
    EXPECT_EQ(dio::lastError(), dio::kErrorInsufficientBuffer);
    // An unknown request code.
    EXPECT_FALSE(dio::deviceIoControl(file, 0x222004, nullptr, 0, version, 16, &bytes, nullptr));
    EXPECT_EQ(dio::lastError(), 1u);
}

TEST_F(DeviceFileTest, PendingWaitReportsIncompleteTimesOutAndIsCancelledWithoutLosingEvents)
{
    startEmulator();
    m_emulator->plug(kUsbModel);
    const auto file = openRoot(1);
    drainEvents(file); // the arrival before the attach, if queued

    uint8_t out[16] = {};
    uint32_t bytes = 0;
    dio::Overlapped overlapped;
    // False with kErrorIoPending is no failure: the request is under way, and out, bytes and
    // overlapped have to stay alive until it ends.
    EXPECT_FALSE(
        dio::deviceIoControl(file, emulator::kIoctlWaitEvent, nullptr, 0, out, sizeof out, &bytes, &overlapped));
    ASSERT_EQ(dio::lastError(), dio::kErrorIoPending);
    EXPECT_TRUE(overlapped.pending());
    EXPECT_FALSE(dio::getOverlappedResult(file, overlapped, &bytes, false));
    EXPECT_EQ(dio::lastError(), dio::kErrorIoIncomplete);
    // The timeout ends only the wait. The request stays pending, as the refused reuse and the
    // successful cancel below show.
    EXPECT_FALSE(dio::getOverlappedResultEx(file, overlapped, &bytes, std::chrono::milliseconds(30)));
    EXPECT_EQ(dio::lastError(), dio::kErrorWaitTimeout);
    // Reusing an Overlapped that is still pending is refused.
    EXPECT_FALSE(
        dio::deviceIoControl(file, emulator::kIoctlWaitEvent, nullptr, 0, out, sizeof out, &bytes, &overlapped));
    EXPECT_EQ(dio::lastError(), dio::kErrorInvalidParameter);

    ASSERT_TRUE(dio::cancelIoEx(file, &overlapped));
    // Waiting after the cancel collects the request, whose end is reported as aborted.
    EXPECT_FALSE(dio::getOverlappedResult(file, overlapped, &bytes, true));
    EXPECT_EQ(dio::lastError(), dio::kErrorOperationAborted);
    // The request has ended, so there is nothing left to cancel.
    EXPECT_FALSE(dio::cancelIoEx(file, &overlapped));
    EXPECT_EQ(dio::lastError(), dio::kErrorNotFound);

    // An event raised after the cancellation reaches the next wait.
    m_emulator->notify(kUsbModel, 0x800000);
    auto event = nextEvent(file);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, emulator::kEventNotification);
    EXPECT_EQ(event->value, 0x800000u);
}

TEST_F(DeviceFileTest, ClosingCompletesAPendingWaitWithAnErrorAndInvalidatesTheHandle)
{
    startEmulator();
    m_emulator->plug(kUsbModel);
    const auto file = openRoot(1);
    drainEvents(file);

    // The wait is pending before another thread starts waiting for it; the
    // close comes while that thread waits (or before it starts: same result).
    uint8_t pendingOut[16];
    uint32_t pendingBytes = 0;
    dio::Overlapped overlapped;
    ASSERT_FALSE(dio::deviceIoControl(file, emulator::kIoctlWaitEvent, nullptr, 0, pendingOut, sizeof pendingOut,
                                      &pendingBytes, &overlapped));
    ASSERT_EQ(dio::lastError(), dio::kErrorIoPending);
    // Starts at 0, so a wait that wrongly succeeded would leave 0 and fail the check after the
    // join.
    std::atomic<uint32_t> waitError{0};
    std::thread waiter([&] {
        uint32_t bytes = 0;
        if (!dio::getOverlappedResult(file, overlapped, &bytes, true))
            waitError = dio::lastError();
    });
    ASSERT_TRUE(dio::closeHandle(file));
    m_files.clear();
    // The thread uses overlapped by reference, so it has to end before that goes out of scope.
    waiter.join();
    EXPECT_EQ(waitError, dio::kErrorOperationAborted);

    uint32_t bytes = 0;
    uint8_t out[16];
    EXPECT_FALSE(dio::deviceIoControl(file, emulator::kIoctlWaitEvent, nullptr, 0, out, sizeof out, &bytes, nullptr));
    EXPECT_EQ(dio::lastError(), dio::kErrorInvalidHandle);
}

TEST_F(DeviceFileTest, EmulatorGoingAwayFailsPendingRequests)
{
    startEmulator();
    m_emulator->plug(kUsbModel);
    const auto file = openRoot(1);
    drainEvents(file);
    uint8_t out[16];
    uint32_t bytes = 0;
    dio::Overlapped overlapped;
    EXPECT_FALSE(
        dio::deviceIoControl(file, emulator::kIoctlWaitEvent, nullptr, 0, out, sizeof out, &bytes, &overlapped));
    ASSERT_EQ(dio::lastError(), dio::kErrorIoPending);
    stopEmulator();
    EXPECT_FALSE(dio::getOverlappedResult(file, overlapped, &bytes, true));
    // A driver that goes away gives kErrorDeviceNotConnected, where closing the handle gives
    // kErrorOperationAborted, so a caller can tell the two apart.
    EXPECT_EQ(dio::lastError(), dio::kErrorDeviceNotConnected);
    // The handle is still open here, but a new request fails the same way as the pending one.
    EXPECT_FALSE(dio::deviceIoControl(file, emulator::kIoctlDriverVersion, nullptr, 0, out, 16, &bytes, nullptr));
    EXPECT_EQ(dio::lastError(), dio::kErrorDeviceNotConnected);
    // The interface was withdrawn with the driver.
    EXPECT_TRUE(palPath(1).empty());
}

TEST_F(DeviceFileTest, CommandsFromOneThreadWhileAnotherWaitsForEvents)
{
    startEmulator();
    const uint64_t device = m_emulator->plug(kUsbModel);
    const auto file = openRoot(1);
    drainEvents(file);

    std::atomic<int> notifications{0};
    std::thread waiter([&] {
        while (notifications < 20)
        {
            // The 10 s limit lets the thread end when an event goes missing; the count then stays
            // below 20 and the final check fails where the test would otherwise hang.
            auto event = nextEvent(file, std::chrono::seconds(10));
            if (!event)
                return;
            if (event->type == emulator::kEventNotification)
                ++notifications;
        }
    });
    for (int i = 0; i < 400; ++i)
    {
        EXPECT_EQ(command(file, device, emulator::kCategorySystem, 0).status, 0u);
        // True for i = 0, 20 and so on up to 380: 20 notifications, the number at which the waiter
        // stops.
        if (i % 20 == 0)
            m_emulator->notify(kUsbModel, 0x200000);
    }
    waiter.join();
    EXPECT_EQ(notifications, 20);
}

// The library's event wait has no deadline and sits beside another thread's
// commands on the same handle: no event may wait for a command to read it,
// and one raised after the last command must still arrive at once.
TEST_F(DeviceFileTest, EventWaitWithoutDeadlineMissesNothingAroundCommands)
{
    startEmulator();
    const uint64_t device = m_emulator->plug(kUsbModel);
    const auto file = openRoot(1);
    drainEvents(file);

    std::mutex mutex;
    std::condition_variable arrived;
    int notifications = 0;
    std::thread waiter([&] {
        for (;;)
        {
            uint8_t out[16] = {};
            uint32_t bytes = 0;
            // Made anew for each wait, so no state of an earlier request carries over.
            dio::Overlapped overlapped;
            bool done =
                dio::deviceIoControl(file, emulator::kIoctlWaitEvent, nullptr, 0, out, sizeof out, &bytes, &overlapped);
            // The call may complete at once, for example with an event already queued; only the
            // pending case needs the second wait.
            if (!done && dio::lastError() == dio::kErrorIoPending)
                done = dio::getOverlappedResult(file, overlapped, &bytes, true);
            if (!done)
                return; // the handle was closed
            // An event record is 16 bytes with its type in the first word; events of other types
            // are passed over.
            if (bytes == 16 && le32(std::vector<uint8_t>(out, out + 16), 0) == emulator::kEventNotification)
            {
                std::lock_guard lock(mutex);
                ++notifications;
                arrived.notify_all();
            }
        }
    });
    // Gives up after 5 s, so a missed event fails the check. The count may already have passed the
    // wanted one, hence at least and not equal.
    const auto waitFor = [&](int count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return notifications >= count; });
    };

    for (int i = 0; i < 400; ++i)
    {
        EXPECT_EQ(command(file, device, emulator::kCategorySystem, 0).status, 0u);
        if (i % 20 == 0)
            m_emulator->notify(kUsbModel, 0x200000);
    }
    EXPECT_TRUE(waitFor(20));
    // Right after the last command, and again once the commands are long over.
    m_emulator->notify(kUsbModel, 0x200000);
    EXPECT_TRUE(waitFor(21));
    // Leaves time for the commands to be well over, so that no answer being read can bring the
    // event along.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_emulator->notify(kUsbModel, 0x200000);
    EXPECT_TRUE(waitFor(22));

    // The waiter has no deadline and ends only when its request fails, so the close has to come
    // before the join.
    ASSERT_TRUE(dio::closeHandle(file));
    m_files.clear();
    waiter.join();
    // Needs no mutex, as the waiter has ended. Exactly 22 also shows that no event was delivered
    // twice.
    EXPECT_EQ(notifications, 22);
}

// Each thread sends on a channel of its own; a wait sent by one thread is
// still cancelled, and waited for, from another.
TEST_F(DeviceFileTest, AWaitSentByOneThreadIsCancelledAndEndedFromAnother)
{
    startEmulator();
    m_emulator->plug(kUsbModel);
    const auto file = openRoot(1);
    drainEvents(file);

    uint8_t out[16] = {};
    uint32_t bytes = 0;
    dio::Overlapped overlapped;
    std::thread sender([&] {
        EXPECT_FALSE(
            dio::deviceIoControl(file, emulator::kIoctlWaitEvent, nullptr, 0, out, sizeof out, &bytes, &overlapped));
        EXPECT_EQ(dio::lastError(), dio::kErrorIoPending);
    });
    // The sending thread is gone before its request is used further: the pending wait has to
    // outlive the thread that sent it.
    sender.join();
    EXPECT_FALSE(dio::getOverlappedResultEx(file, overlapped, &bytes, std::chrono::milliseconds(30)));
    EXPECT_EQ(dio::lastError(), dio::kErrorWaitTimeout);
    ASSERT_TRUE(dio::cancelIoEx(file, &overlapped));
    EXPECT_FALSE(dio::getOverlappedResult(file, overlapped, &bytes, true));
    EXPECT_EQ(dio::lastError(), dio::kErrorOperationAborted);

    // A second wait from another thread gets the next event, read here.
    std::thread again([&] {
        EXPECT_FALSE(
            dio::deviceIoControl(file, emulator::kIoctlWaitEvent, nullptr, 0, out, sizeof out, &bytes, &overlapped));
    });
    // The same Overlapped can be used again because its first request has ended.
    again.join();
    m_emulator->notify(kUsbModel, 0x800000);
    ASSERT_TRUE(dio::getOverlappedResultEx(file, overlapped, &bytes, std::chrono::seconds(5)));
    EXPECT_EQ(bytes, 16u);
    EXPECT_EQ(le32(std::vector<uint8_t>(out, out + 16), 0), emulator::kEventNotification);
    // The second word of the record is the value given to notify().
    EXPECT_EQ(le32(std::vector<uint8_t>(out, out + 16), 4), 0x800000u);
}

// A thread's first request on a handle while the driver leaves its attach
// unanswered is on its way at once, on the handle's first connection, and
// answered there; once the driver has answered the attach, the thread's
// requests go on the connection of its own.
TEST_F(DeviceFileTest, ARequestDoesNotWaitForTheAttachOfItsThreadsConnection)
{
    const auto socket = m_root / "run" / "holding.sock";
    // bind() doesn't create folders, so this comes before the driver, which listens from its
    // constructor on.
    std::filesystem::create_directories(socket.parent_path());
    AttachHoldingDriver driver(socket);
    const std::string path = "\\\\?\\holding\\pal";
    ASSERT_TRUE(dio::publishDeviceInterface(kClass, "0000-pal", path, socket));
    const auto file =
        dio::createFile(path, dio::kGenericRead | dio::kGenericWrite, 0, dio::kOpenAlways, dio::kFileFlagOverlapped);
    ASSERT_NE(file, dio::kInvalidDeviceHandle) << dio::lastError();
    m_files.push_back(file);

    // Sends one request and returns true only if it was pending first and then completed with the
    // 4 bytes of the connection number. Completing at once counts as a failure, as does an error
    // other than pending.
    const auto request = [&](dio::Overlapped& overlapped, uint32_t& connection) {
        uint32_t bytes = 0;
        if (dio::deviceIoControl(file, 0x222008, nullptr, 0, &connection, sizeof connection, &bytes, &overlapped) ||
            dio::lastError() != dio::kErrorIoPending)
            return false;
        return dio::getOverlappedResultEx(file, overlapped, &bytes, std::chrono::seconds(10)) && bytes == 4;
    };
    // The main thread opened the file and so has its first connection; a request from another
    // thread is what makes the handle attach a second one.
    std::thread newcomer([&] {
        dio::Overlapped overlapped;
        // 99 is no connection number here, so an answer that was never written shows.
        uint32_t connection = 99;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(request(overlapped, connection)) << dio::lastError();
        // Far less than the driver's silence could last (the stand-in once
        // waited 10 s for the attach before sending anything).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(connection, 0u);
        // Confirms that the attach was sent and is being held; without this, the 0 above could
        // also mean that none was tried.
        ASSERT_TRUE(driver.waitForAttach());
        // Still unanswered: the next request goes the same way.
        EXPECT_TRUE(request(overlapped, connection)) << dio::lastError();
        EXPECT_EQ(connection, 0u);

        // The reply is already sent when this returns, so the next request can go on connection 1.
        driver.answerAttaches();
        EXPECT_TRUE(request(overlapped, connection)) << dio::lastError();
        EXPECT_EQ(connection, 1u);
    });
    newcomer.join();
    // Closed here, while the local driver still runs and can answer the close.
    ASSERT_TRUE(dio::closeHandle(file));
    m_files.clear();
}
