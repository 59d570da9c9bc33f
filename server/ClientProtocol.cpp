#include "server/ClientProtocol.h"
#include "common/XmlNesting.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>
#include <tinyxml2.h>

#include "common/Framing.h"
#include "common/Logging.h"
#include "server/model/XmlElement.h"
#include "server/model/XmlValueParsers.h"

using namespace protocol;

namespace {

using XmlDocument = rapidxml::xml_document<char>;
using XmlNode = rapidxml::xml_node<char>;
using XmlAttribute = rapidxml::xml_attribute<char>;

// rapidxml parses in place: a private, zero-terminated copy of the text.
std::vector<char> ParseBuffer(std::string_view text)
{
    // Sized once with its terminator: appending it to a full vector would
    // double the buffer of a large command.
    std::vector<char> buffer;
    buffer.reserve(text.size() + 1);
    buffer.assign(text.begin(), text.end());
    buffer.push_back('\0');
    return buffer;
}

std::string_view NameOf(const XmlNode* node)
{
    return {node->name(), node->name_size()};
}

std::string_view NameOf(const XmlAttribute* attribute)
{
    return {attribute->name(), attribute->name_size()};
}

// A value is a text up to its first zero byte, as a payload is: a character
// reference such as "&#0;" puts a zero into the parsed value, which must not
// reach host names or item values (nor the messages written from them).
std::string_view ValueOf(const XmlAttribute* attribute)
{
    return attribute->value();
}

const XmlNode* RootElement(const XmlDocument& document)
{
    const XmlNode* root = document.first_node();
    return root != nullptr && root->type() == rapidxml::node_element ? root : nullptr;
}

// The tree of a parse costs far more than its text: a node takes 96 bytes
// and an attribute 56, so a text of tiny elements ("<a/>", four bytes) would
// cost 24 times its size, a set of the smallest items nine. Beyond the
// parser's own first block (in the document), a parse may take
// kParseAllowanceFloor plus kParseBytesPerTextByte for each byte of the text:
// any set whose items average 52 bytes or more stays within it, and so does
// any set of fewer than 11,000 items of the GUI's own form (29 bytes and
// more each). A text that needs more is refused as a parse error. The
// allowance is the parsing thread's: the parser's allocation hook takes no
// context.
constexpr std::size_t kParseAllowanceFloor = 1024 * 1024;
constexpr std::size_t kParseBytesPerTextByte = 4;
constexpr const char* kParseTooLargeText = "command too large to parse";
thread_local std::size_t t_parseAllowance = 0;

void* AllocateWithinAllowance(std::size_t size)
{
    if (size > t_parseAllowance)
        throw rapidxml::parse_error(kParseTooLargeText, nullptr);
    t_parseAllowance -= size;
    return new char[size];
}

void FreeParseBlock(void* block)
{
    delete[] static_cast<char*>(block);
}

// Parses the zero-terminated buffer in place (rapidxml::parse_error on
// failure, also for texts nested too deeply or whose tree would take more
// than their allowance).
void Parse(XmlDocument& document, std::vector<char>& buffer)
{
    if (NestsDeeperThan(buffer.data(), kMaxXmlElementDepth))
        throw rapidxml::parse_error("elements nested too deeply", buffer.data());
    document.set_allocator(AllocateWithinAllowance, FreeParseBlock);
    t_parseAllowance = kParseAllowanceFloor + kParseBytesPerTextByte * buffer.size();
    document.parse<0>(buffer.data());
}

[[noreturn]] void Fail(std::string_view text)
{
    throw std::runtime_error(std::string(text));
}

bool ReadBool(const XmlAttribute* attribute)
{
    bool value = false;
    parseXmlBool(value, attribute->value());
    return value;
}

bool IsCSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// atoi's reading: blanks, a sign, decimal digits up to the first other
// character; no digits give 0. Saturates instead of overflowing.
long long ReadLeadingDecimal(const char* text)
{
    while (IsCSpace(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = (*text++ == '-');
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
    {
        if (value < LLONG_MAX / 10)
            value = value * 10 + (*text - '0');
    }
    return negative ? -value : value;
}

template <typename Writer>
std::string Framed(Writer&& write)
{
    std::ostringstream stream;
    BeginNetworkMessage(stream);
    write(stream);
    return FinishNetworkMessage(stream);
}

const char* BoolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

ClientMessageKind RecogniseClientMessage(std::string_view payload)
{
    if (payload == kKeepAliveText)
        return ClientMessageKind::KeepAlive;
    if (payload.starts_with(kClientDetailsPrefix))
        return ClientMessageKind::ClientDetails;
    if (payload.starts_with(kSetCommandPrefix))
        return ClientMessageKind::Set;
    if (payload.starts_with(kDeviceSubscribePrefix))
        return ClientMessageKind::DeviceSubscribe;
    if (payload.starts_with(kApprovalCommandPrefix))
        return ClientMessageKind::Approval;
    return ClientMessageKind::Unrecognised;
}

std::uint32_t ReadCommandUint(const char* text)
{
    std::uint32_t value = 0;
    parseXmlUint(value, text);
    return value;
}

std::uint64_t ReadCommandSize(const char* text)
{
    if (text == nullptr)
        text = "";
    // strtoull is the reading the protocol was defined with: blanks, a sign
    // (a minus negates modulo 2^64), base from the prefix.
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno == ERANGE || end == nullptr || *end != '\0')
        ThrowError(BeginError() << "XML size_t parsing error: " << text);
    return static_cast<std::uint64_t>(value);
}

SetRequest ParseSetCommand(std::string_view text)
{
    std::vector<char> buffer = ParseBuffer(text);
    XmlDocument document;
    Parse(document, buffer);

    // The prefix "<set " chose this parser; the root's name is not examined.
    const XmlNode* root = RootElement(document);
    if (root == nullptr)
        Fail(kSetParseFailure);
    const XmlAttribute* devid = root->first_attribute();
    if (devid == nullptr || NameOf(devid) != kDevidAttribute)
        Fail(kSetParseFailure);

    SetRequest request;
    request.deviceId = ReadCommandUint(devid->value());

    const XmlNode* child = root->first_node();
    if (child == nullptr)
        Fail(kSetParseFailure);
    // The request is sized once: a vector that doubles as it fills holds up
    // to twice what a large set needs.
    std::size_t count = 0;
    for (const XmlNode* node = child; node != nullptr; node = node->next_sibling())
        ++count;
    request.items.reserve(count);
    for (; child != nullptr; child = child->next_sibling())
    {
        if (child->type() != rapidxml::node_element || NameOf(child) != kItemElement)
            Fail(kSetParseFailure);
        const XmlAttribute* id = child->first_attribute();
        if (id == nullptr || NameOf(id) != kIdAttribute)
            Fail(kSetParseFailure);
        const XmlAttribute* value = id->next_attribute();
        if (value == nullptr || NameOf(value) != kValueAttribute)
            Fail(kSetParseFailure);
        request.items.push_back({ReadCommandUint(id->value()), std::string(ValueOf(value))});
    }
    return request;
}

SubscribeRequest ParseDeviceSubscribe(std::string_view text)
{
    std::vector<char> buffer = ParseBuffer(text);
    XmlDocument document;
    Parse(document, buffer);

    const XmlNode* root = RootElement(document);
    if (root == nullptr)
        Fail(kSubscribeParseFailure);

    SubscribeRequest request;
    bool haveDevid = false;
    for (const XmlAttribute* attribute = root->first_attribute(); attribute != nullptr;
         attribute = attribute->next_attribute())
    {
        if (NameOf(attribute) == kDevidAttribute)
        {
            request.devid = ReadCommandUint(attribute->value());
            haveDevid = true;
        }
        else if (NameOf(attribute) == kSubscribeAttribute)
            request.subscribe = ReadBool(attribute);
    }
    if (!haveDevid)
        Fail(kSubscribeParseFailure);
    return request;
}

ApprovalRequest ParseApproval(std::string_view text)
{
    std::vector<char> buffer = ParseBuffer(text);
    XmlDocument document;
    Parse(document, buffer);

    ApprovalRequest request;
    const XmlNode* root = RootElement(document);
    if (root == nullptr)
        return request;

    // No attribute is required; "type" and any others are ignored.
    for (const XmlAttribute* attribute = root->first_attribute(); attribute != nullptr;
         attribute = attribute->next_attribute())
    {
        const std::string_view name = NameOf(attribute);
        if (name == kHostnameAttribute)
            request.hostname = std::string(ValueOf(attribute));
        else if (name == kIdAttribute)
            request.id = ReadCommandSize(attribute->value());
        else if (name == kAuthorisedAttribute)
            request.authorised = ReadBool(attribute);
        else if (name == kRemoveAttribute)
            request.remove = ReadBool(attribute);
    }
    return request;
}

ClientDetails ParseClientDetails(std::string_view text)
{
    ClientDetails details;
    tinyxml2::XMLDocument document;
    if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS)
        return details;
    const tinyxml2::XMLElement* root = document.RootElement();
    if (root == nullptr)
        return details;

    details.parsed = true;
    for (const tinyxml2::XMLAttribute* attribute = root->FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next())
    {
        const std::string_view name = attribute->Name();
        if (name == kHostnameAttribute)
            details.hostname = attribute->Value();
        else if (name == kClientKeyAttribute)
            details.clientKey = attribute->Value();
    }
    return details;
}

bool IsDiscoveryRequest(std::string_view payload)
{
    std::vector<char> buffer = ParseBuffer(payload);
    XmlDocument document;
    try
    {
        Parse(document, buffer);
    }
    catch (const rapidxml::parse_error&)
    {
        return false;
    }

    const XmlNode* root = RootElement(document);
    if (root == nullptr || NameOf(root) != kClientDiscoveryElement)
        return false;
    const XmlAttribute* app = root->first_attribute();
    if (app == nullptr || NameOf(app) != kAppAttribute || ValueOf(app) != kDiscoveryApp)
        return false;
    const XmlAttribute* version = app->next_attribute();
    if (version == nullptr || NameOf(version) != kVersionAttribute)
        return false;
    const long long number = ReadLeadingDecimal(version->value());
    return number >= kDiscoveryMinVersion && number <= kDiscoveryMaxVersion;
}

// ---------------------------------------------------------------------------
// Messages. Numbers go through std::to_string so that a caller's stream flags
// (hex, width) cannot change them.

void WriteServerAnnouncement(std::ostream& out, std::string_view hostname, std::uint16_t port)
{
    // The machine's name goes between apostrophes: escaped like every text,
    // and its apostrophes too.
    std::ostringstream escaped;
    writeXmlEscaped(hostname, escaped);
    std::string name;
    for (const char c : escaped.str())
    {
        if (c == '\'')
            name += "&apos;";
        else
            name += c;
    }
    out << '<' << kServerAnnouncementElement << ' ' << kAppAttribute << "='" << kDiscoveryApp << "' "
        << kVersionAttribute << "='" << std::to_string(kDiscoveryVersion) << "' " << kHostnameAttribute << "='" << name
        << "' " << kPortAttribute << "='" << std::to_string(port) << "'/>";
}

void WriteClientDetailsReply(std::ostream& out, PairId id)
{
    out << '<' << kClientDetailsElement << ' ' << kIdAttribute << "=\"" << PairIdText(id) << "\" />";
}

void WriteKeepAlive(std::ostream& out)
{
    out << kKeepAliveText;
}

void WriteDeviceArrival(std::ostream& out, std::string_view descriptions)
{
    out << '<' << kDeviceArrivalElement << '>' << descriptions << "</" << kDeviceArrivalElement << '>';
}

void WriteDeviceRemoval(std::ostream& out, std::uint32_t devid)
{
    out << '<' << kDeviceRemovalElement << ' ' << kIdAttribute << "=\"" << std::to_string(devid) << "\"/>";
}

void WriteValueBundle(std::ostream& out, std::uint32_t devid, std::string_view items)
{
    out << '<' << kSetElement << ' ' << kDevidAttribute << "=\"" << std::to_string(devid) << "\">" << items << "</"
        << kSetElement << '>';
}

void WriteApprovalMessage(std::ostream& out, const ApprovalMessage& message)
{
    XmlDocument document;
    XmlNode* approval =
        document.allocate_node(rapidxml::node_element, kApprovalElement.data(), nullptr, kApprovalElement.size());
    auto addAttribute = [&](std::string_view name, std::string_view value) {
        const char* copy = document.allocate_string(value.data(), value.size());
        approval->append_attribute(document.allocate_attribute(name.data(), copy, name.size(), value.size()));
    };
    // A client's own name, as it sent it: what XML cannot carry is replaced
    // (the printer escapes the specials).
    addAttribute(kHostnameAttribute, xmlCarriedText(message.hostname));
    addAttribute(kIdAttribute, PairIdText(message.id));
    addAttribute(kTypeAttribute,
                 message.type == ApprovalMessageType::Request ? kApprovalTypeRequest : kApprovalTypeResponse);
    addAttribute(kAuthorisedAttribute, BoolText(message.authorised));
    if (message.removed)
        addAttribute(kRemoveAttribute, "true");
    document.append_node(approval);

    std::string text;
    rapidxml::print(std::back_inserter(text), document, 0);
    out << text;
}

std::string MakeServerAnnouncementMessage(std::string_view hostname, std::uint16_t port)
{
    return Framed([&](std::ostream& out) { WriteServerAnnouncement(out, hostname, port); });
}

std::string MakeClientDetailsReplyMessage(PairId id)
{
    return Framed([&](std::ostream& out) { WriteClientDetailsReply(out, id); });
}

std::string MakeKeepAliveMessage()
{
    return Framed([](std::ostream& out) { WriteKeepAlive(out); });
}

std::string MakeDeviceArrivalMessage(std::string_view descriptions)
{
    return Framed([&](std::ostream& out) { WriteDeviceArrival(out, descriptions); });
}

std::string MakeDeviceRemovalMessage(std::uint32_t devid)
{
    return Framed([&](std::ostream& out) { WriteDeviceRemoval(out, devid); });
}

std::string MakeValueBundleMessage(std::uint32_t devid, std::string_view items)
{
    std::string frame;
    AppendValueBundleMessage(frame, devid, items);
    return frame;
}

void AppendValueBundleMessage(std::string& out, std::uint32_t devid, std::string_view items)
{
    char id[16];
    const int idLength = std::snprintf(id, sizeof id, "%u", static_cast<unsigned>(devid));
    const std::size_t length = 1 + kSetElement.size() + 1 + kDevidAttribute.size() + 2 +
                               static_cast<std::size_t>(idLength) + 2 + items.size() + 2 + kSetElement.size() + 1;
    if (length > kMaxNetworkPayload)
        ThrowError(BeginError() << "Invalid network data length: " << length);
    char header[kNetworkHeaderSize + 1];
    std::snprintf(header, sizeof header, "Length=%06zx ", length);
    out.reserve(out.size() + kNetworkHeaderSize + length);
    out.append(header, kNetworkHeaderSize);
    out.append("<").append(kSetElement).append(" ").append(kDevidAttribute).append("=\"");
    out.append(id, static_cast<std::size_t>(idLength)).append("\">").append(items);
    out.append("</").append(kSetElement).append(">");
}

std::string MakeApprovalMessage(const ApprovalMessage& message)
{
    return Framed([&](std::ostream& out) { WriteApprovalMessage(out, message); });
}
