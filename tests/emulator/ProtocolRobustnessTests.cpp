// A client that sends what the stand-in never would: the emulator drops it
// and goes on serving the others.

#include "tests/emulator/EmulatorTest.h"

#include "platform/DeviceIoProtocol.h"

#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace emutest;
namespace proto = platform::deviceio::protocol;

namespace {

int connectRaw(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The next packet, or an empty vector when the emulator closed the connection.
std::vector<uint8_t> receive(int fd)
{
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0)
        return {0xFF};
    std::vector<uint8_t> packet(proto::kMaxPacket);
    const ssize_t n = ::recv(fd, packet.data(), packet.size(), 0);
    packet.resize(n > 0 ? size_t(n) : 0);
    return packet;
}

// Sends a packet and returns the header of the answer (type 0 when the
// connection closed instead).
proto::Header ask(int fd, const std::vector<uint8_t>& packet, std::vector<uint8_t>* body = nullptr)
{
    ::send(fd, packet.data(), packet.size(), 0);
    const auto reply = receive(fd);
    proto::Header header;
    if (!proto::readHeader(reply.data(), reply.size(), header))
        return {};
    if (body != nullptr)
        body->assign(reply.begin() + proto::kHeaderSize, reply.end());
    return header;
}

std::vector<uint8_t> openPacket(const std::string& path)
{
    std::vector<uint8_t> body(8, 0);
    proto::putU32(body.data(), dio::kOpenExisting);
    body.insert(body.end(), path.begin(), path.end());
    return proto::makePacket({proto::kOpen, 0, dio::kGenericRead, 0}, body.data(), body.size());
}

std::vector<uint8_t> attachPacket(const void* token, size_t size)
{
    return proto::makePacket({proto::kAttach, 0, 0, 0}, token, size);
}

} // namespace

class ProtocolRobustnessTest : public EmulatorTest
{};

TEST_F(ProtocolRobustnessTest, MalformedPacketsEndOnlyTheirOwnConnection)
{
    startEmulator();
    const uint64_t device = m_emulator->plug(kUsbModel);
    const auto file = openRoot(1);

    struct Case
    {
        const char* what;
        std::vector<uint8_t> packet;
    };
    const Case cases[] = {
        {"shorter than a header", {1, 2, 3}},
        {"unknown type", proto::makePacket({99, 1, 0, 0}, nullptr, 0)},
    };
    for (const auto& c : cases)
    {
        const int fd = connectRaw(m_emulator->socketPath());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.packet.data(), c.packet.size(), 0), ssize_t(c.packet.size()));
        EXPECT_TRUE(receive(fd).empty()) << c.what << ": the connection is closed";
        ::close(fd);
    }

    // A request before the open is answered with an invalid handle; an open
    // of a path nobody publishes fails and ends the connection.
    {
        const int fd = connectRaw(m_emulator->socketPath());
        ASSERT_GE(fd, 0);
        const auto ioctl = proto::makePacket({proto::kIoctl, 5, emulator::kIoctlDriverVersion, 16}, nullptr, 0);
        ::send(fd, ioctl.data(), ioctl.size(), 0);
        auto reply = receive(fd);
        proto::Header header;
        ASSERT_TRUE(proto::readHeader(reply.data(), reply.size(), header));
        EXPECT_EQ(header.id, 5u);
        EXPECT_EQ(header.a, dio::kErrorInvalidHandle);

        std::vector<uint8_t> body(8, 0);
        const std::string path = "\\\\?\\nobody\\pal";
        body.insert(body.end(), path.begin(), path.end());
        const auto open = proto::makePacket({proto::kOpen, 0, 0, 0}, body.data(), body.size());
        ::send(fd, open.data(), open.size(), 0);
        reply = receive(fd);
        ASSERT_TRUE(proto::readHeader(reply.data(), reply.size(), header));
        EXPECT_EQ(header.a, dio::kErrorFileNotFound);
        EXPECT_TRUE(receive(fd).empty());
        ::close(fd);
    }

    // Commands too short for their header or payload get errors, not crashes.
    uint8_t out[64];
    uint32_t bytes = 0;
    const uint8_t shortHeader[8] = {};
    EXPECT_FALSE(dio::deviceIoControl(file, emulator::kIoctlCommand, shortHeader, sizeof shortHeader, out, sizeof out,
                                      &bytes, nullptr));
    EXPECT_EQ(dio::lastError(), dio::kErrorInvalidParameter);
    EXPECT_EQ(command(file, device, emulator::kCategoryNvm, 6, Payload().u32(0).bytes, 8).status,
              uint32_t(emulator::kStatusBadArgument));
    EXPECT_EQ(command(file, device, emulator::kCategoryApplication, 0, {}, 8).status,
              uint32_t(emulator::kStatusBadArgument));

    // The well-behaved client was never disturbed.
    EXPECT_EQ(command(file, device, emulator::kCategorySystem, 0).status, 0u);
}

