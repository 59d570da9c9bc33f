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

inline constexpr std::string_view KeepAliveElement = "keep-alive";
inline constexpr std::string_view ClientDetailsElement = "client-details";
inline constexpr std::string_view SetElement = "set";
inline constexpr std::string_view ItemElement = "item"; // one value inside a "set"
inline constexpr std::string_view DeviceSubscribeElement = "device-subscribe";
inline constexpr std::string_view ApprovalElement = "approval";
inline constexpr std::string_view DeviceArrivalElement = "device-arrival";
inline constexpr std::string_view DeviceRemovalElement = "device-removal";
inline constexpr std::string_view ClientDiscoveryElement = "client-discovery";
inline constexpr std::string_view ServerAnnouncementElement = "server-announcement";

// ---------------------------------------------------------------------------
// Attributes

inline constexpr std::string_view AppAttribute = "app";
inline constexpr std::string_view VersionAttribute = "version";
inline constexpr std::string_view HostnameAttribute = "hostname";
inline constexpr std::string_view PortAttribute = "port";
inline constexpr std::string_view ClientKeyAttribute = "client-key";
inline constexpr std::string_view IdAttribute = "id";
inline constexpr std::string_view DevidAttribute = "devid";
inline constexpr std::string_view ValueAttribute = "value";
inline constexpr std::string_view SubscribeAttribute = "subscribe";
inline constexpr std::string_view TypeAttribute = "type";
inline constexpr std::string_view AuthorisedAttribute = "authorised";
inline constexpr std::string_view RemoveAttribute = "remove";

// Values of an approval's "type".
inline constexpr std::string_view ApprovalTypeRequest = "request";
inline constexpr std::string_view ApprovalTypeResponse = "response";

// ---------------------------------------------------------------------------
// Fixed texts: a whole keep-alive, and the beginnings by which the server
// tells a client's commands apart.

inline constexpr std::string_view KeepAliveText = "<keep-alive/>";
inline constexpr std::string_view ClientDetailsPrefix = "<client-details";
inline constexpr std::string_view SetCommandPrefix = "<set ";
inline constexpr std::string_view DeviceSubscribePrefix = "<device-subscribe ";
inline constexpr std::string_view ApprovalCommandPrefix = "<approval ";

// ---------------------------------------------------------------------------
// Discovery: a client broadcasts a "client-discovery" request for this app
// to the discovery ports (Settings.h); a server answers with a
// "server-announcement" carrying its host name and TCP port.

inline constexpr std::string_view DiscoveryApp = "BRISANE-CONTROL";
inline constexpr int DiscoveryVersion = 4; // the version a server announces and a client asks for
inline constexpr int DiscoveryMinVersion = 1;
inline constexpr int DiscoveryMaxVersion = 4;

// The payload of a discovery request (framed by the caller):
// <client-discovery app="BRISANE-CONTROL" version="4"/>
std::string DiscoveryRequestText(int version = DiscoveryVersion);

} // namespace protocol
