#pragma once

// Key listeners that turn key presses on one component into actions; the
// pressable form makes a button operable with Enter and Space.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <unordered_map>

class KeyMapper : public juce::KeyListener
{
public:
    using Action = std::function<void()>;

    // Registers itself as a key listener of `target`, which must outlive it.
    explicit KeyMapper(juce::Component& target);
    ~KeyMapper() override;
    KeyMapper(const KeyMapper&) = delete;
    KeyMapper& operator=(const KeyMapper&) = delete;

    void addMapping(const juce::KeyPress& key, Action action);

    // Runs the action of `key` when the press started at the target.
    bool keyPressed(const juce::KeyPress& key, juce::Component* originatingComponent) override;

private:
    struct KeyHash
    {
        std::size_t operator()(const juce::KeyPress& key) const
        {
            return static_cast<std::size_t>(key.getTextDescription().hashCode64());
        }
    };

    juce::Component& m_target;
    std::unordered_map<juce::KeyPress, Action, KeyHash> m_actions;
};

// Return and Space press the button.
class PressableKeyMapper : public KeyMapper
{
public:
    explicit PressableKeyMapper(juce::Button& button);
};
