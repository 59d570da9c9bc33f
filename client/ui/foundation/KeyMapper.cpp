/*
 * Looks up key presses on one component in a map of actions, registering as its key listener for
 * exactly the mapper's lifetime.
 */
#include "client/ui/foundation/KeyMapper.h"

KeyMapper::KeyMapper(juce::Component& target) : m_target(target)
{
    m_target.addKeyListener(this);
}

KeyMapper::~KeyMapper()
{
    m_target.removeKeyListener(this);
}

void KeyMapper::addMapping(const juce::KeyPress& key, Action action)
{
    // Mapping a key again replaces its action.
    m_actions[key] = std::move(action);
}

bool KeyMapper::keyPressed(const juce::KeyPress& key, juce::Component* originatingComponent)
{
    // JUCE also offers a parent's key listeners the keys its children left unused; those are
    // passed on.
    if (originatingComponent != &m_target)
        return false;
    const auto found = m_actions.find(key);
    if (found == m_actions.end())
        return false;
    found->second();
    return true;
}

PressableKeyMapper::PressableKeyMapper(juce::Button& button) : KeyMapper(button)
{
    // Key codes 13 and 32: the return key and the space bar.
    addMapping(juce::KeyPress(juce::KeyPress::returnKey), [&button] { button.triggerClick(); });
    addMapping(juce::KeyPress(juce::KeyPress::spaceKey), [&button] { button.triggerClick(); });
}
