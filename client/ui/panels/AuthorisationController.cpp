/*
 * Copies the approval list into the view's rows and sends clicks the other way. A click changes no
 * row itself: the rows are filled in refresh(), which runs once at construction and then from the
 * async update that the list's notifications trigger.
 */
#include "client/ui/panels/AuthorisationController.h"

AuthorisationController::AuthorisationController(std::shared_ptr<Authorisation> authorisation)
    : m_authorisation(std::move(authorisation))
{
    m_view.addListener(this);
    if (m_authorisation)
        m_authorisation->addListener(this);
    refresh();
}

AuthorisationController::~AuthorisationController()
{
    m_view.removeListener(this);
    // The shared list may outlive this controller, so it must not keep a pointer to it.
    if (m_authorisation)
        m_authorisation->removeListener(this);
}

void AuthorisationController::refresh()
{
    std::vector<AuthRequestData> rows;
    if (m_authorisation)
        for (const auto& request : m_authorisation->getRequests())
            rows.push_back({request.pairId, request.hostName, request.authorised ? 1 : 0});
    m_view.update(rows);
}

void AuthorisationController::approveClicked(const std::string& hostName, const std::string& pairId)
{
    if (m_authorisation)
        m_authorisation->approve(hostName, pairId);
}

void AuthorisationController::rejectClicked(const std::string& hostName, const std::string& pairId)
{
    if (m_authorisation)
        m_authorisation->reject(hostName, pairId);
}

void AuthorisationController::removeClicked(const std::string& hostName, const std::string& pairId)
{
    if (m_authorisation)
        m_authorisation->remove(hostName, pairId);
}
