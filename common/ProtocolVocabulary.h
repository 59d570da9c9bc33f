#pragma once

#include <string>
#include <string_view>

// The words the server and its clients speak: element and attribute names of
// every message, the fixed texts, and the discovery constants. Both programs
// take them from here, so neither spells a name the other does not know.
// Transport and framing are in Framing.h; the control items' names in
// ControlItemNames.h.

namespace protocol {

// ---------------------------------------------------------------------------
// Elements

inline constexpr std::string_view kKeepAliveElement = "keep-alive";
inline constexpr std::string_view kClientDetailsElement = "client-details";
inline constexpr std::string_view kSetElement = "set";
inline constexpr std::string_view kItemElement = "item"; // one value inside a "set"
inline constexpr std::string_view kDeviceSubscribeElement = "device-subscribe";
inline constexpr std::string_view kApprovalElement = "approval";
inline constexpr std::string_view kDeviceArrivalElement = "device-arrival";
inline constexpr std::string_view kDeviceRemovalElement = "device-removal";
inline constexpr std::string_view kClientDiscoveryElement = "client-discovery";
inline constexpr std::string_view kServerAnnouncementElement = "server-announcement";

// ---------------------------------------------------------------------------
// Attributes

inline constexpr std::string_view kAppAttribute = "app";
inline constexpr std::string_view kVersionAttribute = "version";
inline constexpr std::string_view kHostnameAttribute = "hostname";
inline constexpr std::string_view kPortAttribute = "port";
inline constexpr std::string_view kClientKeyAttribute = "client-key";
inline constexpr std::string_view kIdAttribute = "id";
inline constexpr std::string_view kDevidAttribute = "devid";
inline constexpr std::string_view kValueAttribute = "value";
inline constexpr std::string_view kSubscribeAttribute = "subscribe";
inline constexpr std::string_view kTypeAttribute = "type";
inline constexpr std::string_view kAuthorisedAttribute = "authorised";
inline constexpr std::string_view kRemoveAttribute = "remove";

// Values of an approval's "type".
inline constexpr std::string_view kApprovalTypeRequest = "request";
inline constexpr std::string_view kApprovalTypeResponse = "response";

// ---------------------------------------------------------------------------
// Fixed texts: a whole keep-alive, and the beginnings by which the server
// tells a client's commands apart.

inline constexpr std::string_view kKeepAliveText = "<keep-alive/>";
inline constexpr std::string_view kClientDetailsPrefix = "<client-details";
inline constexpr std::string_view kSetCommandPrefix = "<set ";
inline constexpr std::string_view kDeviceSubscribePrefix = "<device-subscribe ";
inline constexpr std::string_view kApprovalCommandPrefix = "<approval ";

// ---------------------------------------------------------------------------
// Discovery: a client broadcasts a "client-discovery" request for this app
// to the discovery ports (Settings.h); a server answers with a
// "server-announcement" carrying its host name and TCP port.

inline constexpr std::string_view kDiscoveryApp = "BRISANE-CONTROL";
inline constexpr int kDiscoveryVersion = 4; // the version a server announces and a client asks for
inline constexpr int kDiscoveryMinVersion = 1;
inline constexpr int kDiscoveryMaxVersion = 4;

// The payload of a discovery request (framed by the caller):
// <client-discovery app="BRISANE-CONTROL" version="4"/>
std::string DiscoveryRequestText(int version = kDiscoveryVersion);

} // namespace protocol
