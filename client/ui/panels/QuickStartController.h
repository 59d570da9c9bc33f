#pragma once

// The quick start prompt: while the device sits in its first-use storage mode
// (msd-mode), the device window's content is hidden and a message box asks
// the user to let the interface restart and finish the online setup; when the
// box closes, the device's quick-start link opens in the browser and the mode
// is switched off.

#include "client/base/Listenable.h"
#include "client/model/Control.h"
#include "client/ui/foundation/ControlWatch.h"
#include "client/ui/panels/QuickStartView.h"

#include <juce_events/juce_events.h>

#include <memory>

class QuickStart;
class ViewController;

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
