#pragma once

// The quick start prompt's view: a message box asking the user to let the
// interface restart and finish the online setup.

#include "client/base/Listenable.h"

#include <juce_gui_basics/juce_gui_basics.h>

class QuickStartViewListener
{
public:
    virtual ~QuickStartViewListener() = default;
    virtual void onlineSetupConfirmed() = 0;
};

// Not a component: the message box is the view. One box at most is open;
// it goes with the view. The box's callback holds a weak reference, so a box
// that closes after the view finds it gone.
class QuickStartView : public Listenable<QuickStartViewListener>
{
public:
    QuickStartView() = default;
    ~QuickStartView() override;
    QuickStartView(const QuickStartView&) = delete;
    QuickStartView& operator=(const QuickStartView&) = delete;

    // Shows the box without waiting, unless it is open already; its
    // listeners hear onlineSetupConfirmed when the user closes it, by "OK",
    // Return or Escape alike.
    void showPrompt();
    // Closes the box, if it is open, without telling the listeners.
    void withdrawPrompt();
    bool isPromptOpen() const;

private:
    juce::Component::SafePointer<juce::Component> m_box;

    JUCE_DECLARE_WEAK_REFERENCEABLE(QuickStartView)
};
