#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// The 14-byte "Length=" header and the payload.
std::string frame(std::string_view payload);
// A client's details message: who it is, as every client must say first.
std::string detailsOf(const std::string& hostname, const std::string& clientKey);

// A scripted client of the server's TCP protocol: connects, sends framed
// messages (or raw bytes) and reads the server's frames one by one.
class ProtocolClient
{
public:
    // Connects to 127.0.0.1:port, from `sourceAddress` when given (e.g.
    // kRemoteAddress of Ports.h to play a client on another machine, in a
    // network that has it). `receiveBuffer`, when not 0, is the socket's
    // receive buffer in bytes, set before it connects (a reader that the
    // server cannot send a large message to at once). Throws on failure.
    explicit ProtocolClient(std::uint16_t port, const std::string& sourceAddress = {}, int receiveBuffer = 0);
    ~ProtocolClient();
    ProtocolClient(const ProtocolClient&) = delete;
    ProtocolClient& operator=(const ProtocolClient&) = delete;

    void send(std::string_view payload) { sendRaw(frame(payload)); }
    void sendRaw(std::string_view bytes);
    // Sends a keep-alive every `period` from a thread of its own until the
    // connection ends, as a program's client does: a server with the shipped
    // keep-alive time-out keeps this client however long a loaded machine
    // makes the test's waits between its reads. The echoes of those
    // keep-alives are not returned by the reads (a keep-alive the test sends
    // itself is still echoed to it).
    void keepAlive(std::chrono::milliseconds period = 2s);
    // The client-details message of a GUI.
    void sendDetails(const std::string& hostname, const std::string& clientKey);

    // The next frame's payload; nothing when none arrives in time or the
    // connection closed.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 10s);
    // Skips frames until one satisfies `match`; nothing when none does in time.
    std::optional<std::string> receiveMatching(const std::function<bool(const std::string&)>& match,
                                               std::chrono::milliseconds timeout = 10s);
    std::optional<std::string> receiveStartingWith(std::string_view prefix, std::chrono::milliseconds timeout = 10s);
    // Reads up to the first frame that starts with `marker`: the frames that
    // came before it, or nothing when the marker does not come in time.
    std::optional<std::vector<std::string>> receiveUpTo(std::string_view marker,
                                                        std::chrono::milliseconds timeout = 10s);
    // Sends a keep-alive and reads up to its echo: true when the echo is the
    // next frame. The server sends a client's frames in the order it queued
    // them and handles the client's commands in order on one thread, so
    // whatever it queued for this client before the keep-alive came (such as
    // the answers to commands sent before it) arrives before the echo.
    bool nothingBeforeKeepAlive(std::chrono::milliseconds timeout = 10s);
    // True when the server closes the connection within `timeout` (frames
    // that arrive meanwhile are dropped).
    bool waitForClose(std::chrono::milliseconds timeout = 10s);
    // Ends the connection abruptly (reset), as a peer that has gone.
    void reset();
    // Shuts both directions down at once, which also ends a send that
    // another thread waits in (a flood the server reads no more of); the
    // socket is closed with the client.
    void shutdownBoth();
    // Ends the sending side only and reads on, as a one-shot query piped
    // into a socket tool does.
    void endSending();
    // Ends this side of the connection and returns once the server's system
    // has acknowledged the end (the server can then see that the peer has
    // left, whether or not it has read that yet); false when that does not
    // happen within `timeout`. The socket is closed either way.
    bool leave(std::chrono::milliseconds timeout = 10s);

    // True once the server has closed the connection (or it was reset).
    bool closed() const { return m_closed; }
    std::uint16_t localPort() const { return m_localPort; }

private:
    // Reads what arrives within the time left; false on close or time-out.
    bool fill(std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> takeFrame();

    // Ends the keep-alive thread (before the socket closes).
    void stopKeepingAlive();

    int m_fd = -1;
    bool m_closed = false;
    std::mutex m_sendMutex; // a frame of the test's and a keep-alive never interleave
    std::mutex m_keepAliveMutex;
    std::condition_variable m_keepAliveStop;
    bool m_keepingAlive = false;
    std::atomic<int> m_ownEchoes{0}; // keep-alives of the thread not yet echoed
    std::thread m_keepAliveThread;
    std::uint16_t m_localPort = 0;
    std::string m_buffer;
};

// Sends one datagram to 127.0.0.1:port and returns the first answer's bytes,
// or nothing when none arrives within `timeout`.
std::optional<std::string> exchangeDatagram(std::uint16_t port, std::string_view datagram,
                                            std::chrono::milliseconds timeout = 3s);

// A discovery request as the GUI sends it (framed).
std::string discoveryRequest(std::string_view app = "BRISANE-CONTROL", std::string_view version = "4");

} // namespace testsupport
