#include "client/ui/device/InputViewLayouts.h"

#include "client/ui/device/InputCellStyle.h"
#include "client/ui/device/InputView.h"

#include <algorithm>
#include <optional>
#include <vector>

using InputCellStyle::kCellOptionWidth;

namespace {

constexpr int kZephraWidth = 72;
constexpr int kSelectorWidth = 174;

// Name, nickname and meter stand alike in the Quindel and Velk cells.
std::optional<juce::Rectangle<int>> commonBounds(juce::Component& child, InputView& view)
{
    const int width = view.getWidth();
    const bool odd = view.isRightColumn();
    if (&child == &view.getNameLabel())
        return juce::Rectangle<int>(0, 37, width, 16);
    if (&child == &view.getNicknameField())
        return juce::Rectangle<int>(90, 0, width - 180, 25);
    if (&child == &view.getMeter())
        return juce::Rectangle<int>(odd ? 23 : width - 30, 43, 7, 96);
    return std::nullopt;
}

} // namespace

juce::Rectangle<int> QuindelInputLayout::getBoundsFor(juce::Component& child, InputView& view)
{
    const int height = view.getHeight();
    const bool odd = view.isRightColumn();
    if (const auto common = commonBounds(child, view))
        return *common;
    const juce::Rectangle<int> zephra(odd ? 94 : 65, 25 + (height - 90) / 2, kZephraWidth, 65);
    if (&child == &view.getSwitchButton(InputCellSwitchId::Zephra))
        return zephra;
    if (&child == &view.getModeSelector())
        return {zephra.getRight() + 42, zephra.getY() + 18, kSelectorWidth, 29};
    return {};
}

juce::Rectangle<int> VelkInputLayout::getBoundsFor(juce::Component& child, InputView& view)
{
    const int width = view.getWidth();
    const bool odd = view.isRightColumn();
    if (const auto common = commonBounds(child, view))
        return *common;
    const juce::Rectangle<int> phantom(odd ? 51 : 15, 37, 59, 23);
    const auto below = [](const juce::Rectangle<int>& r) { return r.withY(r.getBottom() + 6); };
    const auto phase = below(phantom), hpf = below(phase), link = below(hpf);
    // 19 pixels between the button column, ZEPHRA and the mode selector
    // where the cell has room; less in a narrow cell (the page beside the
    // settings panel), so that the selector stays clear of the meter in the
    // left column and inside the cell's edge in the right one.
    const int limit = odd ? width - 8 : width - 36;
    const int gap = std::clamp((limit - (phantom.getRight() + kZephraWidth + kSelectorWidth)) / 2, 4, 19);
    const juce::Rectangle<int> zephra(phase.getRight() + gap, link.getBottom() - 65, kZephraWidth, 65);
    const juce::Rectangle<int> slot(zephra.getRight() + gap, link.getBottom() - 29, kSelectorWidth, 29);
    // The selector is as wide as its options, centred in its slot: two
    // modes do not trail an empty third segment.
    const int options = static_cast<int>(view.getModeCount());
    const auto selector = slot.withSizeKeepingCentre(
        options > 0 ? std::min(kSelectorWidth, options * kCellOptionWidth) : kSelectorWidth, slot.getHeight());
    if (&child == &view.getSwitchButton(InputCellSwitchId::Phantom))
        return phantom;
    if (&child == &view.getSwitchButton(InputCellSwitchId::Phase))
        return phase;
    if (&child == &view.getSwitchButton(InputCellSwitchId::Hpf))
        return hpf;
    if (&child == &view.getSwitchButton(InputCellSwitchId::Link))
        return link;
    if (&child == &view.getSwitchButton(InputCellSwitchId::Zephra))
        return zephra;
    if (&child == &view.getModeSelector())
        return selector;
    // The knob and PAD start below the name's band (37 to 53), which runs
    // across the cell: in a narrow cell the name reaches them.
    if (&child == &view.getGainKnob())
        return {slot.getX() + (slot.getWidth() - 58) / 2, 55, 58, 58};
    if (&child == &view.getLineRefButton())
        return {slot.getX() + (slot.getWidth() - 174) / 2, slot.getY() - 48, 174, 29};
    // PAD heads the ZEPHRA column.
    if (&child == &view.getSwitchButton(InputCellSwitchId::Pad))
        return {zephra.getX(), zephra.getY() - 4 - phantom.getHeight(), zephra.getWidth(), phantom.getHeight()};
    return {};
}

juce::Rectangle<int> MoravelInputLayout::getBoundsFor(juce::Component& child, InputView& view)
{
    const int width = view.getWidth(), height = view.getHeight();
    view.getNicknameField().setBounds(width / 5, 0, std::max(width - 2 * (width / 5), 0),
                                      height < 1 ? 0 : std::min(height, 25));
    view.getNameLabel().setBounds(0, 37, width, std::clamp(height - 37, 0, 16));
    view.getMeter().setBounds(15, 53, 6, std::max(height - 69, 0));

    std::vector<std::pair<juce::Component*, int>> items; // component, preferred width
    if (view.getModeSelector().isVisible())
        items.emplace_back(&view.getModeSelector(), static_cast<int>(view.getModeCount()) * kCellOptionWidth);
    if (view.getSwitchButton(InputCellSwitchId::Zephra).isVisible())
        items.emplace_back(&view.getSwitchButton(InputCellSwitchId::Zephra), 60);
    if (view.getSwitchButton(InputCellSwitchId::Pad).isVisible())
        items.emplace_back(&view.getSwitchButton(InputCellSwitchId::Pad), 60);
    if (!items.empty())
    {
        const int k = static_cast<int>(items.size());
        const int usable = std::max(width - 46, 0);
        const int y = 53 + (height - 99) / 2;
        // Equal cells of W / k; where an item would not fit its cell (a
        // narrow cell with three modes), each item gets its own width and
        // the room left is shared out between the cells instead.
        int preferred = 0;
        bool fits = true;
        for (const auto& item : items)
        {
            preferred += item.second;
            fits = fits && item.second <= width / k;
        }
        const int spare = std::max(usable - preferred, 0) / k;
        int remaining = usable;
        int x = 21;
        for (const auto& [component, wanted] : items)
        {
            const int cell = std::min(fits ? width / k : wanted + spare, remaining);
            const int itemWidth = std::min(wanted, cell);
            component->setBounds(x + (cell - itemWidth) / 2, y, itemWidth, 30);
            x += cell;
            remaining -= cell;
        }
    }
    return child.getBounds();
}
