#pragma once

// What the input page's tests check of every cell, in-process and in the
// program's window: each shown control has room inside its cell, clear of
// the outline and of the other controls, and each cell lies inside the part
// of the page that can be seen (the viewport scrolls up and down only).

#include "client/ui/device/InputSettingsController.h"
#include "client/ui/device/LineRefView.h"

#include <string>
#include <vector>

namespace inputpage {

// A child of a cell as the failure messages name it.
inline std::string describe(const juce::Component& child)
{
    if (const auto* button = dynamic_cast<const juce::Button*>(&child))
        return button->getButtonText().toStdString();
    if (dynamic_cast<const GainKnob*>(&child))
        return "gain knob";
    if (dynamic_cast<const LineRefButton*>(&child))
        return "line-level button";
    if (dynamic_cast<const Meter*>(&child))
        return "meter";
    return child.getTitle().toStdString();
}

// Every fault found, one line each; empty when the page is right.
inline std::vector<std::string> misplacedControls(InputSettingsController& page)
{
    std::vector<std::string> faults;
    const int viewWidth = page.getSettingsView().getViewport().getViewWidth();
    for (const auto& controller : page.getInputControllers())
    {
        auto& cell = controller->getInputView();
        const auto name = cell.getNameLabel().getText().toStdString();
        if (cell.getRight() > viewWidth)
            faults.push_back(name + ": the cell ends at " + std::to_string(cell.getRight()) + ", the page at " +
                             std::to_string(viewWidth));
        std::vector<juce::Component*> shown;
        for (auto* child : cell.getChildren())
            if (child->isVisible() && child != &cell.getNameLabel() && child != &cell.getNicknameField())
                shown.push_back(child);
        // The name's text, centred in its label across the cell.
        const auto& label = cell.getNameLabel();
        const auto text = label.getBounds().withSizeKeepingCentre(label.getFont().getStringWidth(label.getText()) + 2,
                                                                  static_cast<int>(label.getFont().getHeight()));
        for (auto* child : shown)
        {
            const auto bounds = child->getBounds();
            if (bounds.intersects(text))
                faults.push_back(name + ": " + describe(*child) + " " + bounds.toString().toStdString() +
                                 " covers the name at " + text.toString().toStdString());
            if (bounds.isEmpty() || !cell.getLocalBounds().reduced(1).contains(bounds))
                faults.push_back(name + ": " + describe(*child) + " at " + bounds.toString().toStdString() +
                                 " in a cell of " + std::to_string(cell.getWidth()));
            for (auto* other : shown)
                if (other < child && bounds.intersects(other->getBounds()))
                    faults.push_back(name + ": " + describe(*child) + " " + bounds.toString().toStdString() +
                                     " overlaps " + describe(*other) + " " +
                                     other->getBounds().toString().toStdString());
        }
    }
    return faults;
}

} // namespace inputpage
