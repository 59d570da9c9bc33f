#pragma once

// The common base of the GUI's controllers. A controller owns its view as a
// member, listens to it, watches the model's controls through ControlWatch
// members (client/ui/ControlWatch.h), and hands the view to whoever places
// it on screen; the caller never owns or deletes that component.

#include <juce_gui_basics/juce_gui_basics.h>

class ViewController
{
public:
    virtual ~ViewController() = default;
    virtual juce::Component* getView() = 0;
};
