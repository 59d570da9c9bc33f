/*
 * Keeps one server's approval records in line with what that server reports and turns local
 * decisions into messages for it. Reports come in through addRequest, setResponse and
 * removeRequest, which edit m_requests and tell the listeners; decisions leave as XML through
 * m_sender. Host name and pair id together identify an entry. New entries go to the end of the
 * vector, so position stands for age, and the size bounds rely on that order.
 */
#include "client/model/Authorisation.h"

#include "common/Logging.h"
#include "common/ProtocolVocabulary.h"
#include "platform/Socket.h"

#include <tinyxml2.h>

#include <algorithm>

// The remove attribute is written for a removal and left out otherwise. The returned string is a
// copy, made before the printer and its buffer go.
std::string buildApprovalMessage(bool authorised, const std::string& hostName, const std::string& pairId, bool remove)
{
    tinyxml2::XMLPrinter printer;
    printer.OpenElement(protocol::kApprovalElement.data());
    printer.PushAttribute(protocol::kTypeAttribute.data(), protocol::kApprovalTypeResponse.data());
    printer.PushAttribute(protocol::kAuthorisedAttribute.data(), authorised ? "true" : "false");
    printer.PushAttribute(protocol::kHostnameAttribute.data(), hostName.c_str());
    printer.PushAttribute(protocol::kIdAttribute.data(), pairId.c_str());
    if (remove)
        printer.PushAttribute(protocol::kRemoveAttribute.data(), "true");
    printer.CloseElement();
    return printer.CStr();
}

Authorisation::Authorisation(Sender sender) : m_sender(std::move(sender)), m_localHostName(platform::hostName()) {}

AuthorisationRequest* Authorisation::find(const std::string& hostName, const std::string& pairId)
{
    for (auto& request : m_requests)
    {
        if (request.hostName == hostName && request.pairId == pairId)
            return &request;
    }
    return nullptr;
}

bool Authorisation::dropOldestBeyond(bool authorised, std::size_t most, const AuthorisationRequest* keep)
{
    // The kept entry is recognised by its address, so it is neither counted nor dropped.
    const auto same = [&](const AuthorisationRequest& entry) {
        return entry.authorised == authorised && &entry != keep;
    };
    if (static_cast<std::size_t>(std::count_if(m_requests.begin(), m_requests.end(), same)) <= most)
        return false;
    // The count above exceeded `most`, so at least one entry matches and the search cannot end at
    // end(), which erase must not be given.
    const auto oldest = std::find_if(m_requests.begin(), m_requests.end(), same);
    TRACE(TraceApproval, "Approval list full: " << oldest->hostName << " (" << oldest->pairId << ") goes");
    m_requests.erase(oldest);
    return true;
}

void Authorisation::append(AuthorisationRequest request)
{
    const auto most = request.authorised ? kMaxApproved : kMaxUnapproved;
    // Room is made before the push, hence `most - 1`: with 64 unapproved entries listed, 64 > 63
    // drops one and the newcomer makes 64 again. Listeners hear of the removal while the new entry
    // is not yet listed.
    if (dropOldestBeyond(request.authorised, most - 1, nullptr))
        call(&AuthorisationListener::requestRemoved);
    m_requests.push_back(std::move(request));
    call(&AuthorisationListener::requestAdded);
}

void Authorisation::addRequest(const std::string& hostName, const std::string& pairId)
{
    // A repeated request leaves the entry as it is, an approval included.
    if (find(hostName, pairId))
        return;
    append({pairId, hostName, false});
}

void Authorisation::setResponse(const std::string& hostName, const std::string& pairId, bool authorised)
{
    // This machine's own record is never listed; but a machine of the same
    // host name whose request is listed is another one, and its entry
    // follows the answers like any other.
    auto* request = find(hostName, pairId);
    if (!request && hostName == m_localHostName)
        return;
    if (request)
    {
        // Has to be read before the next line overwrites the old state.
        const bool withdrawn = request->authorised && !authorised;
        request->authorised = authorised;
        // A withdrawn approval keeps the bound as the server does: the oldest
        // other entry not approved goes (the server announces it first, so
        // it is gone already unless the server does not say so).
        const bool dropped = withdrawn && dropOldestBeyond(false, kMaxUnapproved - 1, request);
        call(&AuthorisationListener::requestChanged);
        if (dropped)
            call(&AuthorisationListener::requestRemoved);
        // When an entry was dropped, the erase has shifted the vector and `request` no longer
        // points at the entry changed, so nothing after the drop uses it.
        return;
    }
    append({pairId, hostName, authorised});
}

void Authorisation::removeRequest(const std::string& hostName, const std::string& pairId)
{
    std::erase_if(m_requests, [&](const AuthorisationRequest& request) {
        return request.hostName == hostName && request.pairId == pairId;
    });
    call(&AuthorisationListener::requestRemoved);
}

void Authorisation::approve(const std::string& hostName, const std::string& pairId)
{
    m_sender(buildApprovalMessage(true, hostName, pairId, false));
}

void Authorisation::reject(const std::string& hostName, const std::string& pairId)
{
    m_sender(buildApprovalMessage(false, hostName, pairId, false));
}

void Authorisation::remove(const std::string& hostName, const std::string& pairId)
{
    m_sender(buildApprovalMessage(false, hostName, pairId, true));
}
