#pragma once

// The frame of every network message, TCP and UDP alike: a 14-byte header
// "Length=" + the payload length as six lower-case hexadecimal digits + one
// blank, followed by the payload (one UTF-8 XML text, no terminator).
//
// Readers take the length after "Length=" as strtoul reads a hexadecimal
// number (leading blanks, a sign and "0x" allowed, either case), only within
// the 14 header bytes; the number must end at a blank and be 1..0xFFFFFF, so
// a peer can never make a reader allocate more than 16 MiB for one message.
// Every writer sends the six-digit form.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

class TcpSocket;

constexpr std::size_t kNetworkHeaderSize = 14;
constexpr std::size_t kMaxNetworkPayload = 0xFFFFFF;
constexpr std::string_view kNetworkHeaderTag = "Length=";

// UDP: a datagram is received into 512 bytes, of which the first 511 count,
// so a datagram frame carries at most 497 payload bytes.
constexpr std::size_t kDatagramBufferSize = 512;
constexpr std::size_t kMaxDatagramText = 511;

// The warning with which a connection that sent a bad header is closed.
constexpr const char* kBadlyFormattedDataText = "Received badly-formatted data";

// Empties the stream, clears its state and writes the 14-character placeholder;
// the caller then writes the payload into the same stream.
void BeginNetworkMessage(std::ostringstream& stream);
// Overwrites the placeholder with the header and returns the whole frame.
// Throws (ThrowError) "Invalid network data length: " + length when the
// payload is longer than 0xFFFFFF bytes.
std::string FinishNetworkMessage(std::ostringstream& stream);
// Begin + payload + Finish in one call.
std::string FrameNetworkMessage(std::string_view payload);

// The payload length of a header (the first 14 bytes of `header`), or nothing
// when it is not "Length=" + a hexadecimal number ended by a blank within
// the 14 bytes with a length of 1..0xFFFFFF, or `size` is below 14.
std::optional<std::size_t> ParseNetworkHeader(const char* header, std::size_t size);

// How reading one frame from a TCP connection ended.
enum class FrameResult
{
    Message,   // a whole frame arrived; the payload is set
    Closed,    // the peer closed, the socket failed or timed out, or it was shut down
    Malformed, // the header was refused: log kBadlyFormattedDataText and close
    TooSlow,   // the frame did not complete within its time (FrameTimeLimit)
    TooLarge   // the header announced more than the reader takes (FrameSizeLimit)
};

// How long a peer may take over one frame. Waiting for a frame to begin is
// left to the socket's own receive time-out; once its first byte is in, the
// whole frame must arrive within `frame`, so a peer that trickles bytes
// cannot hold its reader for good. With a `deadline`, the frame must also be
// complete by then (from before its first byte).
struct FrameTimeLimit
{
    std::chrono::milliseconds frame;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// How large a frame a reader takes: up to `payload` bytes, and more (up to
// kMaxNetworkPayload) only when `allowLarger`, asked with the announced
// length, says so. A frame refused that way ends the read before any of its
// payload is read: it costs the reader nothing.
struct FrameSizeLimit
{
    std::size_t payload = kMaxNetworkPayload;
    std::function<bool(std::size_t)> allowLarger;
};

// A frame at the start of bytes already in hand (a look at a socket that
// takes nothing off it, say), judged by the rules ReceiveNetworkMessage
// reads by: the header, the size limit and the zero byte that ends the text.
struct BufferedFrame
{
    FrameResult result = FrameResult::Message; // Message, Malformed or TooLarge
    bool whole = false;                        // Message: the header and the whole payload are in hand
    std::size_t length = 0;                    // the payload length announced, once the header is in
    std::string payload;                       // whole: the text as ReceiveNetworkMessage hands it on
};
BufferedFrame LookAtBufferedFrame(std::string_view bytes, const FrameSizeLimit& size);

// Reads one frame: 14 header bytes, then the payload, repeating partial
// reads. The payload is handed on as a text: a zero byte inside it ends it.
FrameResult ReceiveNetworkMessage(TcpSocket& socket, std::string& payload);
// The same within a time limit.
FrameResult ReceiveNetworkMessage(TcpSocket& socket, std::string& payload, const FrameTimeLimit& limit);
// The same within a time and a size limit.
FrameResult ReceiveNetworkMessage(TcpSocket& socket, std::string& payload, const FrameTimeLimit& limit,
                                  const FrameSizeLimit& size);

// The payload of a discovery datagram of `received` bytes (the result of the
// receive, at most 512): only its first 511 bytes count; it is accepted when
// it holds a valid header whose length plus 14 equals that size exactly.
// The payload text ends at a zero byte. Nothing for any other datagram.
std::optional<std::string> ParseDatagram(const char* data, std::size_t received);
