#include "client/ui/panels/QuickStartView.h"

#include "client/ui/foundation/WindowFocus.h"

#include <juce_gui_basics/juce_gui_basics.h>

QuickStartView::~QuickStartView()
{
    // First of all, so that a box still open does nothing when it closes.
    masterReference.clear();
}

void QuickStartView::showPrompt()
{
    const juce::WeakReference<QuickStartView> self(this);
    const auto options = juce::MessageBoxOptions()
                             .withIconType(juce::MessageBoxIconType::InfoIcon)
                             .withTitle("Moravel Onramp")
                             .withMessage("Press OK to restart your Moravel and complete the online setup "
                                          "process in your browser")
                             .withButton("OK");
    juce::AlertWindow::showAsync(options, [self](int) {
        returnKeyboardFocusLater();
        if (auto* view = self.get())
            view->call(&QuickStartViewListener::onlineSetupConfirmed);
    });
}
