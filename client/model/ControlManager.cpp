/*
 * Turns setter calls into item elements of a set and finds controls by id in a map. Each setter
 * goes through setValueText, which adds to the set opened by beginSet or, with none open, opens
 * and commits one for that item alone. The setter then notes the value as asked on the property. A
 * non-null m_openSet is what marks a batch as running.
 */
#include "client/model/ControlManager.h"

#include "common/ProtocolVocabulary.h"
#include <tinyxml2.h>

#include <cstdio>

ControlManager::ControlManager() = default;
ControlManager::~ControlManager() = default; // an open set is dropped unsent

void ControlManager::registerControl(const std::shared_ptr<Control>& control)
{
    // A later control with the same id replaces the earlier one; controls without an id share the
    // key -1.
    if (control)
        m_controls[control->getId()] = control;
}

void ControlManager::unregisterControl(const std::shared_ptr<Control>& control)
{
    if (control)
        m_controls.erase(control->getId());
}

std::shared_ptr<Control> ControlManager::findControl(int id) const
{
    const auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

namespace {

// The property of that type notes the request (another kind of control
// has no value of that type to compare with).
template <typename P, typename T>
void noteAsked(const std::shared_ptr<Control>& control, const T& value)
{
    // A null control gives a null cast, so nothing is noted.
    if (auto* property = dynamic_cast<P*>(control.get()))
        property->noteAsked(value);
}

} // namespace

void ControlManager::setBool(const std::shared_ptr<Control>& control, bool value)
{
    setValueText(control, value ? "true" : "false");
    noteAsked<Property<bool>>(control, value);
}

void ControlManager::setString(const std::shared_ptr<Control>& control, const std::string& value)
{
    setValueText(control, value); // the printer escapes it
    noteAsked<Property<std::string>>(control, value);
}

void ControlManager::setFloat(const std::shared_ptr<Control>& control, float value)
{
    char text[64];
    // Seventeen digits let the exact float be read back: 0.1f is written as 0.10000000149011612.
    std::snprintf(text, sizeof text, "%.17g", static_cast<double>(value));
    setValueText(control, text);
    noteAsked<Property<float>>(control, value);
}

void ControlManager::setInt(const std::shared_ptr<Control>& control, int value)
{
    setValueText(control, std::to_string(value));
    noteAsked<Property<int>>(control, value);
}

void ControlManager::beginSet()
{
    m_openSet = std::make_unique<tinyxml2::XMLPrinter>();
    m_openSet->OpenElement(protocol::kSetElement.data());
    m_openSet->PushAttribute(protocol::kDevidAttribute.data(), deviceIdForSet());
}

void ControlManager::commitSet()
{
    if (!m_openSet)
        return;
    m_openSet->CloseElement();
    // Copied because CStr points into the printer, which goes before sending so that the batch is
    // already over by then.
    const std::string text = m_openSet->CStr();
    m_openSet.reset();
    sendSetText(text);
}

void ControlManager::abortSet()
{
    m_openSet.reset();
}

void ControlManager::setValueText(const std::shared_ptr<Control>& control, const std::string& text)
{
    if (!control)
        return;
    // Read before beginSet, after which m_openSet is set in both cases.
    const bool batch = m_openSet != nullptr;
    if (!batch)
        beginSet();
    m_openSet->OpenElement(protocol::kItemElement.data());
    m_openSet->PushAttribute(protocol::kIdAttribute.data(), control->getId());
    m_openSet->PushAttribute(protocol::kValueAttribute.data(), text.c_str());
    m_openSet->CloseElement();
    if (!batch)
        commitSet();
}
