#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/ControlItemNames.h"
#include "server/model/ControlItemTags.h"
#include "server/model/DirtyFlag.h"
#include "server/model/ModelFeature.h"
#include "server/model/XmlElement.h"
#include "server/model/XmlValueParsers.h"

// Control items: the typed values of a device model that clients see and,
// unless read-only, set. An item has a fixed XML name, an id (its index in
// the device's item list), its value and its own changed flag; a settable
// item reports client sets to its owner (the agent), which marks its element
// changed so that the update pass writes and echoes the value.

// Value types. Values travel in the attribute named AttributeName ("value").
template <const char* const& AttributeName>
struct XmlBoolAttribute
{
    using ValueType = bool;
    static const char* Name() { return AttributeName; }
    static bool Parse(bool& value, const char* text) { return parseXmlBool(value, text); }
    static void WriteText(std::ostream& stream, bool value) { stream << (value ? "true" : "false"); }
    bool value = false;
};

// Why a client's text was refused: XML cannot carry it (see isXmlText). The
// device echoes the value the item holds, so the client sees its set undone.
class RefusedClientText : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Logs "XML string parsing error: " and the text, and throws
// RefusedClientText.
[[noreturn]] void refuseClientText(std::string_view text);

template <const char* const& AttributeName>
struct XmlStringAttribute
{
    using ValueType = std::string;
    static const char* Name() { return AttributeName; }
    // Strings are taken as they are; changed when length or any byte differs.
    // A text that XML cannot carry is refused: it would go to the device and
    // come back to every client in a form no parser reads.
    static bool Parse(std::string& value, const char* text)
    {
        const std::string_view incoming(text != nullptr ? text : "");
        if (!isXmlText(incoming))
            refuseClientText(incoming);
        if (incoming == value)
            return false;
        value.assign(incoming);
        return true;
    }
    static void WriteText(std::ostream& stream, const std::string& value) { writeXmlEscaped(value, stream); }
    std::string value;
};

template <const char* const& AttributeName>
struct XmlUintAttribute
{
    using ValueType = uint32_t;
    static const char* Name() { return AttributeName; }
    static bool Parse(uint32_t& value, const char* text) { return parseXmlUint(value, text); }
    static void WriteText(std::ostream& stream, uint32_t value) { stream << std::dec << value; }
    uint32_t value = 0;
};

template <const char* const& AttributeName>
struct XmlIntAttribute
{
    using ValueType = int32_t;
    static const char* Name() { return AttributeName; }
    static bool Parse(int32_t& value, const char* text) { return parseXmlInt(value, text); }
    static void WriteText(std::ostream& stream, int32_t value) { stream << std::dec << value; }
    int32_t value = 0;
};

// Floats go out with at most five significant digits in the stream's default
// notation: -128, 0.12346, 1.2346e+05.
void writeItemFloat(std::ostream& stream, float value);

// The value line's parts, each in one write: the stream's per-insertion work
// (sentry, number facets) would otherwise cost more than the text itself, and
// every poll writes a line for each meter of each device.
void writeItemValueOpen(std::ostream& stream, uint32_t id, const char* attribute);
void writeItemFloatValue(std::ostream& stream, uint32_t id, const char* attribute, float value);

template <const char* const& AttributeName>
struct XmlFloatAttribute
{
    using ValueType = float;
    static const char* Name() { return AttributeName; }
    static bool Parse(float& value, const char* text) { return parseXmlFloat(value, text); }
    static void WriteText(std::ostream& stream, float value) { writeItemFloat(stream, value); }
    float value = 0.0f;
};

using XmlBool = XmlBoolAttribute<cXmlName_Value>;
using XmlString = XmlStringAttribute<cXmlName_Value>;
using XmlUint = XmlUintAttribute<cXmlName_Value>;
using XmlInt = XmlIntAttribute<cXmlName_Value>;
using XmlFloat = XmlFloatAttribute<cXmlName_Value>;

// Anything that can sit in a device's item list.
class BasicControlItem
{
public:
    virtual ~BasicControlItem() = default;
    // Applies a client's value text.
    virtual void SetValue(const char* text) = 0;
    // The value line of what the item holds, echoed to a client whose set
    // was refused. Items whose value clients do not keep (commands, texts
    // sent once) write nothing.
    virtual void WriteHeldValue(std::ostream&) const {}
    // Whether the owner refused the last client set (RefuseSet); asking
    // forgets it.
    virtual bool TakeRefusal() { return false; }
};

// Writes an item description: the empty-element tag <name id="N"/>.
void writeItemDescription(std::ostream& stream, const char* name, uint32_t id);

template <class Attr>
class ControlItem : public BasicControlItem, public DirtyFlag
{
public:
    using ValueType = typename Attr::ValueType;

    ControlItem() = default;
    explicit ControlItem(ValueType initial) { m_value.value = std::move(initial); }
    ControlItem(const ControlItem&) = delete;
    ControlItem& operator=(const ControlItem&) = delete;

    virtual const char* XmlName() const = 0;
    // Takes the next id; settable items put themselves into the list, the
    // others leave their slot empty.
    virtual void RegisterItem(ItemList& items) = 0;

    void WriteDescription(std::ostream& stream, const char* name) const { writeItemDescription(stream, name, m_id); }
    void WriteDescription(std::ostream& stream) const { WriteDescription(stream, XmlName()); }

    // The value line: <item id="N" value="text"/>.
    void WriteValue(std::ostream& stream) const
    {
        if constexpr (std::is_same_v<ValueType, float>)
        {
            writeItemFloatValue(stream, m_id, Attr::Name(), m_value.value);
        }
        else
        {
            writeItemValueOpen(stream, m_id, Attr::Name());
            Attr::WriteText(stream, m_value.value);
            stream.write("\"/>", 3);
        }
    }

