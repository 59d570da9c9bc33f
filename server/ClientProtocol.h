#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/PairId.h"
#include "common/ProtocolMessages.h"
#include "common/ProtocolVocabulary.h"

// The server's side of the protocol: recognising and parsing what clients
// send, and writing what the server sends (words in ProtocolVocabulary.h,
// message contents in ProtocolMessages.h). Transport and framing
// are the callers' (every message travels in one "Length=" frame).

// Failure texts of the command parsers (thrown as std::runtime_error).
inline constexpr std::string_view kSetParseFailure = "Failed to parse the <set> command";
inline constexpr std::string_view kSubscribeParseFailure = "Failed to parse the <device-subscribe> command";

// ---------------------------------------------------------------------------
// Recognising a TCP payload, in the server's dispatch order

enum class ClientMessageKind
{
    KeepAlive,       // exactly "<keep-alive/>": echo it to the sender
    ClientDetails,   // begins with "<client-details": store and run the handshake
    Set,             // begins with "<set "
    DeviceSubscribe, // begins with "<device-subscribe "
    Approval,        // begins with "<approval "
    Unrecognised     // anything else: fails with "Unrecognised client command"
};

ClientMessageKind RecogniseClientMessage(std::string_view payload);

// ---------------------------------------------------------------------------
// Parsers. Each parses the whole command text with rapidxml. XML that does not
// parse raises rapidxml::parse_error (a std::exception, not a runtime error;
// its what() is the parser's message); so does a text whose elements nest
// more than 64 levels deep ("elements nested too deeply"), which the
// recursive parser could otherwise not survive. A command of the wrong shape raises
// std::runtime_error with the failure text above; a number or boolean that
// does not read raises, through ThrowError (logged first), std::runtime_error
// with "XML unsigned integer parsing error: ", "XML size_t parsing error: " or
// "XML boolean parsing error: " followed by the text.

SetRequest ParseSetCommand(std::string_view text);
SubscribeRequest ParseDeviceSubscribe(std::string_view text);
ApprovalRequest ParseApproval(std::string_view text);

// Client details, parsed with tinyxml2; never throws. Attributes "hostname"
// and "client-key" of the root element (case-sensitive; others ignored).
ClientDetails ParseClientDetails(std::string_view text);

// Whether a discovery payload (the datagram after its 14-character header) is
// a valid request: first node an element "client-discovery" whose first
// attribute is "app" = "BRISANE-CONTROL" and whose next attribute is "version"
// with a number from 1 to 4. Never throws: anything else is false.
bool IsDiscoveryRequest(std::string_view payload);

// The number readers of the command parsers.
// Automatic base, leading blanks and a sign allowed, whole text, 32 bits;
// else throws "XML unsigned integer parsing error: " + text. "" reads 0.
std::uint32_t ReadCommandUint(const char* text);
// The same for 64 bits; else throws "XML size_t parsing error: " + text.
std::uint64_t ReadCommandSize(const char* text);

// ---------------------------------------------------------------------------
// Messages of the server. Write* put the payload into a stream (the caller
// frames it, e.g. between BeginNetworkMessage and FinishNetworkMessage);
// Make*Message return the whole frame.

// <server-announcement app='BRISANE-CONTROL' version='4' hostname='..' port='..'/>
void WriteServerAnnouncement(std::ostream& out, std::string_view hostname, std::uint16_t port);
// <client-details id="<PairId>" />
void WriteClientDetailsReply(std::ostream& out, PairId id);
// <keep-alive/>
void WriteKeepAlive(std::ostream& out);
// <device-arrival>descriptions</device-arrival>
void WriteDeviceArrival(std::ostream& out, std::string_view descriptions);
// <device-removal id="<devid>"/>
void WriteDeviceRemoval(std::ostream& out, std::uint32_t devid);
// <set devid="<devid>">items</set>: a whole bundle or the changed items
void WriteValueBundle(std::ostream& out, std::uint32_t devid, std::string_view items);
// <approval hostname=.. id=.. type=.. authorised=.. [remove="true"]/>, printed
// by rapidxml's printer (quoting and escaping its way, two line feeds after).
void WriteApprovalMessage(std::ostream& out, const ApprovalMessage& message);

std::string MakeServerAnnouncementMessage(std::string_view hostname, std::uint16_t port);
std::string MakeClientDetailsReplyMessage(PairId id);
std::string MakeKeepAliveMessage();
std::string MakeDeviceArrivalMessage(std::string_view descriptions);
std::string MakeDeviceRemovalMessage(std::uint32_t devid);
std::string MakeValueBundleMessage(std::uint32_t devid, std::string_view items);
// The same frame appended to `out`, without building a stream: the device
// thread formats every poll's bundles into strings it keeps.
void AppendValueBundleMessage(std::string& out, std::uint32_t devid, std::string_view items);
std::string MakeApprovalMessage(const ApprovalMessage& message);
