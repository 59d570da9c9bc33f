#include "client/ui/panels/QuickStartController.h"

#include "client/Outputs.h"
#include "client/ui/ViewController.h"
#include "common/Logging.h"
#include "platform/OpenUrl.h"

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
        if (auto* view = self.get())
            view->call(&QuickStartViewListener::onlineSetupConfirmed);
    });
}

QuickStartController::QuickStartController(std::shared_ptr<QuickStart> section, ViewController* owner)
    : m_section(std::move(section))
    , m_owner(owner)
    , m_msdMode(m_section ? m_section->getMsdMode() : nullptr)
    , m_msdModeWatch(m_msdMode, [this] { msdModeChanged(); })
{
    m_view.addListener(this);
    if (isInQuickStartMode())
        triggerAsyncUpdate();
}

QuickStartController::~QuickStartController()
{
    cancelPendingUpdate();
    m_view.removeListener(this);
}

bool QuickStartController::isInQuickStartMode() const
{
    return m_msdMode && m_msdMode->getValue();
}

void QuickStartController::msdModeChanged()
{
    if (m_msdMode->getValue())
    {
        cancelPendingUpdate();
        prompt();
    }
}

void QuickStartController::handleAsyncUpdate()
{
    if (isInQuickStartMode())
        prompt();
}

void QuickStartController::prompt()
{
    if (m_owner)
        if (auto* content = m_owner->getView())
            content->setVisible(false);
    m_view.showPrompt();
}

void QuickStartController::onlineSetupConfirmed()
{
    if (!m_section)
        return;
    const auto& url = m_section->getUrl();
    // The link comes from the device description: only a plain web link is
    // handed on, and a refused one is not written to the log as it came.
    if (!platform::isOpenableUrl(url))
        LogError("Quick start link refused: not a plain http or https link");
    else if (!platform::openUrl(url))
        LogError("Unable to open the quick start link: ", url);
    m_section->disableMsdMode();
}
