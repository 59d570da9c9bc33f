#include "client/ui/panels/QuickStartView.h"

#include "client/ui/foundation/WindowFocus.h"

namespace {

// What a box closed by the program, not by the user, reports.
constexpr int kWithdrawn = -1;

} // namespace

QuickStartView::~QuickStartView()
{
    // First of all, so that the box does nothing when it closes.
    masterReference.clear();
    withdrawPrompt();
}

bool QuickStartView::isPromptOpen() const
{
    // Modal also under another modal window (the firmware window, say):
    // JUCE's default counts only the foremost one.
    return m_box != nullptr && m_box->isCurrentlyModal(false);
}

void QuickStartView::showPrompt()
{
    // A device that reports the mode again and again keeps the box it has.
    if (isPromptOpen())
        return;
    const juce::WeakReference<QuickStartView> self(this);
    // The box a message box of one button is, built by the look-and-feel
    // (its "OK" takes Return and Escape too), kept so that it can be closed.
    std::unique_ptr<juce::AlertWindow> box(juce::LookAndFeel::getDefaultLookAndFeel().createAlertWindow(
        "Moravel Onramp", "Press OK to restart your Moravel and complete the online setup process in your browser",
        "OK", {}, {}, juce::MessageBoxIconType::InfoIcon, 1, nullptr));
    box->enterModalState(true, juce::ModalCallbackFunction::create([self](int result) {
                             returnKeyboardFocusLater();
                             if (auto* view = self.get(); view && result != kWithdrawn)
                                 view->call(&QuickStartViewListener::onlineSetupConfirmed);
                         }),
                         true);
    m_box = box.release(); // deleted by JUCE when it closes
}

void QuickStartView::withdrawPrompt()
{
    if (isPromptOpen())
        m_box->exitModalState(kWithdrawn);
}
