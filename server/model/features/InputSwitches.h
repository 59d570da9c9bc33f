#pragma once

// The on/off settings of an analogue input (Zephra, 48 V, phase, high-pass
// filter, stereo link, line input reference, pad), one row each. An analogue
// input derives everything it does with a switch from its row: the child
// element of the description file it reads, the item it registers and
// describes, its value in a bundle, the field it reads, writes, refreshes and
// stores defaults in, its snapshot attribute and its preset. To add a switch:
// its XML name in common/ControlItemNames, a refresh flag below and a row in
// kInputSwitches.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/ControlItemNames.h"
#include "server/model/ControlItem.h"

// What the family device models ask an input refresh to re-read after a
// device notification.
enum InputRefreshFlags : uint32_t
{
    InputRefreshGain = 0x1,
    InputRefreshPhase = 0x2,
    InputRefreshZephra = 0x4,
    InputRefreshStereoLink = 0x8,
    InputRefreshPhantom = 0x10,
    InputRefreshHpf = 0x20,
    InputRefreshMode = 0x40,
    InputRefreshPad = 0x80,
    InputRefreshLineInputRef = 0x100,
};

struct InputSwitchRow
{
    // The name of the description file's child element, of the item and of
    // the snapshot attribute.
    const char* const* name = nullptr;
    // The notification flag that re-reads it (InputRefreshFlags).
    uint32_t refreshFlag = 0;
    // In item order, description, value bundle, write pass and snapshot the
    // mode comes first and the gain between the switches before it and
    // those after it.
    bool afterGain = false;
    // A notification re-reads the switches by step, lowest first; the mode
    // (and the gain it brings) at kModeRefreshStep. Equal steps keep table
    // order.
    int refreshStep = kLastRefreshStep;
    // Saved before the mode in a snapshot.
    bool snapshotBeforeMode = false;
    // The first read from the image marks the item when it changed.
    bool markedOnFirstRead = false;
    // Re-read by the Moravel family's "input-other" notification.
    bool moravelInputOther = false;

    static constexpr int kModeRefreshStep = 6;
    static constexpr int kLastRefreshStep = 100;
};

// In item order. A preset turns every switch off.
inline constexpr InputSwitchRow kInputSwitches[] = {
    {.name = &cXmlName_Zephra,
     .refreshFlag = InputRefreshZephra,
     .refreshStep = 2,
     .snapshotBeforeMode = true,
     .moravelInputOther = true},
    {.name = &cXmlName_Phantom, .refreshFlag = InputRefreshPhantom, .refreshStep = 0},
    {.name = &cXmlName_Phase, .refreshFlag = InputRefreshPhase, .refreshStep = 1},
    {.name = &cXmlName_Hpf, .refreshFlag = InputRefreshHpf, .refreshStep = 3},
    {.name = &cXmlName_StereoLink, .refreshFlag = InputRefreshStereoLink, .afterGain = true, .refreshStep = 4},
    {.name = &cXmlName_LineInputRef, .refreshFlag = InputRefreshLineInputRef, .afterGain = true, .refreshStep = 5},
    {.name = &cXmlName_Pad,
     .refreshFlag = InputRefreshPad,
     .afterGain = true,
     .refreshStep = 7,
     .markedOnFirstRead = true,
     .moravelInputOther = true},
};
inline constexpr size_t kInputSwitchCount = std::size(kInputSwitches);

// The refresh flags of the rows a member selects.
constexpr uint32_t inputSwitchFlags(bool InputSwitchRow::*selected)
{
    uint32_t flags = 0;
    for (const auto& row : kInputSwitches)
        if (row.*selected)
            flags |= row.refreshFlag;
    return flags;
}

// The rows' indexes in the order a notification re-reads them (before and
// after the mode).
constexpr std::array<size_t, kInputSwitchCount> inputSwitchRefreshOrder()
{
    std::array<size_t, kInputSwitchCount> order{};
    size_t next = 0;
    for (int step = 0; step <= InputSwitchRow::kLastRefreshStep; ++step)
        for (size_t i = 0; i < kInputSwitchCount; ++i)
            if (kInputSwitches[i].refreshStep == step)
                order[next++] = i;
    return order;
}
static_assert(
    [] {
        for (const auto& row : kInputSwitches)
            if (row.refreshStep < 0 || row.refreshStep > InputSwitchRow::kLastRefreshStep ||
                row.refreshStep == InputSwitchRow::kModeRefreshStep)
                return false;
        return true;
    }(),
    "every switch's refresh step lies between 0 and the last step and differs from the mode's");

// The row of an XML name; throws std::out_of_range for a name no row has.
inline size_t inputSwitchIndex(std::string_view name)
{
    for (size_t i = 0; i < kInputSwitchCount; ++i)
        if (name == *kInputSwitches[i].name)
            return i;
    throw std::out_of_range("no input switch named " + std::string(name));
}

// A switch item: settable, named by its row; a client's set reaches the
// input through IItemAgent<InputSwitchControlItem>.
class InputSwitchItem : public ReportingControlItem<XmlBool, InputSwitchControlItem>
{
public:
    InputSwitchItem(IItemAgent<InputSwitchControlItem>* agent, const InputSwitchRow& row)
        : ReportingControlItem(agent)
        , m_row(row)
    {
    }

    const char* XmlName() const override { return *m_row.name; }
    void RegisterItem(ItemList& items) override
    {
        TakeId(items);
        items.push_back(this);
    }
    const InputSwitchRow& Row() const { return m_row; }

private:
    const InputSwitchRow& m_row;
};
