#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/model/DirtyFlag.h"

namespace rapidxml {
template <class Ch>
class xml_node;
template <class Ch>
class xml_attribute;
} // namespace rapidxml

namespace tinyxml2 {
class XMLAttribute;
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

// Nodes of a parsed device description file (rapidxml, parsed in place).
using XmlNode = rapidxml::xml_node<char>;
using XmlAttribute = rapidxml::xml_attribute<char>;

// Every object of a device model is an element of one XML tree: it writes
// itself as XML for the device description, and carries a changed flag that
// is also set on all its ancestors, so that the update pass visits only the
// branches that changed. Children are owned by their parent element's class,
// which also knows how to write them; the tree holds no generic child list.
class XmlElement : public DirtyFlag
{
public:
    // Structural faults of a device description file ("XML error") and
    // client commands that are not recognised. Thrown without logging.
    class Exception : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };
    static constexpr const char* kXmlError = "XML error";
    static constexpr const char* kUnrecognisedClientCommand = "Unrecognised client command";

    explicit XmlElement(XmlElement* parent = nullptr) : m_parent(parent) {}

    XmlElement* Parent() const { return m_parent; }
    void SetParent(XmlElement* parent) { m_parent = parent; }

    virtual const char* ElementName() const = 0;

    // Writes "<name attributes>content</name>", or "<name attributes/>" when
    // withChildren is false or the element has no content.
    virtual void Write(std::ostream& stream, bool withChildren) const;
    virtual void WriteAttributes(std::ostream& stream) const;
    // Writes the element's content and answers whether it wrote any.
    virtual bool WriteChildren(std::ostream& stream) const;

    // Sets the flag of the element and of its ancestors, stopping at the
    // first one already set (whose ancestors are then set as well).
    static void MarkDirtyUpward(XmlElement* element);

    // The usual pattern of feature code: nothing when already marked, else
    // mark this element and its ancestors.
    void MarkChanged() { MarkDirtyUpward(this); }

private:
    XmlElement* m_parent = nullptr;
};

// Whether XML 1.0 can carry the text: well-formed UTF-8 of characters XML
// allows, so no control character other than tab, line feed and carriage
// return, no U+FFFE or U+FFFF and no encoded surrogate. Texts clients set
// must be; texts a device holds may not be.
bool isXmlText(std::string_view text);

// Writes text so that any XML 1.0 parser reads it, in an attribute value or
// as element content: the four XML specials as entities ("&quot;", "&amp;",
// "&lt;", "&gt;"), tab, line feed and carriage return as character
// references (which attribute values keep), and every part that XML cannot
// carry (see isXmlText) as the replacement character U+FFFD. Apostrophes
// stay: values are written between double quotes.
void writeXmlEscaped(std::string_view text, std::ostream& stream);

// The text with every part that XML cannot carry replaced by U+FFFD, as
// writeXmlEscaped replaces it; for texts that go out through another writer.
std::string xmlCarriedText(std::string_view text);

// Writes ` name="value"` with the value escaped.
void writeXmlAttribute(std::ostream& stream, const char* name, std::string_view value);
// Writes ` name="value"` for a decimal number.
void writeXmlAttribute(std::ostream& stream, const char* name, uint64_t value);

// One entry of an enumeration read from the device description file.
class XmlEnumElement : public XmlElement
{
public:
    explicit XmlEnumElement(XmlElement* parent = nullptr) : XmlElement(parent) {}
    XmlEnumElement(XmlElement* parent, std::string value, std::string option = {})
        : XmlElement(parent)
        , m_value(std::move(value))
        , m_option(std::move(option))
    {
    }

    const char* ElementName() const override { return "enum"; }
    void WriteAttributes(std::ostream& stream) const override;

    void ReadDeviceXml(XmlNode* node);

    const std::string& Value() const { return m_value; }
    const std::string& Option() const { return m_option; }

private:
    std::string m_value;  // shown to clients, used by them to set the item
    std::string m_option; // the device's own code for the entry; may be empty
};

// An enumeration sent beside the control item whose allowed values it lists;
// carries that item's id.
class EnumList : public XmlElement
{
public:
    EnumList(XmlElement* parent, const char* elementName) : XmlElement(parent), m_name(elementName) {}
    EnumList(const EnumList& other);
    EnumList& operator=(const EnumList& other);

    const char* ElementName() const override { return m_name; }
    void WriteAttributes(std::ostream& stream) const override;
    bool WriteChildren(std::ostream& stream) const override;