    void WriteHeldValue(std::ostream& stream) const override { WriteValue(stream); }

    uint32_t Id() const { return m_id; }
    const ValueType& Value() const { return m_value.value; }

    // Owner-side changes. Assign stores without marking and answers whether
    // the value changed; SetAndMark also sets the item's flag when it did.
    bool Assign(const ValueType& value)
    {
        if (m_value.value == value)
            return false;
        m_value.value = value;
        return true;
    }
    bool SetAndMark(const ValueType& value)
    {
        const bool changed = Assign(value);
        if (changed)
            SetDirty();
        return changed;
    }

protected:
    void TakeId(ItemList& items) { m_id = static_cast<uint32_t>(items.size()); }
    // Parses a client's text into the value; true when it changed.
    bool ParseValue(const char* text) { return Attr::Parse(m_value.value, text); }

private:
    uint32_t m_id = 0;
    Attr m_value;
};

// A settable item that reports client sets to its owner. It derives from its
// tag class, which is what the owner's IItemAgent<Item>::ItemChanged receives.
template <class Attr, class Item>
class ReportingControlItem : public ControlItem<Attr>, public Item
{
public:
    using ValueType = typename ControlItem<Attr>::ValueType;

    explicit ReportingControlItem(IItemAgent<Item>* agent) : m_agent(agent) {}
    ReportingControlItem(IItemAgent<Item>* agent, ValueType initial)
        : ControlItem<Attr>(std::move(initial))
        , m_agent(agent)
    {
    }

    // A changed value marks the item and reaches the owner. An unchanged one
    // reaches the owner only while the item is still marked from an earlier
    // set of the same batch, or when the owner asks for it, so a repeated
    // value otherwise produces no echo.
    void SetValue(const char* text) override
    {
        m_beforeSet = this->Value();
        m_dirtyBeforeSet = this->IsDirty();
        m_refused = false;
        if (this->ParseValue(text))
        {
            this->SetDirty();
            ReportToAgent();
        }
        else if (this->IsDirty() || (m_agent != nullptr && m_agent->HearsRepeatedSet(static_cast<const Item&>(*this))))
            ReportToAgent();
    }

    // For an owner that refuses the set it is told of. A refused set changes
    // nothing: the item goes back to the value and the mark it had before,
    // so no pass writes it to the device, and the client is answered with
    // the value kept as a refused text is (setItemValue lists it), never
    // with what was refused.
    void RefuseSet()
    {
        this->Assign(m_beforeSet);
        if (!m_dirtyBeforeSet)
            this->ClearDirty();
        m_refused = true;
    }
    // For an owner that has set the item back itself (to the value it
    // mirrors): the set counts as refused and is answered with the value
    // held, as after RefuseSet.
    void MarkRefused() { m_refused = true; }
    bool TakeRefusal() override { return std::exchange(m_refused, false); }

    IItemAgent<Item>* Agent() const { return m_agent; }

protected:
    void ReportToAgent()
    {
        if (m_agent != nullptr)
            m_agent->ItemChanged(static_cast<Item&>(*this));
    }

private:
    IItemAgent<Item>* m_agent;
    ValueType m_beforeSet{};
    bool m_dirtyBeforeSet = false;
    bool m_refused = false;
};

template <class Attr, class Item, const char* const& Name>
class TControlItem : public ReportingControlItem<Attr, Item>
{
public:
    using ReportingControlItem<Attr, Item>::ReportingControlItem;

    const char* XmlName() const override { return Name; }
    void RegisterItem(ItemList& items) override
    {
        this->TakeId(items);
        items.push_back(this);
    }
};

// A command: every set reaches the owner, changed or not; the item's own
// flag is left alone.
template <class Attr, class Item, const char* const& Name>
class TCommandItem : public TControlItem<Attr, Item, Name>
{
public:
    using TControlItem<Attr, Item, Name>::TControlItem;

    void SetValue(const char* text) override
    {
        this->ParseValue(text);
        this->ReportToAgent();
    }
    void WriteHeldValue(std::ostream&) const override {}
};

// Changed only by its owner; described and reported like any item, but a
// client set does nothing and its slot in the item list stays empty.
template <class Attr, const char* const& Name>
class TReadOnlyControlItem : public ControlItem<Attr>
{
public:
    using ControlItem<Attr>::ControlItem;

    const char* XmlName() const override { return Name; }
    void RegisterItem(ItemList& items) override
    {
        this->TakeId(items);
        items.push_back(nullptr);
    }
    void SetValue(const char*) override {}
};

// A client's set of item `id`: applies the text to the item in that slot.
// An empty slot (read-only item, reserved id) or an id beyond the list
// changes nothing and counts as success; only a value the item refuses
// (already logged where it was raised) answers false. A text refused because
// XML cannot carry it, or a set its owner refused, adds the item to
// `refused` when given (once), so that the client can be answered with the
// value the item holds once the pass that follows has ended: a later set of
// the same batch may still change it (the right channel of a pair follows
// its left).
bool setItemValue(const ItemList& items, uint32_t id, const char* text,
                  std::vector<const BasicControlItem*>* refused = nullptr);

// Reserves an id with an empty slot (ids 0 and 1, the routing source ids of
// mixes, meters) and answers it.
inline uint32_t reserveItemId(ItemList& items)
{
    const auto id = static_cast<uint32_t>(items.size());
    items.push_back(nullptr);
    return id;
}
