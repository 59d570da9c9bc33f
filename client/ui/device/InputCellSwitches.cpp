/*
 * Holds the constant table that describes each switch of an input cell and connects it to the
 * model through plain function pointers. Callers walk all the rows or fetch one by id, then use
 * its property function to read and its set function to write. The id doubles as the array index,
 * so row order matters and is checked at compile time.
 */
#include "client/ui/device/InputCellSwitches.h"

#include "client/model/Inputs.h"

namespace {

using Rule = InputSwitchModeRule;

// The cast yields null for an input of another type, which tells callers there is no such switch.
std::shared_ptr<BoolProperty> zephraOf(const AnalogueInput& input)
{
    const auto* zephra = dynamic_cast<const ZephraInput*>(&input);
    return zephra != nullptr ? zephra->getZephra() : nullptr;
}

void setZephra(AnalogueInput& input, bool on)
{
    if (auto* zephra = dynamic_cast<ZephraInput*>(&input))
        zephra->setZephra(on);
}

// The two flags are inButtonColumn, then afterLevelControls. The lambdas capture nothing, so they
// convert to function pointers and the table can be constexpr.
constexpr std::array<InputCellSwitch, kInputCellSwitchCount> kSwitches{{
    {InputCellSwitchId::Zephra, "ZEPHRA", "Turn on ZEPHRA mode for ", Rule::NotLinePastThePreamp, false, false,
     zephraOf, setZephra},
    {InputCellSwitchId::Phantom, "+48 V", nullptr, Rule::MicOnly, true, false,
     [](const AnalogueInput& input) { return input.getPhantom(); },
     [](AnalogueInput& input, bool on) { input.setPhantom(on); }},
    {InputCellSwitchId::Phase, "Phase", nullptr, Rule::NotLinePastThePreamp, true, false,
     [](const AnalogueInput& input) { return input.getPhase(); },
     [](AnalogueInput& input, bool on) { input.setPhase(on); }},
    {InputCellSwitchId::Hpf, "HPF", nullptr, Rule::NotLinePastThePreamp, true, false,
     [](const AnalogueInput& input) { return input.getHpf(); },
     [](AnalogueInput& input, bool on) { input.setHpf(on); }},
    {InputCellSwitchId::Link, "Link", nullptr, Rule::NotLinePastThePreamp, true, true,
     [](const AnalogueInput& input) { return input.getStereoLink(); },
     [](AnalogueInput& input, bool on) { input.setStereoLink(on); }},
    {InputCellSwitchId::Pad, "PAD", nullptr, Rule::Always, false, true,
     [](const AnalogueInput& input) { return input.getPad(); },
     [](AnalogueInput& input, bool on) { input.setPad(on); }},
}};

// Swapping the Phase and Hpf rows would put id 3 at index 2 and stop the build. A forgotten last
// row would be zero-filled and fail too.
static_assert(
    [] {
        for (std::size_t i = 0; i < kSwitches.size(); ++i)
            if (static_cast<std::size_t>(kSwitches[i].id) != i || kSwitches[i].property == nullptr)
                return false;
        return true;
    }(),
    "one row per switch, in id order");

} // namespace

const std::array<InputCellSwitch, kInputCellSwitchCount>& inputCellSwitches()
{
    return kSwitches;
}

const InputCellSwitch& inputCellSwitch(InputCellSwitchId id)
{
    // No search or range check: the id must be one of the named values, 0 to 5.
    return kSwitches[static_cast<std::size_t>(id)];
}
