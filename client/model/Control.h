#pragma once

// Controls: every value the GUI shows of a device, each with the item id by
// which client and server address it, one typed value and its listeners.
// Values change only through the server's "set" bundles (Control::update,
// called by Device::applySet); user actions go out as set requests and leave
// the value alone until the echo. Message thread only.

#include "client/base/Listenable.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

// The integer rule of every id and integer value: leading blanks, then "0x"
// or "0X" for hexadecimal (the bit pattern of 32 bits kept), else signed
// decimal; trailing text ignored; nothing when no digits are found or the
// number does not fit (above 32 bits, or outside int for decimal).
std::optional<int> parseIntegerText(const char* text);
// The truth rule: the integer rule (non-zero is true), else exactly "true",
// "True", "TRUE", "false", "False" or "FALSE".
std::optional<bool> parseTruthText(const char* text);
// The float rule: leading numeric text as strtof reads it (inf and nan too).
std::optional<float> parseFloatText(const char* text);
// An attribute by the integer or truth rule; nothing when absent or unreadable.
std::optional<int> intAttribute(const tinyxml2::XMLElement& element, const char* name);
std::optional<bool> boolAttribute(const tinyxml2::XMLElement& element, const char* name);
// An attribute's text, empty when absent.
std::string textAttribute(const tinyxml2::XMLElement& element, const char* name);
// The "value" attribute of every child element, in document order.
std::vector<std::string> readValueList(const tinyxml2::XMLElement* element);

class Control
{
public:
    // Watches controls. A listener leaves every control it still watches
    // when it is destroyed, so none is left behind by a watcher that goes
    // first; a control that goes first is forgotten by its listeners.
    class Listener
    {
    public:
        Listener() = default;
        Listener(const Listener&) {} // a copy watches nothing yet
        Listener& operator=(const Listener&) { return *this; }
        virtual ~Listener();
        virtual void controlChanged(Control* control) = 0;

    protected:
        // The controls this listener watches now, in the order it joined them.
        const std::vector<Control*>& watchedControls() const { return m_watched; }

    private:
        friend class Control;
        std::vector<Control*> m_watched;
    };

    // The id is the element's attribute "id" (integer rule), -1 without one.
    explicit Control(const tinyxml2::XMLElement& element);
    // A control of the model's own (no element), with this id.
    explicit Control(int id);
    virtual ~Control();
    // A copy has the id and the policy, and no listeners.
    Control(const Control& other);
    Control& operator=(const Control&) = delete;

    // Takes the value of a "set" item; true when the stored value changed.
    virtual bool update(const tinyxml2::XMLElement& item);
    // Goes back to the value the control starts with, which is what the
    // server means by leaving an item out of a full bundle; true when the
    // stored value changed. Controls without a value keep nothing.
    virtual bool takeStartValue() { return false; }

    int getId() const { return m_id; }
    // Null and a listener already present are ignored.
    void addListener(Listener* listener);
    void removeListener(Listener* listener);
    // Calls controlChanged on every listener by index, first added first,
    // reading the list's length anew before each call. Safe against change
    // during the pass: a listener removed meanwhile is not called, one added
    // meanwhile is called in this pass, and no other listener is skipped or
    // called twice.
    void notifyListeners();
    int listenerCount() const;
    bool notifyAlways() const { return m_notifyAlways; }
    void setNotifyAlways(bool value) { m_notifyAlways = value; }

private:
    std::vector<Listener*>::iterator findListener(Listener* listener);
    // Takes the listener out of the list (a null during a pass); false when
    // it is not there. Its watched list is the caller's to mend.
    bool detach(Listener* listener);

    // In the order added; a listener removed during a pass leaves a null
    // there until the pass ends, so the indices of the others stay put.
    std::vector<Listener*> m_listeners;
    int m_passes = 0; // notification passes running (a listener may start one)
    int m_id = -1;
    bool m_notifyAlways = false;
};

template <typename T>
class Property : public Control
{
public:
    using Control::Control;
    const T& getValue() const { return m_value; }
    // For the model's own derived values and start values before any update.
    void setValue(const T& value) { m_value = value; }

    // What the user last asked the server for, until the server next
    // reports the value; the value itself when nothing was asked since. Setters that
    // send only a change compare with this: the echoes of earlier requests
    // may still be on their way, so the value can be older than the user's
    // last request, and a request that takes that one back must still go.
    const T& getAskedValue() const { return m_asked ? *m_asked : m_value; }
    // Noted by the device's set writer for every request it writes.
    void noteAsked(const T& value) { m_asked = value; }

    bool takeStartValue() override { return take(m_start); }

protected:
    // Stores an echoed value. The server has then answered, and what it
    // holds counts from here on, also when it kept its value: a set it
    // refused is answered with the value it keeps, and the next request
    // starts from that, not from the refused one. True when the value
    // changed, or when the user had asked for another one, so that a
    // control showing the refused value goes back to the one held.
    bool take(const T& value)
    {
        const bool answersAnother = m_asked && !(*m_asked == value);
        m_asked.reset();
        if (value == m_value) // floats: 0 == -0, and nan never equals
            return answersAnother;
        m_value = value;
        return true;
    }

    T m_value{};
    T m_start{};

private:
    std::optional<T> m_asked;
};

// A bool, int or float property, parsed by the rules above. A value that
// does not parse is kept and logged as "Error parsing control: " + id.
template <typename T>
class PodProperty : public Property<T>
{
public:
    explicit PodProperty(const tinyxml2::XMLElement& element, T start = T{}) : Property<T>(element)
    {
        this->m_value = this->m_start = start;
    }
    PodProperty(int id, T start) : Property<T>(id) { this->m_value = this->m_start = start; }
    bool update(const tinyxml2::XMLElement& item) override;
};

extern template class PodProperty<bool>;
extern template class PodProperty<int>;
extern template class PodProperty<float>;

// A text property: takes the "value" text unchanged (no attribute: no change).
class StringProperty : public Property<std::string>
{
public:
    using Property<std::string>::Property;
    bool update(const tinyxml2::XMLElement& item) override;
};

using BoolProperty = PodProperty<bool>;
using IntProperty = PodProperty<int>;
using FloatProperty = PodProperty<float>;

// Empty for a null element, else a new text property with the element's id.
std::shared_ptr<StringProperty> createStringProperty(const tinyxml2::XMLElement* element);
// Empty for a null element, else a new property with that start value.
template <typename T>
std::shared_ptr<PodProperty<T>> createPodProperty(const tinyxml2::XMLElement* element, T start = T{})
{
    return element ? std::make_shared<PodProperty<T>>(*element, start) : nullptr;
}
