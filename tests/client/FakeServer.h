#pragma once

// A scripted server for the client's tests: a TCP listener on loopback that
// accepts connections and collects the framed messages each one sends, and
// a UDP socket that answers discovery datagrams with an announcement.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace clienttest {

std::string frame(const std::string& body);

// One accepted connection: its messages, in order.
class FakePeer
{
public:
    explicit FakePeer(int fd);
    ~FakePeer();

    // Waits for the next message (keep-alives included); empty on time-out.
    std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the next message that is not a keep-alive.
    std::string nextNonKeepAlive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void sendRaw(const std::string& bytes);
    void send(const std::string& body) { sendRaw(frame(body)); }
    void close();
    // True once the client closed its side.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::size_t keepAlives() const { return m_keepAlives.load(); }
    // Answers every keep-alive with one (as the server does).
    void setEchoKeepAlive(bool echo) { m_echo = echo; }

private:
    void readLoop();

    int m_fd;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_messages;
    bool m_closed = false;
    std::atomic<std::size_t> m_keepAlives{0};
    std::atomic<bool> m_echo{true};
    std::mutex m_sendMutex;
};

class FakeServer
{
public:
    FakeServer();
    ~FakeServer();
    std::uint16_t port() const { return m_port; }
    // Waits for the next accepted connection.
    std::shared_ptr<FakePeer> accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::size_t accepted() const { return m_accepted.load(); }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::shared_ptr<FakePeer>> m_peers;
    std::vector<std::shared_ptr<FakePeer>> m_all;
    std::atomic<std::size_t> m_accepted{0};
    std::atomic<bool> m_stop{false};
};

// A listener that never answers: a backlog of 0 taken by one connection that
// is never accepted, so the kernel drops every further connect's SYN and a
// connect to it waits for the SYN retries (minutes), as at a wedged server.
class WedgedListener
{
public:
    WedgedListener();
    ~WedgedListener();
    WedgedListener(const WedgedListener&) = delete;
    WedgedListener& operator=(const WedgedListener&) = delete;
    std::uint16_t port() const { return m_port; }
    // How many sockets of this machine wait in a connect to it (SYN sent,
    // none answered), as /proc/net/tcp lists them.
    std::size_t pendingConnects() const;

private:
    int m_fd = -1;
    int m_filler = -1;
    std::uint16_t m_port = 0;
};

// A server that accepts one connection and never reads from it, as a wedged
// server whose buffer is full: the receive buffer and the segments it takes
// are as small as the kernel allows, so a client's sends fill what the
// kernels hold for it after a few dozen kilobytes. It still sends what it is
// given, and a keep-alive every second, so a client's receive time-out does
// not end the connection: only what the client sends goes unread.
class NonReadingServer
{
public:
    NonReadingServer();
    ~NonReadingServer();
    NonReadingServer(const NonReadingServer&) = delete;
    NonReadingServer& operator=(const NonReadingServer&) = delete;
    std::uint16_t port() const { return m_port; }
    // Waits for the connection.
    bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void send(const std::string& body);
    // The bytes the client sent that wait unread.
    std::size_t unread() const;

private:
    int m_fd = -1;
    int m_peer = -1;
    std::uint16_t m_port = 0;
    std::mutex m_sendMutex;
    std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stop = false;
    std::thread m_talker;
};

// Answers each discovery datagram with `announcement` (framed), from its port.
class FakeResponder
{
public:
    // On `port` of loopback (0: one of the system's choice).
    explicit FakeResponder(std::uint16_t port = 0);
    ~FakeResponder();
    std::uint16_t port() const { return m_port; }
    void setAnnouncement(const std::string& body);
    // Waits for the n-th received datagram (1-based); its bytes.
    std::string waitDatagram(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::size_t received();
    // Sends raw bytes to the client's discovery socket (the last sender).
    void sendToLastSender(const std::string& bytes);

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_datagrams;
    std::string m_announcement;
    sockaddr_in m_last{};
    bool m_haveLast = false;
    std::atomic<bool> m_stop{false};
};

} // namespace clienttest
