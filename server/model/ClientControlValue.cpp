/*
 * Holds a juce::var that clients set as text and the owner changes directly. Both ways end in
 * ChangeValue, which stores a differing value and then runs the listeners; these may remove
 * listeners or change the value again meanwhile, since each running loop has its position
 * registered in m_activeLoops.
 */
#include "server/model/ClientControlValue.h"

#include <algorithm>
#include <sstream>

ClientControlValue::ClientControlValue(bool readOnly, juce::var initial)
    : m_readOnly(readOnly)
    , m_value(std::move(initial))
{
}

ClientControlValue::~ClientControlValue() = default;

void ClientControlValue::SetValue(const char* text)
{
    if (m_readOnly)
        return;
    const char* incoming = text != nullptr ? text : "";
    if (!isXmlText(incoming))
        refuseClientText(incoming);
    ChangeValue(juce::var(juce::String::fromUTF8(incoming)));
}

void ClientControlValue::WriteHeldValue(std::ostream& stream) const
{
    stream << ToItemXml() << '\n';
}

void ClientControlValue::ChangeValue(const juce::var& value)
{
    // Compared as text, so a number 1 replacing the string "1" is no change and tells nobody.
    if (m_value.toString() == value.toString())
        return;
    // Stored before the listeners run, so they read the new value.
    m_value = value;
    NotifyListeners();
}

void ClientControlValue::NotifyListeners()
{
    std::ptrdiff_t position = static_cast<std::ptrdiff_t>(m_listeners.size()) - 1;
    m_activeLoops.push_back(&position);
    // Unregisters the position even when a listener throws; otherwise a pointer to a dead local
    // would stay behind.
    struct LoopScope
    {
        std::vector<std::ptrdiff_t*>& loops;
        ~LoopScope() { loops.pop_back(); }
    } scope{m_activeLoops};

    for (; position >= 0; --position)
        m_listeners[static_cast<size_t>(position)]->ValueChanged(*this);
}

std::string ClientControlValue::ToItemXml() const
{
    std::ostringstream stream;
    stream << "<item id=\"" << m_id << "\" " << cXmlName_Value << "=\"";
    writeXmlEscaped(ValueText(), stream);
    stream << "\"/>";
    return stream.str();
}

void ClientControlValue::RegisterItem(ItemList& items)
{
    // Taken before the push, so the id is the index setItemValue looks up.
    m_id = static_cast<uint32_t>(items.size());
    items.push_back(this);
}

void ClientControlValue::AddListener(Listener* listener)
{
    if (!HasListener(listener))
        m_listeners.push_back(listener);
}

void ClientControlValue::RemoveListener(Listener* listener)
{
    const auto found = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (found == m_listeners.end())
        return;
    // With listeners A, B, C and the loop at C (2), removing A makes the position 1; the next step
    // is 0, now B.
    const auto index = found - m_listeners.begin();
    m_listeners.erase(found);
    // Loops run from the end down: entries above the removed one move down by
    // one, so a loop that has not yet reached the removed entry must too.
    for (std::ptrdiff_t* position : m_activeLoops)
        if (index < *position)
            --*position;
}

bool ClientControlValue::HasListener(const Listener* listener) const
{
    return std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end();
}
