#pragma once

// The quick start prompt: while the device sits in its first-use storage mode
// (msd-mode), the device window's content is hidden and a message box asks
// the user to let the interface restart and finish the online setup; when the
// box closes, the device's quick-start link opens in the browser and the mode
// is switched off.

#include "client/Control.h"
#include "client/Listenable.h"
#include "client/ui/ControlWatch.h"

#include <juce_events/juce_events.h>

#include <memory>

class QuickStart;
class ViewController;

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

class QuickStartController : public QuickStartViewListener, private juce::AsyncUpdater
{
public:
    // `section` may be empty (a device without quick start); `owner` is the
    // device controller whose view the prompt hides.
    QuickStartController(std::shared_ptr<QuickStart> section, ViewController* owner);
    ~QuickStartController() override;
    QuickStartController(const QuickStartController&) = delete;
    QuickStartController& operator=(const QuickStartController&) = delete;

    // The msd-mode value; false without the property.
    bool isInQuickStartMode() const;

    void onlineSetupConfirmed() override;

    QuickStartView& getView() { return m_view; }

private:
    // A device that is already in its first-use mode when the device window
    // is built is prompted once the owner has finished building its view.
    void handleAsyncUpdate() override;
    void prompt();
    void msdModeChanged();

    std::shared_ptr<QuickStart> m_section;
    QuickStartView m_view;
    ViewController* m_owner;
    std::shared_ptr<BoolProperty> m_msdMode;
    ControlWatch m_msdModeWatch;
};
