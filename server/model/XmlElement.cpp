/*
 * Provides the XML groundwork of the device model: writing elements, reading description nodes
 * through rapidxml and reading snapshot values through tinyxml2. Write drives the output and calls
 * the virtual attribute and child writers, whose text goes through writeXmlEscaped. That function,
 * isXmlText and xmlCarriedText share one character scanner, so they agree on what XML can carry.
 * Enum lists are filled from rapidxml nodes and then searched by text or by number. The snapshot
 * readers answer an empty optional instead of throwing, so a caller can tell a missing or
 * unreadable value from zero.
 */
#include "server/model/XmlElement.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <rapidxml/rapidxml.hpp>
#include <tinyxml2.h>

#include "common/Logging.h"
#include "server/model/XmlValueParsers.h"

void XmlElement::Write(std::ostream& stream, bool withChildren) const
{
    const char* name = ElementName();
    stream << '<' << name;
    WriteAttributes(stream);
    if (withChildren)
    {
        // The content goes to a side buffer first, so that an element without
        // content can still become an empty-element tag.
        std::ostringstream content;
        // When the answer is false, whatever the method put into the buffer is dropped, so an
        // override that writes content must return true.
        if (WriteChildren(content))
        {
            stream << '>' << content.str() << "</" << name << '>';
            return;
        }
    }
    stream << "/>";
}

void XmlElement::WriteAttributes(std::ostream&) const {}

bool XmlElement::WriteChildren(std::ostream&) const
{
    return false;
}

void XmlElement::MarkDirtyUpward(XmlElement* element)
{
    // The walk ends at the first element that is already dirty. This relies on the rule that a
    // dirty element's ancestors are dirty too; clearing a parent but not its child would keep
    // later changes from reaching the top.
    while (element != nullptr && !element->IsDirty())
    {
        element->SetDirty();
        element = element->Parent();
    }
}

