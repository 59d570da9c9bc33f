#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "server/model/ControlItem.h"

// A value that clients see and set like an item but that no device memory
// backs (the pairing state of a pairable device). Listeners hear of every
// change; the device object is one and reports the value to clients.
class ClientControlValue : public BasicControlItem
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void ValueChanged(ClientControlValue& value) = 0;
    };

    explicit ClientControlValue(bool readOnly = false, juce::var initial = {});
    ~ClientControlValue() override;
    ClientControlValue(const ClientControlValue&) = delete;
    ClientControlValue& operator=(const ClientControlValue&) = delete;

    // Unless read-only: when the text differs from the value, takes it and
    // tells every listener, the last added first. A text that XML cannot
    // carry is refused (RefusedClientText).
    void SetValue(const char* text) override;
    void WriteHeldValue(std::ostream& stream) const override;
    // The owner's change: the same, without the read-only check.
    void ChangeValue(const juce::var& value);

    // The value line <item id="N" value="text"/>.
    std::string ToItemXml() const;

    // Takes the next id and puts the value into the item list.
    void RegisterItem(ItemList& items);

    void AddListener(Listener* listener);
    // Safe during a notification: listeners not yet told are still told once.
    void RemoveListener(Listener* listener);
    bool HasListener(const Listener* listener) const;

    bool IsReadOnly() const { return m_readOnly; }
    uint32_t Id() const { return m_id; }
    const juce::var& Value() const { return m_value; }
    std::string ValueText() const { return m_value.toString().toStdString(); }

private:
    void NotifyListeners();

    bool m_readOnly;
    uint32_t m_id = 0;
    juce::var m_value;
    std::vector<Listener*> m_listeners;
    // Positions of the notification loops in progress (innermost last).
    std::vector<std::ptrdiff_t*> m_activeLoops;
};

// The client value holding text, the only kind the system uses.
template <typename T>
class ClientControlValueOfType;

template <>
class ClientControlValueOfType<std::string> : public ClientControlValue
{
public:
    explicit ClientControlValueOfType(bool readOnly = false, const std::string& initial = {})
        : ClientControlValue(readOnly, juce::var(juce::String::fromUTF8(initial.c_str())))
    {
    }

    std::string Text() const { return ValueText(); }
    void SetText(const std::string& text) { ChangeValue(juce::var(juce::String::fromUTF8(text.c_str()))); }
};