    // Appends one entry per child node, which must all be "enum" nodes.
    void ReadDeviceXml(XmlNode* node);

    const XmlEnumElement* Find(std::string_view value) const;
    // Whether an entry has the value; when none has, logs the error line
    // `what` + " not offered by the device: " + the value.
    bool Offers(std::string_view value, std::string_view what) const;
    // A client's set of a value no entry has is refused (logged as by
    // Offers): the item goes back to the value it held, which answers the
    // client, and the device keeps its own. True when the value is offered.
    template <class Item>
    bool TakeOffered(Item& item, std::string_view what) const
    {
        if (Offers(item.Value(), what))
            return true;
        item.RefuseSet();
        return false;
    }
    // The first entry whose number (option, else value) equals the number;
    // an entry met on the way that is not a number is an error.
    const XmlEnumElement* FindByNumber(uint32_t number) const;
    // Throws "Enum does not evaluate to uint" when any entry's number (option,
    // else value) is not a number: for lists whose entries the device reads
    // as numbers, checked when the description loads.
    void CheckNumbers() const;

    void Append(std::string value, std::string option = {});
    const std::vector<XmlEnumElement>& Entries() const { return m_entries; }
    size_t Size() const { return m_entries.size(); }

    uint32_t Id() const { return m_id; }
    void SetId(uint32_t id) { m_id = id; }

private:
    std::vector<XmlEnumElement> m_entries;
    uint32_t m_id = 0;
    const char* m_name;
};

// Iteration over the nodes and attributes of a device description file.
void forEachChild(XmlNode* node, const std::function<void(XmlNode*)>& function);
void forEachAttribute(XmlNode* node, const std::function<void(XmlAttribute*)>& function);
void forEachAttributeAndChild(XmlNode* node, const std::function<void(XmlAttribute*)>& attributeFunction,
                              const std::function<void(XmlNode*)>& childFunction);
bool attributeNameIs(const XmlAttribute* attribute, const char* name);
bool nodeNameIs(const XmlNode* node, const char* name);
std::string nodeName(const XmlNode* node);
std::string attributeValue(const XmlAttribute* attribute);
// The attribute's value by the unsigned number rule; logs and throws
// "XML unsigned integer parsing error: " + text when it is not one.
uint32_t attributeAsUint(const XmlAttribute* attribute);
// The attribute's value by the boolean rule ("XML boolean parsing error: ").
bool attributeAsBool(const XmlAttribute* attribute);

// Iteration over snapshot elements (tinyxml2).
void forEachSnapshotAttribute(const tinyxml2::XMLElement* element,
                              const std::function<void(const tinyxml2::XMLAttribute*)>& function);
void forEachSnapshotAttributeAndChild(const tinyxml2::XMLElement* element,
                                      const std::function<void(const tinyxml2::XMLAttribute*)>& attributeFunction,
                                      const std::function<void(const tinyxml2::XMLElement*)>& childFunction);
// The first, or the last, attribute of that name; none when absent.
const tinyxml2::XMLAttribute* firstSnapshotAttribute(const tinyxml2::XMLElement* element, std::string_view name);
const tinyxml2::XMLAttribute* lastSnapshotAttribute(const tinyxml2::XMLElement* element, std::string_view name);

// The values of snapshot attributes, one rule per type for every feature.
// Each takes the attribute's text (null when absent) and answers nothing when
// the text does not read; what an unreadable value means is the caller's.
// - Whole numbers: leading blanks, then hexadecimal after "0x" or "0X",
//   decimal otherwise; the number at the start counts ("12abc" reads 12); a
//   value out of the type's range does not read. Unsigned values take no sign.
// - Bools: a whole number (non-zero is true), or "true"/"false" in lower,
//   capitalised or upper case.
// - Floats: a decimal number at the start after leading blanks; infinities
//   and NaN do not read.
std::optional<int64_t> snapshotInt(const char* text);
std::optional<uint32_t> snapshotUint(const char* text);
std::optional<bool> snapshotBool(const char* text);
std::optional<float> snapshotFloat(const char* text);
// The same for an attribute that may be absent.
std::optional<int64_t> snapshotInt(const tinyxml2::XMLAttribute* attribute);
std::optional<uint32_t> snapshotUint(const tinyxml2::XMLAttribute* attribute);
std::optional<bool> snapshotBool(const tinyxml2::XMLAttribute* attribute);
std::optional<float> snapshotFloat(const tinyxml2::XMLAttribute* attribute);