namespace {

// One character at the start of a text: how many bytes it takes and whether
// XML can carry it. A sequence that is not well-formed UTF-8 is taken as its
// longest well-formed beginning (at least one byte), so that each such part
// becomes one replacement character, as text decoders do.
struct XmlCharacter
{
    // At least 1, even for a bad byte, so the loops that advance by it always end.
    size_t length;
    bool carried;
};

// `at` must lie inside the text, because the lead byte is read without a check; the following
// bytes are checked against the end.
XmlCharacter scanXmlCharacter(std::string_view text, size_t at)
{
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and miss
    // every range below.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned lead = byte(0);
    if (lead < 0x80)
        return {1, lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r'};
    size_t following = 0;
    uint32_t code = 0;
    // The second byte's range also rules out overlong forms, encoded
    // surrogates (ED A0-BF) and code points above U+10FFFF.
    unsigned low = 0x80;
    unsigned high = 0xBF;
    // Leads C0 and C1 could only begin overlong forms, 80 to BF are continuation bytes and F5
    // upwards lies beyond Unicode; these all reach the final else as one bad byte.
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        following = 1;
        code = lead & 0x1F;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        following = 2;
        code = lead & 0x0F;
        // E0 9F would spell a code below U+0800, which has a two-byte form. As 9F is under the
        // limit A0, the scan stops with length 1 and 9F is then scanned on its own.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        following = 3;
        code = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    else
        return {1, false};
    size_t length = 1;
    for (; length <= following; ++length)
    {
        // For the bytes E2 82 41 the loop accepts 82 and stops at 41 with length 2: the two bytes
        // become one replacement character, and the letter A is kept as the next character.
        if (at + length >= text.size() || byte(length) < low || byte(length) > high)
            return {length, false};
        // Each following byte adds six bits: E2 82 AC starts with code 2, becomes 0x82 and ends as
        // 0x20AC.
        code = (code << 6) | (byte(length) & 0x3F);
        // Only the second byte has a narrowed range; later ones may be anything from 80 to BF.
        low = 0x80;
        high = 0xBF;
    }
    // These two codes are well-formed UTF-8, but XML excludes them, so the whole three-byte
    // sequence is refused at once.
    return {length, code != 0xFFFE && code != 0xFFFF};
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD"; // U+FFFD

} // namespace

// True means that xmlCarriedText would return the text unchanged; an empty text passes.
bool isXmlText(std::string_view text)
{
    for (size_t i = 0; i < text.size();)
    {
        const XmlCharacter character = scanXmlCharacter(text, i);
        if (!character.carried)
            return false;
        i += character.length;
    }
    return true;
}

void writeXmlEscaped(std::string_view text, std::ostream& stream)
{
    // Start of the run not yet written. Characters that need no change only move `i`, so a whole
    // run goes out in one write when a replacement or the end is reached.
    size_t start = 0;
    for (size_t i = 0; i < text.size();)
    {
        std::string_view replacement;
        size_t length = 1;
        switch (text[i])
        {
        // The same function serves attribute values and element content. Attribute values are put
        // in double quotes, so an apostrophe can stay as it is.
        case '"':
            replacement = "&quot;";
            break;
        case '&':
            replacement = "&amp;";
            break;
        case '<':
            replacement = "&lt;";
            break;
        case '>':
            replacement = "&gt;";
            break;
        // A parser turns these into blanks inside an attribute value; as
        // references they arrive as they were.
        case '\t':
            replacement = "&#9;";
            break;
        case '\n':
            replacement = "&#10;";
            break;
        case '\r':
            replacement = "&#13;";
            break;
        default:
        {
            const XmlCharacter character = scanXmlCharacter(text, i);
            if (character.carried)
            {
                i += character.length;
                // This continues the for loop, not the switch: the character stays in the pending
                // run, and all its bytes are stepped over together so that none is judged alone.
                continue;
            }
            // What XML cannot carry, even as a reference (other control
            // characters, bytes that are not UTF-8, U+FFFE and U+FFFF),
            // becomes the replacement character, so that every parser reads
            // the text and shows where something was.
            replacement = kReplacementCharacter;
            length = character.length;
            break;
        }
        }
        stream.write(text.data() + start, static_cast<std::streamsize>(i - start));
        stream.write(replacement.data(), static_cast<std::streamsize>(replacement.size()));
        i += length;
        // The replaced bytes are left out of the next run. For "a<b" the writes are "a", "&lt;"
        // and, after the loop, "b".
        start = i;
    }
    stream.write(text.data() + start, static_cast<std::streamsize>(text.size() - start));
}

std::string xmlCarriedText(std::string_view text)
{
    std::string carried;
    carried.reserve(text.size());
    for (size_t i = 0; i < text.size();)
    {
        const XmlCharacter character = scanXmlCharacter(text, i);
        carried += character.carried ? text.substr(i, character.length) : kReplacementCharacter;
        i += character.length;
    }
    return carried;
}

void writeXmlAttribute(std::ostream& stream, const char* name, std::string_view value)
{
    // The name is written unescaped, so it must already be a valid XML name.
    stream << ' ' << name << "=\"";
    writeXmlEscaped(value, stream);
    stream << '"';
}

void writeXmlAttribute(std::ostream& stream, const char* name, uint64_t value)
{
    // The stream may have been left in hexadecimal by an earlier writer; std::dec also stays in
    // force afterwards.
    stream << ' ' << name << "=\"" << std::dec << value << '"';
}

void XmlEnumElement::WriteAttributes(std::ostream& stream) const
{
    writeXmlAttribute(stream, "value", m_value);
}

void XmlEnumElement::ReadDeviceXml(XmlNode* node)
{
    if (nodeNameIs(node, "enum"))
    {
        forEachAttribute(node, [this](XmlAttribute* attribute) {
            if (attributeNameIs(attribute, "value"))
                m_value = attributeValue(attribute);
            else if (attributeNameIs(attribute, "option"))
                m_option = attributeValue(attribute);
        });
    }
    // A new entry ends here when its value is missing or empty, and also when the node was not an
    // "enum", since nothing was read then. The option may be absent.
    if (m_value.empty())
        throw XmlElement::Exception(XmlElement::kXmlError);
}

EnumList::EnumList(const EnumList& other)
    : XmlElement(other)
    , m_entries(other.m_entries)
    , m_id(other.m_id)
    , m_name(other.m_name)
{
    // Entries name their list as parent. Without this step, a walk up the parents such as
    // MarkDirtyUpward could reach the source list, which may no longer exist.
    for (auto& entry : m_entries)
        entry.SetParent(this);
}

EnumList& EnumList::operator=(const EnumList& other)
{
    if (this != &other)
    {
        XmlElement::operator=(other);
        m_entries = other.m_entries;
        m_id = other.m_id;
        m_name = other.m_name;
        for (auto& entry : m_entries)
            entry.SetParent(this);
    }
    return *this;
}

void EnumList::WriteAttributes(std::ostream& stream) const
{
    writeXmlAttribute(stream, "id", m_id);
}

bool EnumList::WriteChildren(std::ostream& stream) const
{
    for (const auto& entry : m_entries)
        entry.Write(stream, true);
    // A list is always written with start and end tag, even when empty.
    return true;
}

void EnumList::ReadDeviceXml(XmlNode* node)
{
    forEachChild(node, [this](XmlNode* child) {
        // Stray text between the elements is a child node without a name and so ends in this
        // error; rapidxml makes no node of mere blanks there.
        if (!nodeNameIs(child, "enum"))
            ThrowError(BeginError() << "Invalid element type in enum list");
        m_entries.emplace_back(this);
        m_entries.back().ReadDeviceXml(child);
    });
}

// With equal values the first entry wins. The pointer leads into the list's own entries, so it
// must not be kept across changes of the list.
const XmlEnumElement* EnumList::Find(std::string_view value) const
{
    for (const auto& entry : m_entries)
        if (entry.Value() == value)
            return &entry;
    return nullptr;
}

bool EnumList::Offers(std::string_view value, std::string_view what) const
{
    if (Find(value) != nullptr)
        return true;
    LogError(what, " not offered by the device: ", value);
    return false;
}

// An option, when there is one, stands for the number in place of the value: an entry with value
// "44.1" and option "3" is found by 3. Entries are converted only up to the match, so a text that
// is no number raises the error only when the search gets that far.
const XmlEnumElement* EnumList::FindByNumber(uint32_t number) const
{
    for (const auto& entry : m_entries)
    {
        const std::string& text = entry.Option().empty() ? entry.Value() : entry.Option();
        uint32_t entryNumber = 0;
        if (!readXmlUint(text.c_str(), entryNumber))
            ThrowError(BeginError() << "Enum does not evaluate to uint");
        if (entryNumber == number)
            return &entry;
    }
    return nullptr;
}

// Applies the conversion of FindByNumber to the entire list. Once it has passed, FindByNumber
// cannot fail on a bad number until the entries change.
void EnumList::CheckNumbers() const
{
    for (const auto& entry : m_entries)
    {
        const std::string& text = entry.Option().empty() ? entry.Value() : entry.Option();
        uint32_t number = 0;
        if (!readXmlUint(text.c_str(), number))
            ThrowError(BeginError() << "Enum does not evaluate to uint");
    }
}

void EnumList::Append(std::string value, std::string option)
{
    m_entries.emplace_back(this, std::move(value), std::move(option));
}

void forEachChild(XmlNode* node, const std::function<void(XmlNode*)>& function)
{
    // The next sibling is read after the callback returns, so the callback must not detach the
    // child from its parent.
    for (XmlNode* child = node->first_node(); child != nullptr; child = child->next_sibling())
        function(child);
}

void forEachAttribute(XmlNode* node, const std::function<void(XmlAttribute*)>& function)
{
    for (XmlAttribute* attribute = node->first_attribute(); attribute != nullptr;
         attribute = attribute->next_attribute())
        function(attribute);
}

void forEachAttributeAndChild(XmlNode* node, const std::function<void(XmlAttribute*)>& attributeFunction,
                              const std::function<void(XmlNode*)>& childFunction)
{
    // Attributes come first, so the child callback can use what the attribute callback stored.
    forEachAttribute(node, attributeFunction);
    forEachChild(node, childFunction);
}

bool attributeNameIs(const XmlAttribute* attribute, const char* name)
{
    const size_t length = std::strlen(name);
    // Comparing the lengths first keeps memcmp inside the stored name and stops a prefix from
    // matching, as "id" would with "idx". Case matters.
    return attribute->name_size() == length && std::memcmp(attribute->name(), name, length) == 0;
}

bool nodeNameIs(const XmlNode* node, const char* name)
{
    const size_t length = std::strlen(name);
    return node->name_size() == length && std::memcmp(node->name(), name, length) == 0;
}

std::string nodeName(const XmlNode* node)
{
    return std::string(node->name(), node->name_size());
}

std::string attributeValue(const XmlAttribute* attribute)
{
    return std::string(attribute->value(), attribute->value_size());
}

uint32_t attributeAsUint(const XmlAttribute* attribute)
{
    uint32_t value = 0;
    parseXmlUint(value, attributeValue(attribute).c_str());
    return value;
}

bool attributeAsBool(const XmlAttribute* attribute)
{
    bool value = false;
    parseXmlBool(value, attributeValue(attribute).c_str());
    return value;
}

void forEachSnapshotAttribute(const tinyxml2::XMLElement* element,
                              const std::function<void(const tinyxml2::XMLAttribute*)>& function)
{
    for (const tinyxml2::XMLAttribute* attribute = element->FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next())
        function(attribute);
}

void forEachSnapshotAttributeAndChild(const tinyxml2::XMLElement* element,
                                      const std::function<void(const tinyxml2::XMLAttribute*)>& attributeFunction,
                                      const std::function<void(const tinyxml2::XMLElement*)>& childFunction)
{
    forEachSnapshotAttribute(element, attributeFunction);
    for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
        childFunction(child);
}

// Of several attributes with this name it answers the first, while lastSnapshotAttribute answers
// the last; both answer null when there is none.
const tinyxml2::XMLAttribute* firstSnapshotAttribute(const tinyxml2::XMLElement* element, std::string_view name)
{
    for (const tinyxml2::XMLAttribute* attribute = element->FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next())
    {
        if (name == attribute->Name())
            return attribute;
    }
    return nullptr;
}

const tinyxml2::XMLAttribute* lastSnapshotAttribute(const tinyxml2::XMLElement* element, std::string_view name)
{
    const tinyxml2::XMLAttribute* found = nullptr;
    // Runs through every attribute without stopping, each match replacing the one before.
    forEachSnapshotAttribute(element, [&](const tinyxml2::XMLAttribute* attribute) {
        if (name == attribute->Name())
            found = attribute;
    });
    return found;
}

namespace {

// The number functions of the C library skip blanks themselves, but the tests for a hex prefix and
// a minus sign need the first real character.
const char* skipBlanks(const char* text)
{
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' || *text == '\v')
        ++text;
    return text;
}

bool isHexPrefix(const char* text)
{
    // The second character is read only after a '0', so an empty text is not read past its end.
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

} // namespace

std::optional<int64_t> snapshotInt(const char* text)
{
    if (text == nullptr)
        return std::nullopt;
    const char* start = skipBlanks(text);
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it; an old ERANGE would make a good number
    // look out of range.
    errno = 0;
    // Base 10 is given outright because base 0 would take "010" as octal 8 instead of 10.
    // Characters after the digits are ignored: "12 dB" gives 12.
    const long long value = std::strtoll(start, &end, isHexPrefix(start) ? 16 : 10);
    if (end == start || errno == ERANGE)
        return std::nullopt;
    return static_cast<int64_t>(value);
}

std::optional<uint32_t> snapshotUint(const char* text)
{
    if (text == nullptr)
        return std::nullopt;
    const char* start = skipBlanks(text);
    // "-1" would still fail the range check below, but "-18446744073709551615" would come out as
    // 1.
    if (*start == '-')
        return std::nullopt; // strtoull would wrap it round
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(start, &end, isHexPrefix(start) ? 16 : 10);
    // The parse is 64 bits wide, so 4294967296 raises no ERANGE and has to be refused by the
    // comparison with UINT32_MAX.
    if (end == start || errno == ERANGE || value > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<bool> snapshotBool(const char* text)
{
    if (text == nullptr)
        return std::nullopt;
    // Numbers are tried first, so "2" is true and "0" is false. The words below must match
    // exactly: " 1" is accepted, but " true" and "tRUE" give no value.
    if (const auto number = snapshotInt(text))
        return *number != 0;
    const std::string_view view = text;
    if (view == "true" || view == "True" || view == "TRUE")
        return true;
    if (view == "false" || view == "False" || view == "FALSE")
        return false;
    return std::nullopt;
}

std::optional<float> snapshotFloat(const char* text)
{
    if (text == nullptr)
        return std::nullopt;
    const char* start = skipBlanks(text);
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(start, &end);
    // Overflow yields infinity and is refused here, as are the texts "inf" and "nan". A number too
    // small for a float is kept as the tiny value or zero that strtof returns.
    if (end == start || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// These overloads take the result of an attribute lookup directly: a missing attribute and an
// unreadable one both give an empty optional.
std::optional<int64_t> snapshotInt(const tinyxml2::XMLAttribute* attribute)
{
    return attribute != nullptr ? snapshotInt(attribute->Value()) : std::nullopt;
}

std::optional<uint32_t> snapshotUint(const tinyxml2::XMLAttribute* attribute)
{
    return attribute != nullptr ? snapshotUint(attribute->Value()) : std::nullopt;
}

std::optional<bool> snapshotBool(const tinyxml2::XMLAttribute* attribute)
{
    return attribute != nullptr ? snapshotBool(attribute->Value()) : std::nullopt;
}

std::optional<float> snapshotFloat(const tinyxml2::XMLAttribute* attribute)
{
    return attribute != nullptr ? snapshotFloat(attribute->Value()) : std::nullopt;
}
