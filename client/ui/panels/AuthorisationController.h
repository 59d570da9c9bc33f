#pragma once

// Binds the "Remote Devices" panel to the approval list of the current
// device's server: the rows follow the list, and each click sends the
// matching approval answer.

#include "client/Authorisation.h"
#include "client/ui/ViewController.h"
#include "client/ui/panels/AuthorisationView.h"

#include <memory>

class AuthorisationController : public ViewController, public AuthorisationListener, public AuthorisationViewListener
{
public:
    // `authorisation` may be empty (the server went already): the panel then
    // stays empty and sends nothing.
    explicit AuthorisationController(std::shared_ptr<Authorisation> authorisation);
    ~AuthorisationController() override;
    AuthorisationController(const AuthorisationController&) = delete;
    AuthorisationController& operator=(const AuthorisationController&) = delete;

    juce::Component* getView() override { return &m_view; }

    void requestAdded() override { refresh(); }
    void requestChanged() override { refresh(); }
    void requestRemoved() override { refresh(); }

    void approveClicked(const std::string& hostName, const std::string& pairId) override;
    void rejectClicked(const std::string& hostName, const std::string& pairId) override;
    void removeClicked(const std::string& hostName, const std::string& pairId) override;

private:
    void refresh();

    AuthorisationView m_view;
    std::shared_ptr<Authorisation> m_authorisation;
};
