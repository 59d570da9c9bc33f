#pragma once

// The approval list of one server: remote machines that asked to change
// devices, or whose approval state the server reported. It changes only
// when the server's answer arrives; approve, reject and remove only send.
//
// It keeps what the server keeps: at most kMaxUnapproved entries that are
// not approved, the oldest of them going when a new one comes or an approval
// is withdrawn. The server announces each record it drops that way; the list
// drops it by itself too, so a server that does not announce (an older or a
// hostile one) cannot make it grow without end. It keeps at most
// kMaxApproved approved entries, four times what a server tells a client of
// when it connects: the oldest goes when a newer one comes (the server tells
// of it again when that machine subscribes).

#include "client/base/Listenable.h"

#include <functional>
#include <string>
#include <vector>

struct AuthorisationRequest
{
    std::string pairId;
    std::string hostName;
    bool authorised = false;
};

class AuthorisationListener
{
public:
    virtual ~AuthorisationListener() = default;
    virtual void requestAdded() = 0;
    virtual void requestChanged() = 0;
    virtual void requestRemoved() = 0;
};

// <approval type="response" authorised=".." hostname=".." id=".." [remove="true"]/>
std::string buildApprovalMessage(bool authorised, const std::string& hostName, const std::string& pairId, bool remove);

class Authorisation : public Listenable<AuthorisationListener>
{
public:
    using Sender = std::function<void(const std::string&)>;
    static constexpr std::size_t kMaxUnapproved = 64;
    static constexpr std::size_t kMaxApproved = 4096;

    explicit Authorisation(Sender sender);

    const std::vector<AuthorisationRequest>& getRequests() const { return m_requests; }

    void addRequest(const std::string& hostName, const std::string& pairId);
    // Ignored for this machine's own host name.
    void setResponse(const std::string& hostName, const std::string& pairId, bool authorised);
    void removeRequest(const std::string& hostName, const std::string& pairId);

    // Send the decision; an empty sender throws std::bad_function_call.
    void approve(const std::string& hostName, const std::string& pairId);
    void reject(const std::string& hostName, const std::string& pairId);
    void remove(const std::string& hostName, const std::string& pairId);

    // For tests: the host name taken as this machine's.
    void setLocalHostName(std::string name) { m_localHostName = std::move(name); }

private:
    AuthorisationRequest* find(const std::string& hostName, const std::string& pairId);
    // Drops the oldest entry approved or not as `authorised` says (other
    // than `keep`) when more than `most` such others are listed; true when
    // one went. A pointer into the list taken before the call is invalid
    // afterwards.
    bool dropOldestBeyond(bool authorised, std::size_t most, const AuthorisationRequest* keep);
    // Appends the entry, first dropping the oldest of its kind when the
    // newcomer would exceed that kind's bound; tells the listeners.
    void append(AuthorisationRequest request);

    std::vector<AuthorisationRequest> m_requests;
    Sender m_sender;
    std::string m_localHostName;
};
