// What the built library shows the outside: its exports, its trace output,
// and a driver that fails before any device command.
#include "pal-impl/common/Trace.h"
#include "pal-impl/dice/DiceRootDriverWin.h"

#include "platform/DeviceInterfaces.h"
#include "platform/DeviceIoProtocol.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// Goes from the directory of the test binary to its sibling lib, so the build has to keep those
// two directories next to each other.
std::filesystem::path libraryPath()
{
    return testsupport::binDir().parent_path() / "lib" / "libKestrovanPal64.so";
}

TEST(LibraryExports, OnlyThePublicInterfaceIsVisible)
{
    // A null handle must end the test here: on glibc null equals RTLD_DEFAULT, and dlsym would
    // then search the whole process instead of this library.
    void* library = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // dlsym knows only mangled names, so a changed signature needs a new string here. C2 and D2
    // are the constructors and destructors that a host's derived class calls for its base part.
    const char* exported[] = {
        "_ZN3Pal6System12createSystemEPNS_14SystemDelegateE", // Pal::System::createSystem
        "_ZN3Pal14SystemDelegateC2Ev",
        "_ZN3Pal14SystemDelegateD2Ev",
        "_ZN3Pal14DeviceDelegateC2Ev",
        "_ZN3Pal14DeviceDelegateD2Ev",
        "_ZN3Pal14DeviceDelegate17bufferSizeChangedEv",
        "_ZN3Pal14SystemDelegate17supportsUsbDeviceEj",
        "_ZTVN3Pal6DeviceE",
        "_ZTIN3Pal6SystemE",
    };
    for (const char* name : exported)
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    // A string that no longer matches its function is also not found, so these must follow each
    // change of signature.
    const char* hidden[] = {
        "_ZN3Pal10DeviceBase4initEv", // Pal::DeviceBase::init
        "_ZN3Pal5crc32EPKhmj",        // Pal::crc32
        "_ZN3Pal22createTransportManagerENS_13TransportTypeEPNS_14SystemDelegateE",
        "_ZN8platform8deviceio10createFileERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEjjjj",
    };
    for (const char* name : hidden)
        EXPECT_EQ(dlsym(library, name), nullptr) << name;
    dlclose(library);
}

TEST(TraceOutput, GoesToTheConsumerOnlyWhenEnabled)
{
    testsupport::TempDir dir("pal-trace");
    const auto file = dir.path() / "trace.txt";
    setenv("KESTROVAN_PAL_TRACE_FILE", file.c_str(), 1);

    // The number after the colon is a level ceiling: with 4, Information is written and Verbose is
    // not.
    setenv("KESTROVAN_PAL_TRACE", "0x4000001:4", 1);
    Pal::Trace::configureFromEnvironment();
    PAL_TRACE_FLOW(Pal::Trace::Level::Information, "flow " << 1);
    PAL_TRACE_FLOW(Pal::Trace::Level::Verbose, "too detailed");
    PAL_TRACE_ERROR("error " << 2);

    setenv("KESTROVAN_PAL_TRACE", "0x1:1", 1); // errors need level 2
    // A changed variable takes effect through this call, which is why each change of the setting
    // is followed by one.
    Pal::Trace::configureFromEnvironment();
    PAL_TRACE_ERROR("unseen error");
    unsetenv("KESTROVAN_PAL_TRACE");
    Pal::Trace::configureFromEnvironment();
    PAL_TRACE_FLOW(Pal::Trace::Level::Critical, "unseen flow");
    unsetenv("KESTROVAN_PAL_TRACE_FILE");

    // The texts looked for end in a newline but begin with a space, which leaves open what a trace
    // line holds before its kind.
    const std::string text = testsupport::readFile(file);
    EXPECT_NE(text.find(" flow flow 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" error error 2\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("too detailed"), std::string::npos);
    EXPECT_EQ(text.find("unseen"), std::string::npos);
}

// A driver that accepts the open and fails every request.
class FailingDriver
{
public:
    // Listens before the thread starts, so a client can connect as soon as the constructor
    // returns, even if serve() has not reached accept yet.
    explicit FailingDriver(const std::filesystem::path& socketPath)
    {
        // SOCK_SEQPACKET keeps message boundaries, so serve() can take one recv as one whole
        // packet.
        m_listen = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listen, 4), 0);
        m_thread = std::thread([this] { serve(); });
    }
    ~FailingDriver()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        // Shutting down the listening socket ends a waiting accept, but not a connection already
        // accepted: then the join waits until the client closes.
        m_thread.join();
    }

private:
    void serve()
    {
        namespace proto = platform::deviceio::protocol;
        const int client = ::accept(m_listen, nullptr, nullptr);
        if (client < 0)
            return;
        uint8_t packet[proto::kMaxPacket];
        for (;;)
        {
            const ssize_t size = ::recv(client, packet, sizeof packet, 0);
            proto::Header header;
            if (size <= 0 || !proto::readHeader(packet, size_t(size), header))
                break;
            // The reply repeats the request's id. Only an ioctl gets an error code, so the open
            // succeeds and the version request is the first to fail.
            proto::Header reply{proto::kReply, header.id, 0, 0};
            if (header.type == proto::kIoctl)
                reply.a = 31; // ERROR_GEN_FAILURE
            const auto out = proto::makePacket(reply, nullptr, 0);
            ::send(client, out.data(), out.size(), MSG_NOSIGNAL);
            // Checked after the send, so that the close request is answered too.
            if (header.type == proto::kClose)
                break;
        }
        ::close(client);
    }

    int m_listen = -1;
    std::thread m_thread;
};

TEST(DriverVersion, AFailedVersionRequestIsReported)
{
    testsupport::TempDir dir("pal-version");
    setenv("KESTROVAN_SYSROOT", (dir.path() / "root").c_str(), 1);
    const auto socket = dir.path() / "driver.sock";
    // Declared before root, so root is destroyed first and the thread is not left waiting for a
    // client that still exists.
    FailingDriver driver(socket);
    const std::string path = "\\\\?\\ROOT#FAILING#0000\\pal";
    ASSERT_TRUE(platform::deviceio::publishDeviceInterface(
        {0x429A7462, 0xF176, 0x411E, {0x8D, 0xA9, 0xAE, 0x6C, 0x0A, 0x25, 0x80, 0x98}}, "failing", path, socket));
    auto root = std::make_shared<Pal::DiceRootDriverWin>(nullptr, path);
    try
    {
        root->open();
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Error requesting driver version");
    }
    EXPECT_FALSE(root->isOpen());
    unsetenv("KESTROVAN_SYSROOT");
}

} // namespace
