/*
 * Reads control values out of XML text and tells listeners about controls. The parse functions
 * return nothing for text they cannot read, and the update methods then leave the value alone and
 * return false. Control and Listener each hold plain pointers to the other, so both destructors
 * and both add and remove keep the two lists matching. A listener may leave during a notification:
 * its slot is emptied and the list is compacted when the outermost pass ends.
 */
#include "client/model/Control.h"

#include "common/Logging.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

// Accepts decimal or 0x text after leading white space; what follows the digits is ignored, so "12
// dB" gives 12. Empty or out-of-range text gives nothing.
std::optional<int> parseIntegerText(const char* text)
{
    if (!text)
        return std::nullopt;
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    char* end = nullptr;
    // The conversions set errno on overflow but do not clear it, so an older ERANGE would reject a
    // good number.
    errno = 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        const unsigned long long value = std::strtoull(text, &end, 16);
        if (end == text || errno == ERANGE || value > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
        // Hex text names a 32-bit pattern, so the upper half turns negative: 0xFFFFFFFF becomes
        // -1.
        return static_cast<int>(static_cast<std::uint32_t>(value));
    }
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<bool> parseTruthText(const char* text)
{
    if (!text)
        return std::nullopt;
    // Numbers are tried first, so "2" and "0x1" are true and "0" is false. The words below must
    // match exactly, without surrounding spaces.
    if (const auto number = parseIntegerText(text))
        return *number != 0;
    for (const char* word : {"true", "True", "TRUE"})
    {
        if (std::strcmp(text, word) == 0)
            return true;
    }
    for (const char* word : {"false", "False", "FALSE"})
    {
        if (std::strcmp(text, word) == 0)
            return false;
    }
    return std::nullopt;
}

std::optional<float> parseFloatText(const char* text)
{
    if (!text)
        return std::nullopt;
    char* end = nullptr;
    const float value = std::strtof(text, &end);
    if (end == text)
        return std::nullopt;
    return value;
}

std::optional<int> intAttribute(const tinyxml2::XMLElement& element, const char* name)
{
    return parseIntegerText(element.Attribute(name));
}

std::optional<bool> boolAttribute(const tinyxml2::XMLElement& element, const char* name)
{
    return parseTruthText(element.Attribute(name));
}

std::string textAttribute(const tinyxml2::XMLElement& element, const char* name)
{
    const char* text = element.Attribute(name);
    return text ? text : "";
}

std::vector<std::string> readValueList(const tinyxml2::XMLElement* element)
{
    std::vector<std::string> values;
    if (!element)
        return values;
    for (auto* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
    {
        // A child without the attribute is skipped; an empty value is kept.
        if (const char* value = child->Attribute("value"))
            values.emplace_back(value);
    }
    return values;
}

// An id that is missing or unreadable becomes -1.
Control::Control(const tinyxml2::XMLElement& element) : m_id(intAttribute(element, "id").value_or(-1)) {}

Control::Control(int id) : m_id(id) {}

// Listeners are not copied: their m_watched names the original, and the copy would not be found
// there when either side is destroyed.
Control::Control(const Control& other) : m_id(other.m_id), m_notifyAlways(other.m_notifyAlways) {}

Control::~Control()
{
    for (Listener* listener : m_listeners)
        if (listener)
            std::erase(listener->m_watched, this);
}

Control::Listener::~Listener()
{
    // m_watched is emptied before the loop, and detach changes only the control's side, so the
    // list being walked stays untouched.
    for (Control* control : std::exchange(m_watched, {}))
        control->detach(this);
}

bool Control::update(const tinyxml2::XMLElement&)
{
    return false;
}

std::vector<Control::Listener*>::iterator Control::findListener(Listener* listener)
{
    return std::find(m_listeners.begin(), m_listeners.end(), listener);
}

bool Control::detach(Listener* listener)
{
    // The null check matters during a pass, when a search for null would find an emptied slot.
    const auto found = listener ? findListener(listener) : m_listeners.end();
    if (found == m_listeners.end())
        return false;
    // Erasing here would shift the later listeners down under the running index, and one would be
    // missed.
    if (m_passes > 0)
        *found = nullptr; // the pass running skips it; compacted when it ends
    else
        m_listeners.erase(found);
    return true;
}

int Control::listenerCount() const
{
    return static_cast<int>(std::count_if(m_listeners.begin(), m_listeners.end(),
                                          [](const Listener* listener) { return listener != nullptr; }));
}

void Control::addListener(Listener* listener)
{
    if (!listener || findListener(listener) != m_listeners.end())
        return;
    m_listeners.push_back(listener);
    listener->m_watched.push_back(this);
}

void Control::removeListener(Listener* listener)
{
    if (detach(listener))
        std::erase(listener->m_watched, this);
}

// Walks by index because a listener may add another during its call, which can reallocate the
// vector. The size is read again at each step, so the newcomer is called in this same pass.
void Control::notifyListeners()
{
    // Counted for the pass's whole run, also when a listener throws.
    struct Pass
    {
        explicit Pass(Control& control) : control(control) { ++control.m_passes; }
        ~Pass()
        {
            // Passes can nest when a listener triggers another notification; the inner one must
            // leave the slots in place for the outer index.
            if (--control.m_passes == 0)
                std::erase(control.m_listeners, nullptr);
        }
        Control& control;
    } pass(*this);
    for (std::size_t i = 0; i < m_listeners.size(); ++i)
        if (Listener* listener = m_listeners[i])
            listener->controlChanged(this);
}

namespace {

template <typename T>
std::optional<T> parseValue(const char* text);
template <>
std::optional<bool> parseValue<bool>(const char* text)
{
    return parseTruthText(text);
}
template <>
std::optional<int> parseValue<int>(const char* text)
{
    return parseIntegerText(text);
}
template <>
std::optional<float> parseValue<float>(const char* text)
{
    return parseFloatText(text);
}

} // namespace

template <typename T>
bool PodProperty<T>::update(const tinyxml2::XMLElement& item)
{
    const auto value = parseValue<T>(item.Attribute("value"));
    if (!value)
    {
        LogError("Error parsing control: ", this->getId());
        return false;
    }
    return this->take(*value);
}

// The definition of update above is visible only in this source, so each value type is
// instantiated here; a further type also needs its own parseValue.
template class PodProperty<bool>;
template class PodProperty<int>;
template class PodProperty<float>;

bool StringProperty::update(const tinyxml2::XMLElement& item)
{
    const char* value = item.Attribute("value");
    // An empty value is taken like any other text; a missing attribute changes nothing.
    return value && take(value);
}

std::shared_ptr<StringProperty> createStringProperty(const tinyxml2::XMLElement* element)
{
    return element ? std::make_shared<StringProperty>(*element) : nullptr;
}
