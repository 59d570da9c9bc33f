#pragma once

// Where a cell of the input page puts each of its children: the interface
// and the three arrangements, one per family.

#include <juce_gui_basics/juce_gui_basics.h>

class InputView;

// Where a cell puts each of its children.
class InputViewLayout
{
public:
    virtual ~InputViewLayout() = default;
    virtual juce::Rectangle<int> getBoundsFor(juce::Component& child, InputView& view) = 0;
};

// The three arrangements of a cell's children.
class QuindelInputLayout : public InputViewLayout
{
public:
    juce::Rectangle<int> getBoundsFor(juce::Component& child, InputView& view) override;
};

class VelkInputLayout : public InputViewLayout
{
public:
    juce::Rectangle<int> getBoundsFor(juce::Component& child, InputView& view) override;
};

class MoravelInputLayout : public InputViewLayout
{
public:
    juce::Rectangle<int> getBoundsFor(juce::Component& child, InputView& view) override;
};
