#pragma once

// The switches of an input cell, one row each: the button's text, the
// model's property it shows and sets, the mode rule that enables it and its
// place among the cell's children. The cell's view makes a button per row
// and reports a click by the row's id; its controller binds the row to the
// analogue input. To add a switch: its id and row here, its place in each
// layout (InputViewLayouts.cpp) and its property in the model
// (client/model/Inputs.h).

#include "client/model/Control.h"

#include <array>
#include <cstddef>
#include <memory>

class AnalogueInput;

enum class InputCellSwitchId
{
    Zephra,
    Phantom,
    Phase,
    Hpf,
    Link,
    Pad,
};

// When a switch is enabled, by the input's mode.
enum class InputSwitchModeRule
{
    Always,
    // Only in the "Mic" mode.
    MicOnly,
    // Not in the "Line" mode where Line bypasses the preamp (a cell with a
    // line-level reference on a page that shows the line-level panel).
    NotLinePastThePreamp,
};

struct InputCellSwitch
{
    InputCellSwitchId id;
    const char* text;
    // The tooltip's text before the input's name; none for no tooltip.
    const char* tooltip;
    InputSwitchModeRule rule;
    // Takes the Velk cell (the column of setting buttons) rather than the
    // Moravel one, which has room for the mode, ZEPHRA and PAD only.
    bool inButtonColumn;
    // Added after the gain knob and the line-level button (drawn over them
    // and reached after them); otherwise right after the name.
    bool afterLevelControls;
    // The input's property; none when the input has no such switch.
    std::shared_ptr<BoolProperty> (*property)(const AnalogueInput& input);
    void (*set)(AnalogueInput& input, bool on);
};

inline constexpr std::size_t kInputCellSwitchCount = 6;

// In id order.
const std::array<InputCellSwitch, kInputCellSwitchCount>& inputCellSwitches();
const InputCellSwitch& inputCellSwitch(InputCellSwitchId id);
