#pragma once

// The quick start prompt's view: a message box asking the user to let the
// interface restart and finish the online setup.

#include "client/base/Listenable.h"

#include <juce_events/juce_events.h>

class QuickStartViewListener
{
public:
    virtual ~QuickStartViewListener() = default;
    virtual void onlineSetupConfirmed() = 0;
};

// Not a component: the message box is the view. The box's callback holds a
// weak reference, so a box that outlives the view finds it gone.
class QuickStartView : public Listenable<QuickStartViewListener>
{
public:
    QuickStartView() = default;
    ~QuickStartView() override;
    QuickStartView(const QuickStartView&) = delete;
    QuickStartView& operator=(const QuickStartView&) = delete;

    // Shows the box without waiting; its listeners hear onlineSetupConfirmed
    // when it closes, by "OK" or by Escape alike.
    void showPrompt();

private:
    JUCE_DECLARE_WEAK_REFERENCEABLE(QuickStartView)
};
