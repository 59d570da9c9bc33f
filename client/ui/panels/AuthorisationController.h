#pragma once

// Binds the "Remote Devices" panel to the approval list of the current
// device's server: the rows follow the list, and each click sends the
// matching approval answer. A burst of changes (many remote computers
// asking at once) is shown with one refresh when the message loop next
// turns, not with one relayout of every row per message.

#include "client/model/Authorisation.h"
#include "client/ui/foundation/ViewController.h"
#include "client/ui/panels/AuthorisationView.h"

#include <juce_events/juce_events.h>

#include <memory>

class AuthorisationController : public ViewController,
                                public AuthorisationListener,
                                public AuthorisationViewListener,
                                private juce::AsyncUpdater
{
public:
    // `authorisation` may be empty (the server went already): the panel then
    // stays empty and sends nothing.
    explicit AuthorisationController(std::shared_ptr<Authorisation> authorisation);
    ~AuthorisationController() override;
    AuthorisationController(const AuthorisationController&) = delete;
    AuthorisationController& operator=(const AuthorisationController&) = delete;

    juce::Component* getView() override { return &m_view; }

    void requestAdded() override { triggerAsyncUpdate(); }
    void requestChanged() override { triggerAsyncUpdate(); }
    void requestRemoved() override { triggerAsyncUpdate(); }
    // Whether changes of the list wait to be shown.
    bool isRefreshPending() const { return isUpdatePending(); }

    void approveClicked(const std::string& hostName, const std::string& pairId) override;
    void rejectClicked(const std::string& hostName, const std::string& pairId) override;
    void removeClicked(const std::string& hostName, const std::string& pairId) override;

private:
    void handleAsyncUpdate() override { refresh(); }
    void refresh();

    AuthorisationView m_view;
    std::shared_ptr<Authorisation> m_authorisation;
};