TEST_F(ProtocolRobustnessTest, FurtherChannelsNeedTheFilesTokenAndEndWithIt)
{
    startEmulator();
    m_emulator->plug(kUsbModel);
    const int primary = connectRaw(m_emulator->socketPath());
    ASSERT_GE(primary, 0);
    std::vector<uint8_t> token;
    const auto opened = ask(primary, openPacket(palPath(1)), &token);
    ASSERT_EQ(opened.a, dio::kErrorSuccess);
    ASSERT_EQ(opened.b, 8u);
    ASSERT_EQ(token.size(), 8u);
    const uint64_t value = proto::getU64(token.data());

    // A token no open file has, a body of the wrong size, or a second attach
    // are refused, and end that connection only.
    uint8_t wrong[8];
    proto::putU64(wrong, value ^ 1);
    struct Case
    {
        const char* what;
        bool attachFirst;
        std::vector<uint8_t> packet;
        uint32_t error;
    };
    const Case cases[] = {
        {"unknown token", false, attachPacket(wrong, 8), dio::kErrorInvalidHandle},
        {"short token", false, attachPacket(token.data(), 4), dio::kErrorInvalidParameter},
        {"second attach", true, attachPacket(token.data(), 8), dio::kErrorInvalidParameter},
    };
    for (const auto& c : cases)
    {
        const int fd = connectRaw(m_emulator->socketPath());
        ASSERT_GE(fd, 0);
        if (c.attachFirst)
        {
            ASSERT_EQ(ask(fd, attachPacket(token.data(), 8)).a, dio::kErrorSuccess) << c.what;
        }
        EXPECT_EQ(ask(fd, c.packet).a, c.error) << c.what;
        EXPECT_TRUE(receive(fd).empty()) << c.what << ": the connection is closed";
        ::close(fd);
    }

    // Attached, a channel serves requests of the file, and is no second open.
    const int channel = connectRaw(m_emulator->socketPath());
    ASSERT_GE(channel, 0);
    ASSERT_EQ(ask(channel, attachPacket(token.data(), 8)).a, dio::kErrorSuccess);
    const auto version =
        ask(channel, proto::makePacket({proto::kIoctl, 7, emulator::kIoctlDriverVersion, 16}, nullptr, 0));
    EXPECT_EQ(version.type, uint32_t(proto::kReply));
    EXPECT_EQ(version.id, 7u);
    EXPECT_EQ(version.a, dio::kErrorSuccess);
    EXPECT_EQ(version.b, 16u);
    EXPECT_EQ(dio::createFile(palPath(1), dio::kGenericRead, 0, dio::kOpenExisting, 0), dio::kInvalidDeviceHandle);
    EXPECT_EQ(dio::lastError(), dio::kErrorSharingViolation);

    // Closing a channel leaves the file open; closing the file ends its channels.
    const int second = connectRaw(m_emulator->socketPath());
    ASSERT_EQ(ask(second, attachPacket(token.data(), 8)).a, dio::kErrorSuccess);
    EXPECT_EQ(ask(second, proto::makePacket({proto::kClose, 3, 0, 0}, nullptr, 0)).a, dio::kErrorSuccess);
    EXPECT_TRUE(receive(second).empty());
    ::close(second);
    EXPECT_EQ(ask(primary, proto::makePacket({proto::kIoctl, 8, emulator::kIoctlDriverVersion, 16}, nullptr, 0)).a,
              dio::kErrorSuccess);
    EXPECT_EQ(ask(primary, proto::makePacket({proto::kClose, 9, 0, 0}, nullptr, 0)).a, dio::kErrorSuccess);
    EXPECT_TRUE(receive(channel).empty());
    ::close(channel);
    ::close(primary);
    const auto file = dio::createFile(palPath(1), dio::kGenericRead, 0, dio::kOpenExisting, 0);
    EXPECT_NE(file, dio::kInvalidDeviceHandle);
    dio::closeHandle(file);
}

TEST_F(ProtocolRobustnessTest, StaleInterfaceEntriesAreReplacedAtStart)
{
    // An emulator killed earlier left its entry behind.
    const auto guid = *dio::parseGuid(emulator::kInterfaceClassGuids[0]);
    ASSERT_TRUE(dio::publishDeviceInterface(guid, "0000-pal", emulator::Emulator::devicePath(0), m_root / "dead.sock"));
    startEmulator();
    EXPECT_TRUE(palPath(0).empty());
    m_emulator->plug(kUsbModel);
    EXPECT_FALSE(palPath(1).empty());
}
