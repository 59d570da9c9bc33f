#include "client/ui/panels/QuickStartController.h"

#include "client/model/Outputs.h"
#include "client/model/QuickStart.h"
#include "client/ui/foundation/OpenLink.h"
#include "client/ui/foundation/ViewController.h"

#include <juce_gui_basics/juce_gui_basics.h>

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
    cancelPendingUpdate();
    if (m_msdMode->getValue())
        prompt();
    else
        m_view.withdrawPrompt(); // the device left the mode on its own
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
    // The link comes from the device description: only a plain web link is
    // handed on, and a refused one is not written to the log as it came.
    openLink(m_section->getUrl(), "quick start");
    m_section->disableMsdMode();
}
